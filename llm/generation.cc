// Text generation of ApiInterface: starting, stopping and reading a generation, the generation
// thread's body, and its prompt and token inference steps.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>

#include "client_lib/oxa_internal_api.h"
#include "llm/api_interface.h"
#include "llm/api_interface_internal.h"
#include "llm/console.h"
#include "llm/token_sampler.h"

namespace vlt::zeu::llm {

// The prepared prompt of the host-embedding paths: one embedding (and scale) row per position of
// the window, pad rows after the prompt, and the ids with the image block expanded.
struct PromptInput {
  std::vector<uint8_t> input_embeddings;
  std::vector<uint8_t> input_embeddings_scales;
  std::vector<uint32_t> input_tokens;
};

namespace {

constexpr int kInferTimeoutMs = 15000;
constexpr int64_t kImageMarker = 128256;
constexpr uint64_t kImageRows = 576;
constexpr size_t kTokenSlots = 4;
constexpr uint64_t kDeviceIdsShort = 2048;
constexpr uint64_t kDeviceIdsLong = 4096;
constexpr int kPromptType = 2;
constexpr int kFollowupPromptType = 3;
constexpr int kTokenType = 4;
// The statistics block that ends every step's answer, after the outputs.
constexpr uint64_t kStatsBlockBytes = 152;
// Deviation: a generation whose token steps yield no token ends, rather than passing on for ever:
// after this many such steps in a row, or once they have taken the token step's time-out, it ends
// `Failed` with kNoTokenStatus (a broken or stale service must not hold the caller's thread).
constexpr int kMaxStepsWithoutToken = 4;
constexpr auto kStepsWithoutTokenTime = std::chrono::milliseconds(kInferTimeoutMs);
constexpr int kNoTokenStatus = ZQ_INFER_TIME_OUT;
// A step whose answer did not fill what the step reads ends the generation `Failed` with it.
constexpr int kShortAnswerStatus = ZQ_TENSOR_READ_FAILURE;

constexpr auto kRunning = static_cast<int32_t>(GenerateStatus::Running);
constexpr auto kStopped = static_cast<int32_t>(GenerateStatus::Stopped);
constexpr auto kFailed = static_cast<int32_t>(GenerateStatus::Failed);
constexpr auto kIdle = static_cast<int32_t>(GenerateStatus::Idle);

ModelKind model_kind(const std::string& model_type) {
  if (model_type == "qwen") {
    return ModelKind::kQwen;
  }
  if (model_type == "qwen_dynamic") {
    return ModelKind::kQwenDynamic;
  }
  return model_type == "llm_dyn_q_v2" ? ModelKind::kV2 : ModelKind::kOther;
}

// True when the text ends inside a UTF-8 sequence.
bool ends_inside_character(const std::string& text) {
  const size_t n = text.size();
  for (size_t back = 0; back < 4 && back < n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - 1 - back]);
    if ((c & 0xC0) == 0x80) {
      continue;
    }
    const size_t k = back + 1;
    if ((c & 0xE0) == 0xC0) {
      return k < 2;
    }
    if ((c & 0xF0) == 0xE0) {
      return k < 3;
    }
    if ((c & 0xF8) == 0xF0) {
      return k < 4;
    }
    return false;
  }
  return false;
}

zq_tensor_buffer tensor(const void* data, uint64_t size) {
  // The client library only reads input buffers.
  return zq_tensor_buffer{const_cast<void*>(data), 0, size, 0};
}

// The position of the first largest raw logit. The largest value and the first block holding it
// are found by loops the compiler vectorises (a reduction, a test per block): std::max_element goes
// one logit at a time, which on a row of 151,936 cost more than the whole greedy sampler.
uint32_t first_largest_raw(const std::vector<int16_t>& logits) {
  constexpr size_t kBlock = 32;
  const size_t n = logits.size();
  const int16_t* v = logits.data();
  int16_t best = v[0];
  for (size_t i = 1; i < n; ++i) {
    best = v[i] > best ? v[i] : best;
  }
  size_t block = 0;
  for (; block + kBlock <= n; block += kBlock) {
    int hits = 0;
    for (size_t j = 0; j < kBlock; ++j) {
      hits |= v[block + j] == best ? 1 : 0;
    }
    if (hits != 0) {
      break;
    }
  }
  return static_cast<uint32_t>(std::find(v + block, v + n, best) - v);
}

// Samples the "qwen" logits of the step, dequantised as (x + 8704) x 0.000636403565 (the sum in
// 32 bits). The map is strictly increasing, so when the sampler would take the first largest value
// as it stands, the first largest raw logit is its choice and no row of doubles is made.
uint32_t sample_qwen(ApiInterfaceInternal& in, GenerationRun& run) {
  const std::vector<int16_t>& logits = run.logits;
  if (logits.empty()) {
    return kNoToken;
  }
  if (samples_first_largest(run.params, in.token_history.size())) {
    return first_largest_raw(logits);
  }
  run.dequantised.resize(logits.size());
  for (size_t i = 0; i < logits.size(); ++i) {
    run.dequantised[i] = static_cast<double>(int32_t{logits[i]} + 8704) * 0.000636403565;
  }
  return sample_token(run.dequantised, run.params, in.seen_tokens, in.token_history);
}

