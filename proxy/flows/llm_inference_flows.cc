/*
 * Runs one inference request for the two LLM model kinds, from the client request to the answer
 * sent back. A shared base does the common steps in a set order: init finds the model by id,
 * checks its type against the kind's two accepted types and picks a device; run submits the flow
 * to that device; begin writes the inputs and pushes a HIF request; wait takes the response and
 * its statistics; finish reads the output and answers the client. Each subclass supplies only the
 * payload layout of its inputs, how the HIF request is built and how the output is read. State
 * passes between steps in members: begin sets hif_ and cp_index_ for wait, and wait sets rsp_ and
 * stats_ for finish.
 */
#include "proxy/flows/llm_inference_flows.h"

#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>

#include "client_lib/model/llm_params.h"
#include "oxadevice/fw_log_dump.h"
#include "proxy/client_manager/i_client_model_map.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/flows/configured.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/flows/model_load_sub_flows.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_context.h"
#include "proxy/model/model_device_binding.h"

namespace vlt::zeu::proxy::flows {

namespace {

using client_lib::model::llm_params_t;
using device_manager::ENDPOINT_STATE;

// Fields of the parameter record the flows read.
constexpr std::size_t kInputAddr = offsetof(llm_params_t, input_addr);
constexpr std::size_t kInputScaleAddr = offsetof(llm_params_t, input_addr_scale);
constexpr std::size_t kScratchAddr = offsetof(llm_params_t, scratch_addr);
constexpr std::size_t kFinalOutputAddr = offsetof(llm_params_t, final_output_addr);
constexpr std::size_t kKsAddr = offsetof(llm_params_t, ks_addr);
constexpr std::size_t kL2mPosAddr = offsetof(llm_params_t, l2m_pos_addr);
constexpr std::size_t kVocabSize = offsetof(llm_params_t, vocab_size);
constexpr std::size_t kEmbeddingSize = offsetof(llm_params_t, embedding_size);
constexpr std::size_t kMaxNumTokens = offsetof(llm_params_t, max_num_tokens);
constexpr std::size_t kInputPrecision = offsetof(llm_params_t, input_precision);
constexpr std::size_t kAuxOutputEn = offsetof(llm_params_t, aux_output_en);
// kv_scale_end_addr ends the key/value scale fill of an LLM v2 prompt; the LLM flow ends its fill
// at the scratch address instead.
constexpr std::size_t kKvScaleEndAddr = offsetof(llm_params_t, kv_scale_end_addr);

// Requests of the client.
constexpr uint16_t kLlmTokenRequest = 104;
// is_prompt treats every request type other than the kind's token request as a prompt, so an
// unrecognised type takes the prompt path.
constexpr uint16_t kLlmV2TokenRequest = 106;
// Only this type fills the key/value scales in the v2 flow; another non-token type is still a
// prompt but skips that fill.
constexpr uint16_t kLlmV2PromptRequest = 107;

// Position handed to rsp_->u32 to read how many ids a v2 token step produced; the count is echoed
// to the client and enters the output address.
constexpr std::size_t kRspTokenCount = 36;

// Bytes of one embedding row a token step of an LLM model writes: 4096 + 64 scale bytes (type
// 3) or 8192 (type 2); and the window of a type-2 prompt.
constexpr uint64_t kTokenRowBytes = 4096;
constexpr uint64_t kTokenScaleBytes = 64;
constexpr uint64_t kWideTokenRowBytes = 8192;
// The fixed 2 MiB input window of a type-2 prompt; payload bytes past its end are ignored and a
// shorter payload is zero-padded.
constexpr uint64_t kWidePromptBytes = 0x200000;
// The largest piece of zeros or fill bytes written at once.
constexpr uint64_t kFillChunk = 1 << 20;
// The twelve bytes of each of the two auxiliary words of an LLM v2 token step.
constexpr uint64_t kAuxBytes = 12;

// Only differences of these values are used, so the steady clock's epoch does not matter and
// wall-clock changes cannot make a duration negative.
double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Shared steps ----

LlmInferenceFlowBase::LlmInferenceFlowBase(const LlmFlowKind& kind, std::string name,
                                           std::shared_ptr<protocol::proxy_req> request,
                                           PayloadPtr payload,
                                           std::shared_ptr<client_manager::IConnectedClient> client,
                                           uint64_t work_id, IInferenceServices* services)
    : BaseFlow(std::move(name), std::move(request), std::move(payload), std::move(client), nullptr,
               work_id, kind.work_type, nullptr),
      kind_(kind),
      logger_(logger::get_logger(kind.class_name)),
      services_(services) {}

bool LlmInferenceFlowBase::is_prompt() const { return request_type() != kind_.token_request; }

uint32_t LlmInferenceFlowBase::model_id() const { return get_request()->u.infer.model_id; }

uint16_t LlmInferenceFlowBase::request_type() const { return get_request()->req_type; }

// Null when the request came without a payload; write_payload only dereferences it when
// get_payload_size leaves bytes to copy.
const uint8_t* LlmInferenceFlowBase::payload_bytes() const {
  return payload() ? payload()->data() : nullptr;
}

// Null before init has found a model, and when the model holds no metadata; begin turns the latter
// into ZQ_MODEL_INVALID_PARAMS.
std::shared_ptr<model::model_context> LlmInferenceFlowBase::params() const {
  return model_ ? model_->get_proxy_model_metadata_ptr() : nullptr;
}

// Marks the flow failed and hands the status back, so a step can end with a single return
// fail(...).
int LlmInferenceFlowBase::fail(int status) {
  set_status(status);
  set_state(FLOW_FAILURE);
  return status;
}

int LlmInferenceFlowBase::init() {
  if (const auto waited = wait_on_inference_barrier(*logger_, get_instance_name())) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(), " waited for ",
                     waited->count() / 1000, " milliseconds for barrier to lift");
  }
  // model_ stays set for all later steps, each of which relies on init having succeeded.
  model_ = services_->get_model_by_id(model_id());
  if (!model_) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": no model object found corresponding to requested model_id : ", model_id());
    return fail(kInferNoModel);
  }
  // A step of the other LLM kind, or of a vision model, would read a parameter record that is
  // absent or laid out otherwise.
  const int32_t type = model_->get_model_type();
  // Both entries are compared, so a kind that accepts a single type lists it twice.
  if (type != kind_.model_types[0] && type != kind_.model_types[1]) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": Mismatch in model loaded and infered model");
    return fail(kInferFailed);
  }
  logger_->debug(get_instance_name(),
                 ": req type = ", is_prompt() ? kind_.prompt_text : kind_.token_text,
                 " payload_size=", get_payload_size());
  // A null result leaves no device to submit to, so the flow fails here, before run.
  device_ = choose_inferring_device(*services_, client(), model_, shared_from_this(), *logger_,
                                    get_instance_name());
  if (!device_) {
    return fail(ZQ_ENDPOINT_NOT_FOUND);
  }
  (void)set_latency(
      services_->get_model_latency(device_manager::ENDPOINT_STATE_WORKING, model_id()));
  logger_->debug(get_instance_name(), ": inferring device:", device_->get_name());
  // Returns the status the flow already holds, so a status set before init is not masked.
  return get_status();
}

// Guard run before each device step. A flow no longer FLOW_WORKING, for instance aborted or
// already failed, ends with its stored status and never touches the device; a device whose state
// the predicate rejects fails the flow. std::nullopt means the step may go on.
std::optional<int> LlmInferenceFlowBase::stop_before_step(bool (*usable)(ENDPOINT_STATE)) {
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  if (!usable(device_->get_device_state())) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": device is not in active state ", device_->get_name());
    return fail(ZQ_ENDPOINT_NOT_AVAILABLE);
  }
  return std::nullopt;
}

int LlmInferenceFlowBase::run() {
  // Submission accepts the states in is_submit_state; the later steps use is_step_state.
  if (const auto stop = stop_before_step(&is_submit_state)) {
    return *stop;
  }
  if (device_->submit(shared_from_this()) != 0) {
    logger_->debug(get_instance_name(), ": Failed to submmit inference to the device");
    return fail(kInferSubmitFailed);
  }
  logger_->debug(get_instance_name(), ": submmitted inference to the device");
  // The device's task owns the remaining steps from here: a status its begin sets meanwhile
  // must not make this task finish the flow a second time.
  return 0;
}

// Runs on the device's task after submission. Inputs are written before the HIF request is pushed,
// so the device never starts on stale input; hif_ must be set here because wait blocks on it.
int LlmInferenceFlowBase::begin() {
  if (const auto stop = stop_before_step(&is_step_state)) {
    return *stop;
  }
  auto binding = device_->get_model_device_bind_by_id(model_->get_model_id());
  // get_model_device_bind_by_id can return no entry or an empty one; both mean this endpoint does
  // not hold the model.
  if (!binding || !*binding) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": model is not loaded on the selected endpoint");
    return fail(kInferNoModel);
  }
  binding_ = *binding;
  // cp_index_ is kept for wait, which passes it to the statistics and the no-answer status.
  cp_index_ = static_cast<uint8_t>(binding_->get_cp_index());
  const auto record = params();
  if (!record) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": the model carries no parameter record");
    return fail(ZQ_MODEL_INVALID_PARAMS);
  }
  if (const int status = write_inputs(*record); status != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": input write failed, status: ", status);
    return fail(status);
  }
  // The subclass builds the request body from the same parameter record the inputs were written
  // with.
  auto request = std::make_shared<sysapi::hif_req_t>(make_request(*record));
  hif_ = std::make_shared<hif_handle::HifHandle>(sysapi::kHifServiceQueue, std::move(request),
                                                 hif_handle::now_us());
  const int status = device_->push_hif_req(hif_);
  if (status != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": push to hif failed");
    return fail(status);
  }
  return 0;
}