void append_bytes(std::vector<uint8_t>* out, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

unsigned __int128 wide(uint64_t value) { return value; }

// Copies the `length` bytes at offset product / divisor of `table` to `dest`: 0, or
// HostTable::read's failure (ZQ_INVALID_VALUE when they do not lie inside the table). The product
// of a 64-bit id and a row size is taken in 128 bits, so it cannot wrap.
int read_row(const HostTable& table, unsigned __int128 product, uint64_t divisor, uint64_t length,
             uint8_t* dest) {
  const unsigned __int128 offset = product / divisor;
  if (offset > table.size()) {
    return ZQ_INVALID_VALUE;
  }
  return table.read(static_cast<uint64_t>(offset), length, dest);
}

// Reads the `length` bytes at offset product / divisor of `table` into `*out`, sized to them once
// they are known to lie inside the table: HostTable::read's statuses; ZQ_INVALID_VALUE without a
// table.
int take_row(const HostTablePtr& table, unsigned __int128 product, uint64_t divisor,
             uint64_t length, std::vector<uint8_t>* out) {
  const unsigned __int128 offset = product / divisor;
  if (table == nullptr || offset > table->size() ||
      !table->holds(static_cast<uint64_t>(offset), length)) {
    return ZQ_INVALID_VALUE;
  }
  out->resize(length);
  out->reserve(1);  // a row of 0 bytes still has an address to send
  return table->read(static_cast<uint64_t>(offset), length, out->data());
}

// The error line of row `id` of a table that could not be read with `status`.
void print_row_error(int status, uint64_t id, const char* table_name) {
  if (status == ZQ_RESOURCE_NOT_FOUND) {
    OXA_PRINT_REPEATED(std::cerr, "Error : the " + std::string(table_name) +
                                      "'s file no longer holds token id " + std::to_string(id));
    return;
  }
  OXA_PRINT_REPEATED(std::cerr,
                     "Error : token id " + std::to_string(id) + " is outside the " + table_name);
}

// Copies row `id` of `table` (rows of `row_bytes`) to `dest`. False after an error line when the
// row does not lie inside the table or its file no longer holds it.
bool copy_row(const HostTablePtr& table, uint64_t id, uint64_t row_bytes, uint8_t* dest,
              const char* table_name) {
  const int status = table != nullptr ? read_row(*table, wide(id) * row_bytes, 1, row_bytes, dest)
                                      : ZQ_INVALID_VALUE;
  if (status != ZQ_SUCCESS) {
    print_row_error(status, id, table_name);
    return false;
  }
  return true;
}

// True after the refusal line when a generation runs.
bool refused_while_running(const ApiInterfaceInternal& in) {
  if (in.generate_status.load() != kRunning) {
    return false;
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_PRINT_REPEATED(std::cerr, "Exit, Error: Generate Stream in progress");
  return true;
}

// One inference's request handle, freed when the step ends.
struct RequestGuard {
  zq_infer_request* request = nullptr;
  ~RequestGuard() {
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
  }
};

}  // namespace

// ---- public generation interface ----

int ApiInterface::api_generate_stream(const std::string& prompt) {
  return _start_generation_thread(prompt, true) ? 0 : -1;
}

int ApiInterface::api_generate_stream(const std::string& prompt, std::string embeddings_path,
                                      std::string scales_path, bool with_image) {
  if (with_image) {
    (void)set_image_embeddings(std::move(embeddings_path), std::move(scales_path));
  }
  return api_generate_stream(prompt);
}

std::string ApiInterface::api_generate(const std::string& prompt) {
  ApiInterfaceInternal& in = *internal_;
  if (!_start_generation_thread(prompt, false)) {
    return {};
  }
  _join_generation_thread();
  std::string text;
  MutexLock lock(in.queue_mu);
  while (!in.output_queue.empty()) {
    text += in.output_queue.front();
    in.output_queue.pop_front();
  }
  return text;
}

std::string ApiInterface::api_get_generated_token() {
  ApiInterfaceInternal& in = *internal_;
  MutexLock lock(in.queue_mu);
  if (!in.output_queue.empty()) {
    in.pending_text += in.output_queue.front();
    in.output_queue.pop_front();
  }
  if (ends_inside_character(in.pending_text)) {
    return {};
  }
  return std::exchange(in.pending_text, std::string());
}

GenerateStatus ApiInterface::api_generate_status() {
  return static_cast<GenerateStatus>(internal_->generate_status.load());
}

bool ApiInterface::api_stop() {
  int32_t running = kRunning;
  internal_->generate_status.compare_exchange_strong(running, kStopped);
  _join_generation_thread();
  return true;
}

bool ApiInterface::_start_generation_thread(const std::string& prompt, bool clear_output) {
  ApiInterfaceInternal& in = *internal_;
  // Refused at once while a generation runs: a caller of api_generate holds the join lock until
  // its generation ends. Under the lock again, for a start that came first.
  if (refused_while_running(in)) {
    return false;
  }
  MutexLock join(in.join_mu);
  if (refused_while_running(in)) {
    return false;
  }
  // Deviation: the previous generation's thread is joined before the status is claimed, not
  // after: its end moves a `Running` status to `Idle` and raises `Stopping_Prompt`, which would
  // report the new generation done before it ran. Starts are serialised by the join lock and no
  // thread is left to write the status, so the claim is a store.
  if (in.generation_thread.joinable()) {
    in.generation_thread.join();
  }
  in.generate_status.store(kRunning);
  if (clear_output) {
    MutexLock lock(in.queue_mu);
    in.pending_text.clear();
    in.output_queue.clear();
  }
  try {
    in.generation_thread = std::thread(&ApiInterface::_run_generation, this, prompt);
  } catch (const std::system_error&) {
    _set_generate_status(GenerateStatus::Failed);
    return false;
  }
  return true;
}

void ApiInterface::_join_generation_thread() {
  MutexLock join(internal_->join_mu);
  if (internal_->generation_thread.joinable()) {
    internal_->generation_thread.join();
  }
}

// ---- the generation thread ----

void ApiInterface::_run_generation(std::string prompt) {
  // Nothing may leave the thread: an allocation the window cannot get or an exception of the
  // application's tokenizer ends the generation as failed.
  try {
    _generate_stream(std::move(prompt));
  } catch (const std::exception& e) {
    OXA_PRINT_REPEATED(std::cerr, std::string("Generate Stream Failed : ") + e.what());
    _set_generate_status(GenerateStatus::Failed);
    internal_->token_history.clear();
    internal_->seen_tokens.clear();
    if (internal_->state.load() == static_cast<int32_t>(VeltroLLMState::Running_Prompt)) {
      _process_veltro_llm_event(VeltroLLMEvent::Stopping_Prompt);
    }
  }
}

void ApiInterface::_generate_stream(std::string prompt) {
  ApiInterfaceInternal& in = *internal_;
  const auto state = static_cast<VeltroLLMState>(in.state.load());
  if (state != VeltroLLMState::Model_Loaded_Tokenizer_Set) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cout, "_generate_stream Failed : wrong llm state " + to_string(state));
    _set_generate_status(GenerateStatus::Failed);
    return;
  }
  // Everything the generation reads is taken now; replacements apply to the next one.
  GenerationRun run;
  {
    MutexLock lock(in.mu);
    run.tokenizer = in.tokenizer;
    run.tables = in.tables;
    run.image = in.image;
    run.params = in.params;
  }
  run.kind = model_kind(_get_config("model_type"));
  run.model_sub_type = _get_config("model_sub_type");
  {
    MutexLock lock(in.queue_mu);
    in.pending_text.clear();
    in.output_queue.clear();
  }

  in.chat_history.clear();
  const std::vector<int64_t> template_ids =
      run.tokenizer->apply_chat_template(in.chat_history, true);
  in.chat_history.push_back(ChatMessage{"user", prompt});
  const std::vector<int64_t> prompt_ids = run.tokenizer->apply_chat_template(in.chat_history, true);
  const zq_llm_params* llm = in.llm_params.load();
  const uint32_t max_tokens = llm != nullptr ? llm->max_num_tokens : 0;
  if (uint64_t{prompt_ids.size()} >= uint64_t{max_tokens}) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(
        std::cerr,
        "Error : Input Prompt size (" + std::to_string(prompt_ids.size()) +
            ", including Chat Template size: " + std::to_string(template_ids.size()) +
            " ) is greater then supported size of : " + std::to_string(int64_t{max_tokens} - 1));
    _set_generate_status(GenerateStatus::Failed);
    return;
  }

  _process_veltro_llm_event(VeltroLLMEvent::Running_Prompt);
  in.stats.reset_performance_statistics();
  const auto start = std::chrono::steady_clock::now();

  std::vector<uint32_t> current = _generate_first_token(prompt, run);
  const int32_t input_tokens = in.stats.get_performance_statistics().input_token_count;
  const int32_t budget =
      std::min(run.params.generate_max_tokens, static_cast<int32_t>(max_tokens) - input_tokens);
  const int32_t limit = budget - static_cast<int32_t>(current.size());

  const uint64_t eos = _get_eos_token_id();
  const uint64_t vocab = _get_vocab_size();
  const auto stop_check = [&](const std::vector<uint32_t>& tokens) {
    for (const uint32_t id : tokens) {
      if (id == eos) {
        return true;
      }
      if (id >= vocab) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_PRINT_REPEATED(std::cout, "ERROR : Invalid token id " + std::to_string(id));
        return true;
      }
    }
    return false;
  };
  bool stopped = stop_check(current);

  int32_t count = 0;
  int without_token = 0;  // token steps in a row that yielded no token
  std::chrono::steady_clock::time_point without_token_since;
  while (limit >= 1 && count < limit) {
    if (stopped) {
      break;
    }
    const int32_t status = in.generate_status.load();
    if (status == kFailed) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr, "Generate Stream Stopped due to error ");
      break;
    }
    if (status == kStopped) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr, "Generate Stream Aborted ");
      MutexLock lock(in.queue_mu);
      in.pending_text.clear();
      in.output_queue.clear();
      break;
    }
    for (const uint32_t id : current) {
      in.token_history.push_back(id);
      in.seen_tokens.insert(id);
    }
    current = _generate_next_token(std::move(current), run);
    count += static_cast<int32_t>(current.size());
    if (!current.empty()) {
      stopped = stop_check(current);
      without_token = 0;
    } else if (in.generate_status.load() == kRunning) {
      const auto now = in.step_clock();
      if (without_token++ == 0) {
        without_token_since = now;
      }
      if (without_token >= kMaxStepsWithoutToken ||
          now - without_token_since >= kStepsWithoutTokenTime) {
        OXA_PRINT_REPEATED(std::cerr, "Error : " + std::to_string(without_token) +
                                          " token steps in a row yielded no token");
        // Deviation: through the repeated-line rule, not once per call.
        OXA_PRINT_REPEATED(std::cerr,
                           "Token inference failed, error code : " + status_name(kNoTokenStatus));
        _set_generate_status(GenerateStatus::Failed);
      }
    }
  }

  const int64_t total_ms = elapsed_ms(start);
  in.stats.end_generation(total_ms);
  in.token_history.clear();
  in.seen_tokens.clear();
  int32_t running = kRunning;
  in.generate_status.compare_exchange_strong(running, kIdle);
  _process_veltro_llm_event(VeltroLLMEvent::Stopping_Prompt);
}