// Copies payload bytes [offset, offset + size) to the device at address and zero-fills whatever
// the payload does not cover. Example: a 4096-byte payload with offset 4096 and size 64 gives have
// = 0, so 64 zero bytes are written; an offset past the payload end also gives have = 0.
int LlmInferenceFlowBase::write_payload(uint64_t address, uint64_t offset, uint64_t size) {
  const uint64_t length = get_payload_size();
  // Comparing before subtracting keeps length - offset from wrapping when offset exceeds the
  // payload.
  const uint64_t have = offset < length ? std::min(size, length - offset) : 0;
  if (have != 0) {
    if (const int status = device_->buf_write(address, payload_bytes() + offset, have, nullptr);
        status != 0) {
      return status;
    }
  }
  // A payload shorter than the range: the rest of the range is zeros, not stale input.
  if (size > have) {
    const std::vector<uint8_t> zeros(std::min(size - have, kFillChunk), 0);
    for (uint64_t at = have; at < size; at += zeros.size()) {
      const uint64_t piece = std::min<uint64_t>(zeros.size(), size - at);
      if (const int status = device_->buf_write(address + at, zeros.data(), piece, nullptr);
          status != 0) {
        return status;
      }
    }
  }
  return 0;
}

// True when [address, address + size) lies in [kLlmModelAddress, scratch + kLlmDummyTail]. A
// scratch address below the base, or one whose end would overflow 64 bits, rejects every range;
// the last test compares size with end - address so address + size is never formed.
bool LlmInferenceFlowBase::inside_booked_area(const model::model_context& params, uint64_t address,
                                              uint64_t size) const {
  const uint64_t scratch = params.read<uint64_t>(kScratchAddr);
  if (scratch < kLlmModelAddress || scratch > UINT64_MAX - kLlmDummyTail) {
    return false;
  }
  const uint64_t end = scratch + kLlmDummyTail;
  return address >= kLlmModelAddress && address <= end && size <= end - address;
}

// Writes kKvScaleFillByte over [begin, end) in pieces of at most kFillChunk. An empty range passes
// the check and writes nothing; a reversed range or one leaving the model's area is refused with
// ZQ_MODEL_INVALID_PARAMS before any write.
int LlmInferenceFlowBase::fill_kv_scales(const model::model_context& params, uint64_t begin,
                                         uint64_t end) {
  if (end < begin || !inside_booked_area(params, begin, end - begin)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": key/value scale area [0x",
                     std::hex, begin, ", 0x", end, ") lies outside the model's device area");
    return ZQ_MODEL_INVALID_PARAMS;
  }
  const std::vector<uint8_t> fill(std::min(end - begin, kFillChunk), kKvScaleFillByte);
  for (uint64_t at = begin; at < end; at += fill.size()) {
    const uint64_t piece = std::min<uint64_t>(fill.size(), end - at);
    if (const int status = device_->buf_write(at, fill.data(), piece, nullptr); status != 0) {
      return status;
    }
  }
  return 0;
}

// A zero size returns 0 without a device call.
int LlmInferenceFlowBase::read_device(uint64_t address, uint8_t* out, uint64_t size) {
  return size == 0 ? 0 : device_->buf_read(address, out, size, nullptr);
}

// Blocks on the HIF request begin pushed, up to kWaitTimeoutUs, and on success leaves rsp_ and
// stats_ for finish.
int LlmInferenceFlowBase::wait() {
  if (const auto stop = stop_before_step(&is_step_state)) {
    return *stop;
  }
  logger_->debug(kind_.class_name, ": before wait_for_hif_resp");
  const int waited = device_->wait_for_hif_resp(hif_, kWaitTimeoutUs);
  // An aborted wait only records ZQ_ENDPOINT_NOT_AVAILABLE; the flow state is left for finish to
  // judge.
  if (waited == hif_handle::kHifAborted) {
    set_status(ZQ_ENDPOINT_NOT_AVAILABLE);
    return ZQ_ENDPOINT_NOT_AVAILABLE;
  }
  if (waited != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(), ": infer timedout");
    // Any other non-zero result counts as no answer: the subclass dumps its debug data first, then
    // the status comes from the device's view of the endpoint; the integrity check below only logs
    // and does not change that status.
    on_no_answer();
    const int status =
        no_answer_status(*logger_, get_instance_name(), *device_, get_work_id(), cp_index_);
    const auto bound = device_->get_model_device_bind_by_id(model_->get_model_id());
    if (bound && *bound && !check_model_integrity(model_, (*bound)->get_bin_tensors(), device_)) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": model bin integrity check failed");
    }
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(),
                     " model_name: ", model_->get_model_name());
    set_status(status);
    return status;
  }
  rsp_ = hif_->get_rsp();
  if (!rsp_) {
    set_status(kInferFailed);
    return kInferFailed;
  }
  logger_->trace(get_instance_name(), ": [HIF_RSP] id=", std::hex, rsp_->cmd_id());
  // The status word is checked first; a cmd_id mismatch after a positive status is logged but
  // still counts as success.
  const uint32_t word = rsp_->u32(kRspStatusWord);
  if (word != sysapi::kHifStatusOk) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": [HIF_RSP] Received negative response for inference: 0x", std::hex, word);
    set_status(kInferFailed);
    return kInferFailed;
  }
  logger_->trace(get_instance_name(), ": [HIF_RSP] Received positive response for inference");
  if (rsp_->cmd_id() != hif_->get_cmd_id()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": request and response cmd_id not matching");
  }
  fill_answer_stats(stats_, get_work_id(), *device_, cp_index_, *rsp_);
  OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(),
                   ": INFER_RSP Cumulative replay count ", std::hex,
                   rsp_->u32(sysapi::kHifRspReplayTotal));
  OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(),
                   ": INFER_RSP Current replay count ", std::hex,
                   rsp_->u32(sysapi::kHifRspReplayCurrent));
  return 0;
}

// Latency is the stats word at offset 36 divided by the one at offset 28; for example 2,000,000
// and 1,000 give 2000. Nothing is recorded when the divisor is zero.
void LlmInferenceFlowBase::report_latency() {
  const auto cycles = get_stat<uint32_t>(stats_, 36);
  const auto clock = get_stat<uint32_t>(stats_, 28);
  if (clock == 0) {  // a zero clock gives no latency worth recording
    return;
  }
  const double latency = static_cast<double>(cycles) / static_cast<double>(clock);
  logger_->debug(get_instance_name(), ": updating model latency with: ", latency);
  services_->update_model_latency(model_id(), device_manager::ENDPOINT_STATE_WORKING, latency);
}