bool ApiInterface::_step_checks(bool prompt_step) {
  ApiInterfaceInternal& in = *internal_;
  if (!is_endpoint_usable()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Endpoint is either not connected or in bad state");
    _set_generate_status(GenerateStatus::Failed);
    return false;
  }
  if (in.model.load() == nullptr || in.llm_params.load() == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cout, "Generate Token Failed : Model is not loaded");
    _set_generate_status(GenerateStatus::Failed);
    return false;
  }
  if (!prompt_step) {
    if (in.power_state_s3_hit.load() == 1) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cout, "Generate Token Failed : System went to suspended state");
      _set_generate_status(GenerateStatus::Failed);
      return false;
    }
    return true;
  }
  if (in.power_state_s3_hit.load() == 1) {
    if (in.entered_s0.load() != 1) {
      OXA_PRINT_REPEATED(std::cout, "[ERROR] : Host in Suspended state, can't run inference");
      _set_generate_status(GenerateStatus::Failed);
      return false;
    }
    print_line(std::cout, "Resetting power_state_s3_hit flag");
    in.power_state_s3_hit.exchange(0);
  }
  const auto state = static_cast<VeltroLLMState>(in.state.load());
  if (state != VeltroLLMState::Running_Prompt) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cout,
                       "Generate First Token Failed : wrong llm state " + to_string(state));
    _set_generate_status(GenerateStatus::Failed);
    return false;
  }
  return true;
}