// Stamps the time since start_ms as a float at stats offset 56, then copies the kInferStatsBytes
// statistics into answer at offset; callers size answer to hold offset plus those bytes.
void LlmInferenceFlowBase::finish_stats(std::vector<uint8_t>& answer, uint64_t offset,
                                        double start_ms) {
  put_stat<float>(stats_, 56, static_cast<float>(now_ms() - start_ms));
  std::memcpy(answer.data() + offset, stats_.data(), kInferStatsBytes);
  logger_->debug(get_instance_name(), ": ep_core_clk: ", get_stat<uint32_t>(stats_, 20),
                 ", ep_dram_clk: ", get_stat<uint32_t>(stats_, 32),
                 ", hw_total_cycles: ", get_stat<uint32_t>(stats_, 36),
                 ", hw_fp_computation_cycles: ", get_stat<uint32_t>(stats_, 40),
                 ", ep_id: ", get_stat<uint64_t>(stats_, 8),
                 ", inf_id: ", get_stat<uint64_t>(stats_, 0), ", model_id: ", model_id(),
                 ", in_xfer_time: ", get_stat<float>(stats_, 52),
                 "ms, out_xfer_time: ", get_stat<float>(stats_, 56),
                 "ms, queue_submission_time: ", get_stat<float>(stats_, 60),
                 "ms, input_hostbuffer_hash: ", get_stat<uint64_t>(stats_, 64),
                 ", input_device_hash: ", get_stat<uint64_t>(stats_, 72),
                 " output_device_hash: ", get_stat<uint64_t>(stats_, 80));
}

// Takes the flow off the device's load before anything else, so even an answer that cannot be sent
// releases it. Only a zero status carries a payload; any other status answers with a header of
// size zero. word60 goes out as llm_v2_value.
void LlmInferenceFlowBase::answer(int status, std::vector<uint8_t> bytes, uint32_t word60) {
  (void)remove_from_active_load();
  if (!client()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": llm infer request finish failed, invalid client");
    return;
  }
  PayloadPtr payload;
  if (status == 0) {
    payload = std::make_shared<transporter::PayloadBytes>(std::move(bytes));
  }
  auto header = std::make_shared<protocol::proxy_resp>(
      protocol::make_response(*get_request(), status, payload ? payload->size() : 0));
  header->u.infer.llm_v2_value = word60;
  (void)client()->send_response(std::move(header), std::move(payload));
}

// Releases the load as answer does; mark_aborted is called either way, and its result only decides
// the log line.
int LlmInferenceFlowBase::abort() {
  (void)remove_from_active_load();
  if (mark_aborted()) {
    logger_->debug(get_instance_name(), ": abort called explicitly");
  }
  return get_status();
}

// Zero until init has found a model.
int32_t LlmInferenceFlowBase::get_cycles() { return model_ ? model_->get_cycles() : 0; }

// latency_mu_ guards latency_ against get_latency and set_latency on other threads.
std::optional<double> LlmInferenceFlowBase::get_latency() {
  MutexLock lock(latency_mu_);
  return latency_;
}

int LlmInferenceFlowBase::set_latency(std::optional<double> latency) {
  MutexLock lock(latency_mu_);
  latency_ = latency;
  return 0;
}

// Resets latency_ after subtracting it, so answer and abort together take the flow's share off the
// device at most once.
int LlmInferenceFlowBase::remove_from_active_load() {
  MutexLock lock(latency_mu_);
  if (device_ && latency_) {
    (void)device_->remove_from_active_load(*latency_);
  }
  latency_.reset();
  return 0;
}

// ---- LLM models ----

namespace {
// LLM kind: accepts both LLM model types and treats request type 104 as a token step; the two
// texts name the step in debug logs.
const LlmFlowKind kLlmFlow = {"LLMInferenceFlow",
                              LLMInferenceFlow::kWorkType,
                              {model::kModelTypeLlm, model::kModelTypeLlmDynamic},
                              kLlmTokenRequest,
                              "PROXY_REQ_LLM_PROMPT_PROCESSING",
                              "PROXY_REQ_LLM_TOKEN_GEN"};
}  // namespace