std::unique_ptr<PromptInput> ApiInterface::_pre(const std::string& prompt, GenerationRun& run) {
  ApiInterfaceInternal& in = *internal_;
  const zq_llm_params& llm = *in.llm_params.load();
  const uint64_t row_bytes = uint64_t{llm.embedding_size} * llm.input_precision;
  const uint64_t scale_bytes = row_bytes / 64;
  const uint64_t rows = llm.max_num_tokens;
  const bool with_scales = run.kind != ModelKind::kQwen;

  in.chat_history.clear();
  in.chat_history.push_back(ChatMessage{"user", prompt});
  const std::vector<int64_t> ids = run.tokenizer->apply_chat_template(in.chat_history, true);

  auto pre = std::make_unique<PromptInput>();
  int32_t input_count = 0;
  bool has_marker = false;
  for (const int64_t id : ids) {
    input_count += id == kImageMarker ? static_cast<int32_t>(kImageRows) : 1;
    has_marker = has_marker || id == kImageMarker;
    pre->input_tokens.push_back(static_cast<uint32_t>(id));
  }
  if (has_marker) {
    const auto first = std::find(pre->input_tokens.begin(), pre->input_tokens.end(),
                                 static_cast<uint32_t>(kImageMarker));
    pre->input_tokens.insert(first, kImageRows - 1, static_cast<uint32_t>(kImageMarker));
    input_count = static_cast<int32_t>(pre->input_tokens.size());
  }
  in.stats.update([&](PerformanceStatistic& s) { s.input_token_count = input_count; });
  if (rows == 0) {
    return nullptr;
  }
  pre->input_tokens.resize((pre->input_tokens.size() / rows + 1) * rows, llm.pad_token_id);

  const HostTablePtr embeddings = run.tables != nullptr ? run.tables->embeddings : nullptr;
  const HostTablePtr scales = run.tables != nullptr ? run.tables->scales : nullptr;
  pre->input_embeddings.assign(rows * row_bytes, 0);
  if (with_scales) {
    pre->input_embeddings_scales.assign(rows * scale_bytes, 0);
  }
  uint64_t row = 0;
  for (const int64_t id : ids) {
    if (row >= rows) {
      break;
    }
    if (id == kImageMarker) {
      const std::shared_ptr<ImageEmbeddings>& image = run.image;
      if (image == nullptr || image->embeddings == nullptr) {
        OXA_PRINT_REPEATED(std::cerr, "[ERROR] : _img_embeddings is nullptr");
        return nullptr;
      }
      if (with_scales && image->scales == nullptr) {
        OXA_PRINT_REPEATED(std::cerr, "[ERROR] : _img_embeddings_scale is nullptr");
        return nullptr;
      }
      if (row + kImageRows > rows) {
        OXA_PRINT_REPEATED(std::cerr, "Error : image block of " + std::to_string(kImageRows) +
                                          " rows does not fit into the " +
                                          std::to_string(rows - row) + " rows left of " +
                                          std::to_string(rows));
        return nullptr;
      }
      if (image->embeddings->rows(row_bytes) < kImageRows ||
          (with_scales && scale_bytes != 0 && image->scales->rows(scale_bytes) < kImageRows)) {
        OXA_PRINT_REPEATED(std::cerr, "Error : image embeddings hold fewer than " +
                                          std::to_string(kImageRows) + " rows");
        return nullptr;
      }
      if (image->embeddings->read(0, kImageRows * row_bytes,
                                  pre->input_embeddings.data() + row * row_bytes) != ZQ_SUCCESS ||
          (with_scales &&
           image->scales->read(0, kImageRows * scale_bytes,
                               pre->input_embeddings_scales.data() + row * scale_bytes) !=
               ZQ_SUCCESS)) {
        OXA_PRINT_REPEATED(std::cerr, "Error : image embeddings' files no longer hold " +
                                          std::to_string(kImageRows) + " rows");
        return nullptr;
      }
      row += kImageRows;
      continue;
    }
    const auto token = static_cast<uint64_t>(id);
    if (!copy_row(embeddings, token, row_bytes, pre->input_embeddings.data() + row * row_bytes,
                  "embedding table") ||
        (with_scales && !copy_row(scales, token, scale_bytes,
                                  pre->input_embeddings_scales.data() + row * scale_bytes,
                                  "embedding scale table"))) {
      return nullptr;
    }
    ++row;
  }
  for (; row < rows; ++row) {
    if (!copy_row(embeddings, llm.pad_token_id, row_bytes,
                  pre->input_embeddings.data() + row * row_bytes, "embedding table") ||
        (with_scales && !copy_row(scales, llm.pad_token_id, scale_bytes,
                                  pre->input_embeddings_scales.data() + row * scale_bytes,
                                  "embedding scale table"))) {
      return nullptr;
    }
  }
  return pre;
}

namespace {

// One inference of a step: the tensors, the options and the request. The buffers the tensors
// point into are the run's, reused from step to step.
struct StepIo {
  std::vector<zq_tensor_buffer> inputs;
  std::vector<zq_tensor_buffer> outputs;
  zq_infer_options options{};
  RequestGuard request;
};

// Runs the step's inference. 0 or the client library's status; `*ms` is the call's duration.
int run_inference(ApiInterfaceInternal& in, StepIo& io, std::chrono::nanoseconds* took) {
  const auto start = in.step_clock();
  const int status = zq_infer_sync_with_options(in.session, &in.endpoints[0], in.model.load(),
                                                io.inputs.data(), io.outputs.data(),
                                                kInferTimeoutMs, &io.request.request, &io.options);
  *took = in.step_clock() - start;
  return status;
}

// How many device-sampled ids a finished request carries: at most the four slots, however many
// the request reports.
size_t device_token_count(const StepIo& io) {
  const zq_infer_request* request = io.request.request;
  const uint32_t reported = request != nullptr && request->llm_result != nullptr
                                ? static_cast<uint32_t>(*request->llm_result)
                                : 0;
  return std::min<size_t>(reported, kTokenSlots);
}

// The device-sampled ids of a finished request.
std::vector<uint32_t> device_tokens(const StepIo& io, const std::vector<int32_t>& slots) {
  const size_t n = device_token_count(io);
  std::vector<uint32_t> tokens(n);
  for (size_t i = 0; i < n; ++i) {
    tokens[i] = static_cast<uint32_t>(slots[i]);
  }
  return tokens;
}

// The tokens of a step whose inference succeeded: the device's slots, or the sampler's choice
// from the first logit row. With `speculative_rows` the four logit rows are sampled in turn, each
// against the device's proposal, until one differs from it.
std::vector<uint32_t> step_tokens(ApiInterfaceInternal& in, GenerationRun& run, const StepIo& io,
                                  uint64_t vocab, bool device_sampling, bool speculative_rows) {
  const GenerationParams& params = run.params;
  std::vector<int32_t>& logits = run.int_logits;
  std::vector<uint32_t> tokens;
  if (run.kind == ModelKind::kQwen) {
    tokens.push_back(sample_qwen(in, run));
  } else if (device_sampling) {
    tokens = device_tokens(io, logits);
  } else if (!speculative_rows) {
    // Only the first row's vocabulary entries are candidates; the words after them are no ids.
    logits.resize(vocab);
    tokens.push_back(
        sample_token(logits, params, in.seen_tokens, in.token_history, kNoToken, 0.0));
  } else {
    // Four logit rows, then three proposed ids and their probabilities in thousandths.
    const uint32_t proposed[4] = {static_cast<uint32_t>(logits[4 * vocab]),
                                  static_cast<uint32_t>(logits[4 * vocab + 1]),
                                  static_cast<uint32_t>(logits[4 * vocab + 2]), kNoToken};
    const double probability[4] = {logits[4 * vocab + 3] / 1000.0, logits[4 * vocab + 4] / 1000.0,
                                   logits[4 * vocab + 5] / 1000.0, -1.0};
    for (size_t i = 0; i < 4; ++i) {
      run.row.assign(logits.begin() + static_cast<ptrdiff_t>(i * vocab),
                     logits.begin() + static_cast<ptrdiff_t>((i + 1) * vocab));
      const uint32_t token = sample_token(run.row, params, in.seen_tokens, in.token_history,
                                          proposed[i], probability[i]);
      tokens.push_back(token);
      if (token != proposed[i]) {
        break;
      }
    }
  }
  return tokens;
}

// The output bytes step_tokens reads of a step's answer (with the same arguments).
uint64_t bytes_read(const GenerationRun& run, const StepIo& io, uint64_t vocab,
                    bool device_sampling, bool speculative_rows) {
  if (run.kind == ModelKind::kQwen) {
    return vocab * sizeof(int16_t);
  }
  if (device_sampling) {
    return device_token_count(io) * sizeof(int32_t);
  }
  return (speculative_rows ? 4 * vocab + 6 : vocab) * sizeof(int32_t);
}

// Whether the step's answer filled the output bytes the step reads. The client library takes an
// LLM answer shorter than the registered outputs (the device may send less) and leaves their
// tail as it was: sampling that tail would report a made-up token as a result. False after the
// error line otherwise.
bool answer_fills_step(const GenerationRun& run, const StepIo& io, uint64_t vocab,
                       bool device_sampling, bool speculative_rows) {
  uint64_t payload = 0;
  if (oxa_infer_get_response_size(io.request.request, &payload) != ZQ_SUCCESS) {
    payload = 0;
  }
  const uint64_t carried = payload > kStatsBlockBytes ? payload - kStatsBlockBytes : 0;
  const uint64_t needed = bytes_read(run, io, vocab, device_sampling, speculative_rows);
  if (carried >= needed) {
    return true;
  }
  OXA_PRINT_REPEATED(std::cerr, "Error : the answer carried " + std::to_string(carried) +
                                    " output bytes where the step reads " + std::to_string(needed));
  return false;
}

// Points the step's output at `count` integer logits (or device slots), zeroed.
void int_logits_output(GenerationRun& run, StepIo& io, size_t count) {
  run.int_logits.assign(count, 0);
  io.outputs.push_back(tensor(run.int_logits.data(), run.int_logits.size() * sizeof(int32_t)));
}

}  // namespace