LLMInferenceFlow::LLMInferenceFlow(std::string name, std::shared_ptr<protocol::proxy_req> request,
                                   PayloadPtr payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client,
                                   uint64_t work_id, IInferenceServices* services)
    : LlmInferenceFlowBase(kLlmFlow, std::move(name), std::move(request), std::move(payload),
                           std::move(client), work_id, services) {}

// Payload layouts by model type and step. Dynamic token: 4096 input bytes, then 64 scale bytes at
// offset 4096. Dynamic prompt: the key/value scales from ks_addr up to the scratch address are
// filled first, then max_num_tokens rows of 4096 bytes and a scale area a 64th of their size; 128
// tokens give 524288 input bytes and 8192 scale bytes at offset 524288. Other types copy 8192
// bytes for a token and 2 MiB for a prompt.
int LLMInferenceFlow::write_inputs(const model::model_context& params) {
  const uint64_t input = params.read<uint64_t>(kInputAddr);
  const uint64_t scales = params.read<uint64_t>(kInputScaleAddr);
  if (model_->get_model_type() == model::kModelTypeLlmDynamic) {
    if (!is_prompt()) {
      const int status = write_payload(input, 0, kTokenRowBytes);
      return status != 0 ? status : write_payload(scales, kTokenRowBytes, kTokenScaleBytes);
    }
    if (const int status = fill_kv_scales(params, params.read<uint64_t>(kKsAddr),
                                          params.read<uint64_t>(kScratchAddr));
        status != 0) {
      return status;
    }
    // Widening to 64 bits before multiplying keeps the row byte count from overflowing 32 bits.
    const uint64_t rows = uint64_t{params.read<uint32_t>(kMaxNumTokens)} * kTokenRowBytes;
    const int status = write_payload(input, 0, rows);
    return status != 0 ? status : write_payload(scales, rows, rows / 64);
  }
  if (!is_prompt()) {
    return write_payload(input, 0, kWideTokenRowBytes);
  }
  OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(),
                   ": non-dynamic llm model detected");
  return write_payload(input, 0, kWidePromptBytes);
}

// Ignores the parameter record: the request carries the model type, the request type and the
// active token count, with zeros in the two remaining fields.
sysapi::hif_req_t LLMInferenceFlow::make_request(const model::model_context&) {
  return sysapi::hif_req_llm_infer(static_cast<uint32_t>(model_->get_model_type()), request_type(),
                                   static_cast<uint32_t>(get_request()->u.infer.active_tokens), 0,
                                   0);
}

// Called by wait when no answer came; each dump runs only when the proxy configuration asks for
// it, and a failed firmware dump is logged without changing the flow's status.
void LLMInferenceFlow::on_no_answer() {
  const conf_mgmnt::proxy::Proxy* config = &configured();  // the defaults ask for neither dump
  if (config->write_tse_debug_info && !model_->get_model_name().empty()) {
    device_->write_tse_debug_info(model_->get_model_name());
  }
  if (config->firmware_logging_en) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(),
                     ": Firmware logging enabled on llm inference timeout ");
    oxadevice::oxa2device::FwLogDump dump(device_, shared_from_this());
    if (!dump.dump()) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": Firmware logging failed");
    }
  }
}

// Reads the output only when every step left status 0, and begin's check means params() is not
// null then. The answer holds the output bytes, sized by model type, followed by the statistics
// block; on any failure the flow is marked failed and answered with the status alone and value 0.
int LLMInferenceFlow::finish() {
  logger_->debug(get_instance_name(), ": finish request=", get_request()->req_id);
  int status = get_status();
  std::vector<uint8_t> bytes;
  if (status == 0) {
    report_latency();
    const uint64_t address = params()->read<uint64_t>(kFinalOutputAddr);
    logger_->debug(get_instance_name(), ": op_address_ptr ", std::hex, address);
    const uint64_t size = model_->get_model_type() == model::kModelTypeLlmDynamic
                              ? kLlmDynamicOutputBytes
                              : kLlmOutputBytes;
    bytes.assign(size + kInferStatsBytes, 0);
    // The time spent reading the output is what finish_stats stamps into the statistics.
    const double start = now_ms();
    status = read_device(address, bytes.data(), size);
    if (status == 0) {
      finish_stats(bytes, size, start);
      set_state(FLOW_SUCCESS);
    } else {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": output read failed, status: ", status);
      set_status(status);
    }
  }
  if (status != 0) {
    set_state(FLOW_FAILURE);
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                     ": infer error, status:", status);
  }
  answer(status, std::move(bytes), 0);
  return status;
}