std::vector<uint32_t> ApiInterface::_generate_first_token(const std::string& prompt,
                                                          GenerationRun& run) {
  if (!_step_checks(true)) {
    return {};
  }
  ApiInterfaceInternal& in = *internal_;
  const zq_llm_params& llm = *in.llm_params.load();
  const GenerationParams& params = run.params;
  const uint64_t vocab = llm.vocab_size;
  const uint64_t rows = llm.max_num_tokens;
  const bool v2 = run.kind == ModelKind::kV2;
  const bool device_sampling = v2 && params.target_prompt_post_mcp == 1;
  const bool speculative = v2 && params.is_model_specd == 1;

  StepIo io;
  std::unique_ptr<PromptInput> pre;
  int32_t input_count = 0;
  const auto need_pre = [&] {
    pre = _pre(prompt, run);
    if (pre == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr, "pre is nullptr");
      _set_generate_status(GenerateStatus::Failed);
      return false;
    }
    input_count = in.stats.get_performance_statistics().input_token_count;
    return true;
  };

  if (run.kind == ModelKind::kQwen) {
    if (!need_pre()) {
      return {};
    }
    // Sized here: a tokenizer set before the load left the buffer empty.
    run.logits.assign(vocab, 0);
    io.inputs.push_back(tensor(pre->input_embeddings.data(), pre->input_embeddings.size()));
    io.outputs.push_back(tensor(run.logits.data(), run.logits.size() * sizeof(int16_t)));
    io.options.infer_type = kPromptType;
    io.options.active_tokens = static_cast<uint64_t>(input_count);
  } else if (run.kind == ModelKind::kQwenDynamic) {
    if (!need_pre()) {
      return {};
    }
    io.inputs.push_back(tensor(pre->input_embeddings.data(), pre->input_embeddings.size()));
    io.inputs.push_back(
        tensor(pre->input_embeddings_scales.data(), pre->input_embeddings_scales.size()));
    int_logits_output(run, io, vocab);
    io.options.infer_type = kPromptType;
    io.options.active_tokens = static_cast<uint64_t>(input_count);
  } else if (v2) {
    std::vector<uint8_t>& packed = run.packed;
    packed.clear();
    if (params.target_prompt_pre_mcp != 1) {
      if (!need_pre()) {
        return {};
      }
      packed.reserve(4 * rows + pre->input_embeddings.size() +
                     pre->input_embeddings_scales.size());
      append_bytes(&packed, pre->input_tokens.data(), rows * sizeof(uint32_t));
      append_bytes(&packed, pre->input_embeddings.data(), pre->input_embeddings.size());
      append_bytes(&packed, pre->input_embeddings_scales.data(),
                   pre->input_embeddings_scales.size());
    } else {
      in.chat_history.clear();
      in.chat_history.push_back(ChatMessage{"user", prompt});
      const std::vector<int64_t> ids = run.tokenizer->apply_chat_template(in.chat_history, true);
      const uint64_t capacity =
          run.model_sub_type == "2k_dynamic_v2" ? kDeviceIdsShort : kDeviceIdsLong;
      if (ids.size() > capacity) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_PRINT_REPEATED(std::cerr, "Error : Input Prompt size (" + std::to_string(ids.size()) +
                                          ") is greater then the device id buffer of : " +
                                          std::to_string(capacity));
        _set_generate_status(GenerateStatus::Failed);
        return {};
      }
      std::vector<uint32_t> id_buffer(capacity, llm.pad_token_id);
      std::transform(ids.begin(), ids.end(), id_buffer.begin(),
                     [](int64_t id) { return static_cast<uint32_t>(id); });
      append_bytes(&packed, id_buffer.data(), id_buffer.size() * sizeof(uint32_t));
      input_count = static_cast<int32_t>(ids.size());
      in.stats.update([&](PerformanceStatistic& s) { s.input_token_count = input_count; });
    }
    io.inputs.push_back(tensor(packed.data(), packed.size()));
    int_logits_output(run, io, device_sampling ? kTokenSlots : vocab * (speculative ? 4 : 1));
    io.options.infer_type = kPromptType;
    if (run.image != nullptr && run.image->embeddings != nullptr) {
      int32_t set = 1;
      if (run.image->state.load() == 2) {
        io.options.infer_type = kFollowupPromptType;
      } else {
        run.image->state.compare_exchange_strong(set, 2);
      }
    }
    io.options.active_tokens = static_cast<uint64_t>(input_count);
    io.options.option_value = input_count;
  } else {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Error : model_type must be specified in config.json");
    _set_generate_status(GenerateStatus::Failed);
    return {};
  }

  std::chrono::nanoseconds took{0};
  const int status = run_inference(in, io, &took);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  in.stats.update([&](PerformanceStatistic& s) { s.first_token_time_ms = ms; });
  if (status != ZQ_SUCCESS) {
    if (v2) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr,
                         "Prompt processing for v2 failed, error code : " + status_name(status));
    }
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Prompt Inference Failed, error code : " + status_name(status));
    _set_generate_status(GenerateStatus::Failed);
    return {};
  }

  if (!answer_fills_step(run, io, vocab, device_sampling, false)) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr,
                       "Prompt Inference Failed, error code : " + status_name(kShortAnswerStatus));
    _set_generate_status(GenerateStatus::Failed);
    return {};
  }
  // A speculative prompt answer is sampled from its first row only.
  std::vector<uint32_t> tokens = step_tokens(in, run, io, vocab, device_sampling, false);
  const auto produced = static_cast<int32_t>(tokens.size());
  in.stats.update([&](PerformanceStatistic& s) { s.output_token_count += produced; });
  _publish(run, tokens, false);
  return tokens;
}

std::vector<uint32_t> ApiInterface::_generate_next_token(std::vector<uint32_t> tokens,
                                                         GenerationRun& run) {
  if (!_step_checks(false)) {
    return {};
  }
  ApiInterfaceInternal& in = *internal_;
  const zq_llm_params& llm = *in.llm_params.load();
  const GenerationParams& params = run.params;
  const uint64_t vocab = llm.vocab_size;
  const uint64_t embedding = llm.embedding_size;
  const bool v2 = run.kind == ModelKind::kV2;
  const bool device_sampling = v2 && params.target_token_post_mcp == 1;
  const bool speculative = v2 && params.is_model_specd == 1;
  const HostTablePtr embeddings = run.tables != nullptr ? run.tables->embeddings : nullptr;
  const HostTablePtr scales = run.tables != nullptr ? run.tables->scales : nullptr;
  const PerformanceStatistic counts = in.stats.get_performance_statistics();
  const auto fail_row = [&](int status, uint64_t id, const char* table_name) {
    print_row_error(status, id, table_name);
    _set_generate_status(GenerateStatus::Failed);
    return std::vector<uint32_t>{};
  };

  // The rows this step sends, read out of the tables; they stay until the inference is done.
  std::vector<uint8_t> row;
  std::vector<uint8_t> scale_row;
  StepIo io;
  if (run.kind == ModelKind::kQwen || run.kind == ModelKind::kQwenDynamic) {
    if (tokens.empty()) {
      return fail_row(ZQ_INVALID_VALUE, vocab, "embedding table");
    }
    const uint64_t id = tokens[0];
    if (run.kind == ModelKind::kQwen) {
      if (const int status = take_row(embeddings, wide(2 * embedding) * id, 1, 2 * embedding, &row);
          status != ZQ_SUCCESS) {
        return fail_row(status, id, "embedding table");
      }
      run.logits.resize(vocab);
      io.inputs.push_back(tensor(row.data(), row.size()));
      io.outputs.push_back(tensor(run.logits.data(), run.logits.size() * sizeof(int16_t)));
      io.options.active_tokens =
          static_cast<uint64_t>(counts.input_token_count + counts.output_token_count - 1);
    } else {
      if (const int status = take_row(embeddings, wide(embedding) * id, 1, embedding, &row);
          status != ZQ_SUCCESS) {
        return fail_row(status, id, "embedding table");
      }
      if (const int status = take_row(scales, wide(embedding) * id, 64, embedding / 64, &scale_row);
          status != ZQ_SUCCESS) {
        return fail_row(status, id, "embedding scale table");
      }
      io.inputs.push_back(tensor(row.data(), row.size()));
      io.inputs.push_back(tensor(scale_row.data(), scale_row.size()));
      int_logits_output(run, io, vocab);
      io.options.active_tokens = static_cast<uint64_t>(counts.input_token_count);
    }
    io.options.infer_type = kTokenType;
  } else if (v2) {
    // A step continues from at most the four tokens of the previous one, sent in four id slots
    // (with host rows, one row and one scale row per slot follow): the service lays the input out
    // so, and fewer ids would shift the rows.
    const size_t n = std::min(tokens.size(), kTokenSlots);
    tokens.resize(kTokenSlots, llm.pad_token_id);
    std::vector<uint8_t>& packed = run.packed;
    if (params.target_token_pre_mcp == 0) {
      const uint64_t row_bytes = embedding * llm.input_precision;
      const uint64_t scale_bytes = row_bytes / 64;
      packed.assign(tokens.size() * (sizeof(uint32_t) + row_bytes + scale_bytes), 0);
      std::memcpy(packed.data(), tokens.data(), tokens.size() * sizeof(uint32_t));
      uint8_t* row_out = packed.data() + tokens.size() * sizeof(uint32_t);
      uint8_t* scale_out = row_out + tokens.size() * row_bytes;
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (!copy_row(embeddings, tokens[i], row_bytes, row_out + i * row_bytes,
                      "embedding table") ||
            !copy_row(scales, tokens[i], scale_bytes, scale_out + i * scale_bytes,
                      "embedding scale table")) {
          _set_generate_status(GenerateStatus::Failed);
          return {};
        }
      }
    } else {
      packed.clear();
      append_bytes(&packed, tokens.data(), tokens.size() * sizeof(uint32_t));
    }
    io.inputs.push_back(tensor(packed.data(), packed.size()));
    int_logits_output(run, io, device_sampling ? kTokenSlots : vocab * (speculative ? 4 : 1) + 6);
    io.options.infer_type = kTokenType;
    io.options.active_tokens = static_cast<uint64_t>(
        counts.input_token_count + counts.output_token_count - static_cast<int32_t>(n));
    io.options.option_value = static_cast<int32_t>(n);
  } else {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Error : model_type must be specified in config.json");
    _set_generate_status(GenerateStatus::Failed);
    return {};
  }

  std::chrono::nanoseconds took{0};
  const int status = run_inference(in, io, &took);
  if (status != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Token inference failed, error code : " + status_name(status));
    _set_generate_status(GenerateStatus::Failed);
    return {};
  }

  if (!answer_fills_step(run, io, vocab, device_sampling, speculative)) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr,
                       "Token inference failed, error code : " + status_name(kShortAnswerStatus));
    _set_generate_status(GenerateStatus::Failed);
    return {};
  }
  std::vector<uint32_t> result = step_tokens(in, run, io, vocab, device_sampling, speculative);
  const auto produced = static_cast<int32_t>(result.size());
  in.stats.add_token_step(took, produced);
  if (result.empty()) {
    // Deviation: the documented warning goes through the repeated-line rule (one a second with
    // the count of those not written): a service can answer every step without a token, and
    // generations run one after another.
    OXA_PRINT_REPEATED(std::cerr, "[WARN] : output_tokens size is Zero, Something is Wrong!");
  }
  _publish(run, result, true);
  return result;
}

void ApiInterface::_publish(GenerationRun& run, const std::vector<uint32_t>& tokens,
                            bool stop_at_bos) {
  ApiInterfaceInternal& in = *internal_;
  const uint64_t eos = _get_eos_token_id();
  const uint64_t bos = stop_at_bos ? _get_bos_token_id() : 0;
  MutexLock lock(in.queue_mu);
  for (const uint32_t token : tokens) {
    if (token == eos || (stop_at_bos && token == bos)) {
      break;
    }
    if (run.tokenizer->is_special_token(token)) {
      continue;
    }
    in.output_queue.push_back(run.tokenizer->decode_token(token));
  }
}

}  // namespace vlt::zeu::llm