// ---- LLM v2 models ----

namespace {
// LLM v2 kind: one model type listed twice, and request type 106 as the token step.
const LlmFlowKind kLlmV2Flow = {"LLMv2InferenceFlow",
                                LLMv2InferenceFlow::kWorkType,
                                {model::kModelTypeLlmV2, model::kModelTypeLlmV2},
                                kLlmV2TokenRequest,
                                "PROXY_REQ_LLM_V2_PROMPT_PROCESSING",
                                "PROXY_REQ_LLM_V2_TOKEN_GEN"};
}  // namespace

LLMv2InferenceFlow::LLMv2InferenceFlow(std::string name,
                                       std::shared_ptr<protocol::proxy_req> request,
                                       PayloadPtr payload,
                                       std::shared_ptr<client_manager::IConnectedClient> client,
                                       uint64_t work_id, IInferenceServices* services)
    : LlmInferenceFlowBase(kLlmV2Flow, std::move(name), std::move(request), std::move(payload),
                           std::move(client), work_id, services) {}

// The payload starts with the ids, whose byte count the model gives per step. A prompt of type 107
// first fills the key/value scales from ks_addr to kv_scale_end_addr.
int LLMv2InferenceFlow::write_inputs(const model::model_context& params) {
  const bool prompt = is_prompt();
  const uint64_t ids = prompt ? model_->get_p_ip_size() : model_->get_t_ip_size();
  if (request_type() == kLlmV2PromptRequest) {
    if (const int status = fill_kv_scales(params, params.read<uint64_t>(kKsAddr),
                                          params.read<uint64_t>(kKvScaleEndAddr));
        status != 0) {
      return status;
    }
  }
  const bool device_rows =
      prompt ? model_->is_target_prompt_pre_mcp() : model_->is_target_token_pre_mcp();
  // Unless the model builds embedding rows on the device, the host writes them from the payload
  // right after the ids, then a scale area a 64th of their size. Example: 512 id bytes are 128
  // four-byte slots; with embedding size 4096 and precision 8 (one byte), rows = 524288 bytes from
  // payload offset 512 and 8192 scale bytes from offset 524800.
  if (!device_rows) {
    // One embedding row per id slot, and a scale row of a 64th of it.
    const uint32_t rows = static_cast<uint32_t>(ids / 4) * params.read<uint32_t>(kEmbeddingSize) *
                          (params.read<uint32_t>(kInputPrecision) / 8);
    if (const int status = write_payload(params.read<uint64_t>(kInputAddr), ids, rows);
        status != 0) {
      return status;
    }
    if (const int status =
            write_payload(params.read<uint64_t>(kInputScaleAddr), ids + rows, rows / 64);
        status != 0) {
      return status;
    }
  }
  // The ids are always written, last, to the model's input address.
  return write_payload(model_->get_ip_addr(), 0, ids);
}

// Unlike the LLM flow, the request carries the client's llm_option and the record's aux_output_en
// flag.
sysapi::hif_req_t LLMv2InferenceFlow::make_request(const model::model_context& params) {
  const auto& request = *get_request();
  return sysapi::hif_req_llm_infer(model::kModelTypeLlmV2, request.req_type,
                                   static_cast<uint32_t>(request.u.infer.active_tokens),
                                   static_cast<uint32_t>(request.u.infer.llm_option),
                                   params.read<uint32_t>(kAuxOutputEn));
}

// Chooses the output range per step, checks it against the model's area and reads it into answer,
// laid out as output, then the two optional auxiliary words, then statistics. The position
// register is read first because a token step's address depends on it. logits is 4 bytes times the
// vocabulary times a quarter of the output size: vocab 32000 and op size 8 give 256000 bytes.
int LLMv2InferenceFlow::read_output(const model::model_context& params,
                                    std::vector<uint8_t>& answer, uint32_t& word60) {
  uint32_t position = 0;
  if (const int status = device_->reg_read(params.read<uint64_t>(kL2mPosAddr), &position, nullptr);
      status != 0) {
    return status;
  }
  uint64_t address = model_->get_op_addr();
  uint64_t size = model_->get_op_size();
  uint64_t extra = 0;
  const uint64_t vocab = params.read<uint32_t>(kVocabSize);
  const uint64_t logits = 4 * vocab * static_cast<uint32_t>(size / 4);
  if (is_prompt()) {
    // A prompt answers with value 1 and reads logits from final_output_addr unless the model's
    // post step runs on the device, in which case the model's own output range stays.
    word60 = 1;
    if (!model_->is_target_prompt_post_mcp()) {
      address = params.read<uint64_t>(kFinalOutputAddr);
      size = logits;
    }
  } else {
    const uint32_t count = rsp_->u32(kRspTokenCount);
    word60 = count;
    // The firmware names the ring slot of the step's first id: R = (slot << 16) | count.
    address += 4 * uint64_t{static_cast<uint32_t>(position - count) >> 16};
    if (!model_->is_target_token_post_mcp()) {
      address = params.read<uint64_t>(kFinalOutputAddr);
      size = logits;
      // The auxiliary words are read only on this logits path, and only when the record enables
      // aux output.
      extra = params.read<uint32_t>(kAuxOutputEn) != 0 ? kAuxBytes : 0;
    }
  }
  // The sizes come from the model file: they must lie in the model's area before they size the
  // answer.
  if (!inside_booked_area(params, address, size)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": output [0x", std::hex,
                     address, " + 0x", size, ") lies outside the model's device area");
    return ZQ_MODEL_INVALID_PARAMS;
  }
  // Each auxiliary word takes kAuxBytes, read from scratch and the next 12 bytes; with extra 0 the
  // statistics follow the output directly.
  answer.assign(size + 2 * extra + kInferStatsBytes, 0);
  logger_->debug(get_instance_name(), ": op_address_ptr ", std::hex, address);
  const double start = now_ms();
  int status = read_device(address, answer.data(), size);
  if (status == 0 && extra != 0) {
    const uint64_t scratch = params.read<uint64_t>(kScratchAddr);
    status = read_device(scratch, answer.data() + size, kAuxBytes);
    if (status == 0) {
      status = read_device(scratch + kAuxBytes, answer.data() + size + kAuxBytes, kAuxBytes);
    }
  }
  if (status == 0) {
    finish_stats(answer, size + 2 * extra, start);
  }
  return status;
}

// Picks the answer from the flow's state and status: an already failed flow answers its own
// status, a flow no longer working answers kFlowAborted, a working flow with a non-zero status
// becomes failed, and an endpoint that left the step states answers ZQ_ENDPOINT_NOT_AVAILABLE.
// Only a working flow with status 0 on a usable device reads output.
int LLMv2InferenceFlow::finish() {
  logger_->debug(get_instance_name(), ": finish request=", get_request()->req_id);
  int status = get_status();
  const FlowState state = get_state();
  std::vector<uint8_t> bytes;
  uint32_t word60 = 0;
  if (state == FLOW_FAILURE) {
    // the failing step's status is answered
  } else if (state != FLOW_WORKING) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ":  Flow is already aborted.");
    status = kFlowAborted;
  } else if (status != 0) {
    // Checked before the device state: a wait that made the device thermally inactive answers
    // 568, as the LLM flow does, not the 233 of the state it left behind.
    set_state(FLOW_FAILURE);
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                     ": infer error, status:", status);
  } else if (!is_step_state(device_->get_device_state())) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": Device is in inactive state");
    status = ZQ_ENDPOINT_NOT_AVAILABLE;
  } else {
    report_latency();
    status = read_output(*params(), bytes, word60);
    if (status == 0) {
      set_state(FLOW_SUCCESS);
    } else {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": output read failed, status: ", status);
      set_state(FLOW_FAILURE);
    }
  }
  // Storing the chosen status keeps get_status equal to what the client is sent.
  set_status(status);
  answer(status, std::move(bytes), word60);
  return status;
}

}  // namespace vlt::zeu::proxy::flows
