// The inference functions of the zq_ interface against the fake service: request building by
// tensor kind and inference type, the checks that send nothing, completion (outputs, statistics,
// endpoint, LLM result, short payloads, errors), the three waits, in-flight counts, release, and
// lost connections.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/inference/completion.h"
#include "client_lib/inference/inference.h"
#include "client_lib/inference/inference_test_support.h"
#include "client_lib/oxa_internal_api.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/shm/shm_registry.h"
#include "client_lib/transporter/oxa_payload.h"
#include "client_lib/transporter/uv_transceiver.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/repeated_line.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib::inference {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The status the waits return when an inference gets no usable answer: the connection closed under
// it, its answer stalled past the bound, or its answer was longer than the caller's buffers.
constexpr int kNoResponse = 561;
// 60 s, passed as the caller's time-out where the answer, a refusal or a lost connection is
// expected to end the wait rather than the time-out.
constexpr int kLongTimeout = 60000;
// The waits of the design keep their full length; tests of the single wait's fixed time, which
// they expect to run out, shrink it to 200 ms.
constexpr double kQuickScale = 0.002;
// The single wait's fixed 100 s times kQuickScale: 100 000 ms × 0.002 = 200 ms.
constexpr milliseconds kScaledSingleWait{200};

// A script that answers every inference in full: the outputs of these sizes, then `stats`.
FakeService::Script answer_in_full(std::vector<uint32_t> outputs, StatsValues stats = {}) {
  // The seed is the low byte of the request id, so different requests get different output bytes
  // and a check can rebuild them with output_bytes(size, seed). The plain inference check expects
  // the second output's bytes from seed + 1.
  return [outputs = std::move(outputs), stats](const FakeRequest& request) {
    const auto seed = static_cast<uint8_t>(request.header.req_id);
    return FakeAction{{infer_reply(infer_payload(outputs, seed, stats))}, false};
  };
}

// Never answers, so the inference stays in flight until the code sends a frame itself with
// send_raw or drops the connection.
FakeService::Script silent() {
  return [](const FakeRequest&) { return FakeAction{}; };
}

// Joins the tensors' bytes in order, which is what a plain host inference's payload is expected to
// equal.
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> out;
  for (const auto& piece : pieces) {
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// Uses EXPECT rather than ASSERT because ASSERT_* returns from a void function and cannot be used
// in one returning a value. A failed call leaves the id at 0.
uint64_t request_id_of(zq_infer_request* request) {
  uint64_t id = 0;
  EXPECT_EQ(zq_infer_get_req_id(request, &id), ZQ_SUCCESS);
  return id;
}

// Fixture with a fake service, one session connected to it, one endpoint, and the models loaded
// through them.
class ZqInfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(session_.handle(), nullptr);
    // Mask 1 with count 1 names a single endpoint; the plain inference check then expects ep_id 1
    // in the header sent.
    endpoint_.ep_mask = 1;
    endpoint_.num_ep = 1;
  }

  // Models are freed here rather than in each case, so an ASSERT that ends a case early leaves
  // none behind.
  void TearDown() override {
    for (zq_model_t* model : models_) {
      zq_model_free_parameters(model);
    }
  }

  // Loads a vision model with the given input and output byte sizes and records it for TearDown. A
  // failed load is flagged but still returns null, so callers ASSERT on it.
  zq_model_t* vision(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs) {
    zq_model_t* model = load_vision_model(session_.handle(), &endpoint_, inputs, outputs);
    EXPECT_NE(model, nullptr);
    if (model != nullptr) {
      models_.push_back(model);
    }
    return model;
  }

  // Loads an LLM model of the given kind (2 or 3 in these cases) from the fixture's files and
  // records it for TearDown. The kind-2 model has two inputs, as the LLM case notes.
  zq_model_t* llm(int32_t kind) {
    zq_model_t* model = load_llm_model(session_.handle(), &endpoint_, llm_files_, kind);
    EXPECT_NE(model, nullptr);
    if (model != nullptr) {
      models_.push_back(model);
    }
    return model;
  }

  // Passes 0 for zq_infer_async's ignored int.
  int submit(zq_model_t* model, HostTensors& in, HostTensors& out, zq_infer_request** request) {
    return zq_infer_async(session_.handle(), &endpoint_, model, in.data(), out.data(), 0, request);
  }

  // On success the finished pointer must name the very request waited for.
  int wait(zq_infer_request* request, int timeout_ms = kLongTimeout) {
    zq_infer_request* finished = nullptr;
    const int rc =
        zq_infer_wait_for_completion(session_.handle(), &request, 0, timeout_ms, &finished);
    if (rc == ZQ_SUCCESS) {
      EXPECT_EQ(finished, request);
    }
    return rc;
  }

  // Starts at -1, so a call that fails to write the count also shows as a mismatch.
  int inflight() {
    int count = -1;
    EXPECT_EQ(zq_infer_get_inflight_count(session_.handle(), &count), ZQ_SUCCESS);
    return count;
  }

  // Sends one good inference and waits for it: every request sent before it has arrived.
  void flush(zq_model_t* model) {
    // Uses the model's first input and output sizes and overwrites whatever script the case
    // installed, so it is called only once the case's own answers are settled.
    HostTensors in({static_cast<uint64_t>(model->inputs[0].size)}, 1);
    HostTensors out({static_cast<uint64_t>(model->outputs[0].output_buffer_size)}, 0);
    service_.on_infer(answer_in_full({model->outputs[0].output_buffer_size}));
    zq_infer_request* request = nullptr;
    ASSERT_EQ(submit(model, in, out, &request), ZQ_SUCCESS);
    ASSERT_EQ(wait(request), ZQ_SUCCESS);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }

  // Declared before session_, so the service is built before the session connects to it and
  // destroyed after the session has gone.
  FakeService service_;
  ZqSession session_{service_};
  zq_endpoint endpoint_{};
  LlmFiles llm_files_;
  std::vector<zq_model_t*> models_;
};

// Each call runs while the array is built, in order. None may reach the service or write request,
// and zq_get_req_id must stay at -1.
TEST_F(ZqInfer, RequiredPointersComeFirstThenTheSession) {
  zq_model_t* model = vision({4}, {4});
  ASSERT_NE(model, nullptr);
  HostTensors in({4}, 0);
  HostTensors out({4}, 0);
  zq_infer_request* request = nullptr;
  zq_infer_options options{};
  zq_session* s = session_.handle();
  zq_endpoint* e = &endpoint_;
  // A copy of the model whose handle is null, refused with ZQ_INVALID_HOST_PTR like a null
  // pointer.
  zq_model_t no_handle = *model;
  no_handle.handle = nullptr;
  // A pointer the registry never handed out, so it gives ZQ_SESSION_INVALID_HANDLE rather than
  // ZQ_INVALID_HOST_PTR.
  auto* unknown = reinterpret_cast<zq_session*>(0x5150);
  const struct {
    const char* what;
    int status;
    int result;
  } cases[] = {
      {"session", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(nullptr, e, model, in.data(), out.data(), &request, &options)},
      {"endpoint", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(s, nullptr, model, in.data(), out.data(), &request, &options)},
      {"model", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(s, e, nullptr, in.data(), out.data(), &request, &options)},
      {"inputs", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(s, e, model, nullptr, out.data(), &request, &options)},
      {"outputs", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(s, e, model, in.data(), nullptr, &request, &options)},
      {"request", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(s, e, model, in.data(), out.data(), nullptr, &options)},
      {"handle", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(s, e, &no_handle, in.data(), out.data(), &request, &options)},
      {"options", ZQ_INVALID_HOST_PTR,
       zq_infer_async_with_options(s, e, model, in.data(), out.data(), &request, nullptr)},
      {"unknown session", ZQ_SESSION_INVALID_HANDLE,
       zq_infer_async_with_options(unknown, e, model, in.data(), out.data(), &request, &options)},
      {"async", ZQ_INVALID_HOST_PTR, zq_infer_async(s, e, model, in.data(), nullptr, 0, &request)},
      {"async, unknown session", ZQ_SESSION_INVALID_HANDLE,
       zq_infer_async(unknown, e, model, in.data(), out.data(), 0, &request)},
      {"sync", ZQ_INVALID_HOST_PTR,
       zq_infer_sync(s, e, model, in.data(), out.data(), 10, 0, nullptr)},
      {"sync, unknown session", ZQ_SESSION_INVALID_HANDLE,
       zq_infer_sync(unknown, e, model, in.data(), out.data(), 10, 0, &request)},
      {"wait", ZQ_INVALID_HOST_PTR, zq_infer_wait_for_completion(nullptr, nullptr, 0, 1, nullptr)},
      {"wait, unknown session", ZQ_SESSION_INVALID_HANDLE,
       zq_infer_wait_for_completion(unknown, nullptr, 0, 1, nullptr)},
      {"wait all", ZQ_INVALID_HOST_PTR,
       zq_infer_wait_for_all_completion(s, &request, 1, 1, nullptr, nullptr)},
      {"in-flight count", ZQ_INVALID_HOST_PTR, zq_infer_get_inflight_count(s, nullptr)},
      {"in-flight count, unknown session", ZQ_SESSION_INVALID_HANDLE,
       zq_infer_get_inflight_count(unknown, &options.infer_type)},
      {"request id", ZQ_INVALID_HOST_PTR, zq_infer_get_req_id(nullptr, nullptr)},
      {"free", ZQ_INVALID_HOST_PTR, zq_infer_free(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.status);
  }
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(zq_get_req_id(), -1);
  // Every refusal happened before sending: the fake service recorded no inference request.
  EXPECT_TRUE(service_.inference_requests().empty());
}

// Two inputs of 16 and 8 bytes, so the payload is their 24 bytes joined. total_cycles 6000 with
// sbp_clk 1200 are expected to read as a latency of 5.0.
TEST_F(ZqInfer, PlainInferenceSendsTheInputsAndReadsOutputsAndStatistics) {
  zq_model_t* model = vision({16, 8}, {12, 4});
  ASSERT_NE(model, nullptr);
  StatsValues stats;
  stats.total_cycles = 6000;
  stats.sbp_clk = 1200;
  service_.on_infer(answer_in_full({12, 4}, stats));
  HostTensors in({16, 8}, 30);
  HostTensors out({12, 4}, 0);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(submit(model, in, out, &request), ZQ_SUCCESS);
  ASSERT_NE(request, nullptr);
  // State 0 right after submission; 2 once a wait has taken a good answer. Later cases see 4 for a
  // failed one.
  EXPECT_EQ(request->state, 0);
  EXPECT_EQ(request->session, session_.handle());
  EXPECT_EQ(request->model, model);
  EXPECT_EQ(request->inputs, in.data());
  ASSERT_EQ(wait(request), ZQ_SUCCESS);

  EXPECT_EQ(request->state, 2);
  ASSERT_NE(request->stats, nullptr);
  EXPECT_EQ(request->stats->hw_total_cycles, 6000u);
  EXPECT_FLOAT_EQ(request->stats->latency, 5.0F);
  EXPECT_EQ(request->llm_result, nullptr);
  EXPECT_EQ(request->endpoint, &endpoint_);  // the cache is empty: the caller's stays

  const auto sent = service_.inference_requests();
  ASSERT_EQ(sent.size(), 1u);
  const protocol::proxy_req& header = sent[0].header;
  EXPECT_EQ(header.req_type, protocol::PROXY_REQ_INFER);
  // The header carries the same id the API reports for the request.
  EXPECT_EQ(header.req_id, request_id_of(request));
  EXPECT_EQ(uint64_t{header.payload_size}, 24u);
  EXPECT_EQ(header.u.infer.ep_id, 1u);
  EXPECT_EQ(header.u.infer.model_id, model->handle->model_id);
  EXPECT_EQ(sent[0].payload, concat(in.memory));
  const auto seed = static_cast<uint8_t>(header.req_id);
  // The first output is filled from seed and the second from seed + 1, as answer_in_full builds
  // them.
  EXPECT_EQ(out.memory[0], output_bytes(12, seed));
  EXPECT_EQ(out.memory[1], output_bytes(4, static_cast<uint8_t>(seed + 1)));
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
}

// Against a model with one 32-byte input and one 16-byte output, larger buffers are accepted and
// clipped to the model's sizes. Smaller ones are refused with ZQ_MODEL_INVALID_PARAMS before
// sending. A 42-byte input sends only its first 32 bytes; a 26-byte output keeps bytes 16 to 25 as
// they were.
TEST_F(ZqInfer, PlainInferenceSizesAgainstTheModel) {
  zq_model_t* model = vision({32}, {16});
  ASSERT_NE(model, nullptr);
  service_.on_infer(answer_in_full({16}));
  // The lines as the library writes them, arguments one blank apart.
  const struct {
    const char* what;
    uint64_t input;
    uint64_t output;
    int status;
    const char* line;
  } cases[] = {
      {"exact", 32, 16, ZQ_SUCCESS, "making PROXY_REQ_INFER request\n"},
      {"input 10 bytes larger: the model's size goes", 42, 16, ZQ_SUCCESS,
       "] input blob size larger than expected by model; expected=  32  sent=  42  using model "
       "size\n"},
      {"output 10 bytes larger: the model's size comes back", 32, 26, ZQ_SUCCESS,
       "] output blob size larger than expected by model; expected=  16  sent=  26 ; using model "
       "size\n"},
      {"input 10 bytes smaller", 22, 16, ZQ_MODEL_INVALID_PARAMS,
       "] mismatch in expected value of input size; expected=  32  sent=  22\n"},
      {"output 10 bytes smaller", 32, 6, ZQ_MODEL_INVALID_PARAMS,
       "] mismatch in expected value of output size; expected=  16  sent=  6\n"},
  };
  // Debug level, so the exact case's "making PROXY_REQ_INFER request" line is written.
  const fakes::ScopedLogLevel debug(client_lib::api_logger(), logger::kDebug);
  // Counts the cases that reached the service, so the recorded list can be checked to grow by one
  // per accepted case only.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostTensors in({c.input}, 5);
    // The output starts as output_bytes(size, 0xEE); after the wait it is compared with that
    // pattern from byte 16 on.
    HostTensors out({c.output}, 0xEE);
    zq_infer_request* request = nullptr;
    fakes::StderrCapture log;
    ASSERT_EQ(submit(model, in, out, &request), c.status);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    if (c.status != ZQ_SUCCESS) {
      EXPECT_EQ(request, nullptr);
      continue;
    }
    ++sent;
    ASSERT_EQ(wait(request), ZQ_SUCCESS);
    const auto requests = service_.inference_requests();
    ASSERT_EQ(requests.size(), sent);
    EXPECT_EQ(requests.back().payload,
              std::vector<uint8_t>(in.memory[0].begin(), in.memory[0].begin() + 32));
    // Bytes past the model's output size stay as they were.
    EXPECT_TRUE(std::equal(out.memory[0].begin() + 16, out.memory[0].end(),
                           output_bytes(static_cast<uint32_t>(c.output), 0xEE).begin() + 16));
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
}

// Every case must be refused before anything is sent. The flush at the end then shows the service
// saw exactly one request, the flush's own.
TEST_F(ZqInfer, RefusalsSendNothing) {
  zq_model_t* model = vision({8}, {8});
  zq_model_t* llm_model = llm(2);
  ASSERT_TRUE(model && llm_model);
  // A model whose handle carries an id, 999, that no model of the session has, giving
  // ZQ_MODEL_INVALID_HANDLE.
  zq_model_t unknown_model = *model;
  zq_model_handle_t unknown_handle = *model->handle;
  unknown_handle.model_id = 999;
  unknown_model.handle = &unknown_handle;
  zq_shm_desc unregistered{};
  // 2^32, one more than the largest 32-bit value, so an LLM tensor of this size is refused with
  // ZQ_INVALID_VALUE.
  const uint64_t kHuge = uint64_t{1} << 32;
  const struct {
    const char* what;
    zq_model_t* model;
    int32_t in_kind;
    int32_t out_kind;
    bool null_base;
    uint64_t size;
    int32_t infer_type;
    int status;
  } cases[] = {
      {"mixed kinds", model, 0, 1, false, 8, 0, ZQ_OPERATION_NOT_SUPPORTED},
      {"kind-2 text that names no descriptor", model, 2, 2, false, 8, 0, ZQ_INVALID_VALUE},
      {"kind outside 0-2", model, 3, 3, false, 8, 0, ZQ_INVALID_VALUE},
      {"negative kind", model, -1, -1, false, 8, 0, ZQ_INVALID_VALUE},
      {"no model of that id", &unknown_model, 0, 0, false, 8, 0, ZQ_MODEL_INVALID_HANDLE},
      {"LLM prompt on a vision model", model, 0, 0, false, 8, 2, ZQ_MODEL_INVALID_PARAMS},
      {"LLM token generation on a vision model", model, 0, 0, false, 8, 4, ZQ_MODEL_INVALID_PARAMS},
      {"plain inference on an LLM model", llm_model, 0, 0, false, 8, 0, ZQ_MODEL_INVALID_PARAMS},
      {"host tensor without memory", model, 0, 0, true, 8, 0, ZQ_INVALID_HOST_PTR},
      {"LLM tensor size beyond 32 bits", llm_model, 0, 0, false, kHuge, 2, ZQ_INVALID_VALUE},
      {"null shared-memory descriptor", model, 1, 1, true, 8, 0, ZQ_INFER_INVALID_SHM_BUFFERS},
      {"unregistered shared-memory descriptor", model, 1, 1, false, 8, 0,
       ZQ_INFER_INVALID_SHM_BUFFERS},
  };
  // Host memory shared by every case. Kind-1 buffers point at the unregistered descriptor instead,
  // and null_base clears the base of every buffer.
  uint8_t memory[8] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two inputs and two outputs whatever the model, all of the case's kind and size.
    std::vector<zq_tensor_buffer> in(2, zq_tensor_buffer{});
    std::vector<zq_tensor_buffer> out(2, zq_tensor_buffer{});
    for (auto& b : in) {
      b = {c.null_base ? nullptr : (c.in_kind == 1 ? static_cast<void*>(&unregistered) : memory), 0,
           c.size, c.in_kind};
    }
    for (auto& b : out) {
      b = {c.null_base ? nullptr : (c.out_kind == 1 ? static_cast<void*>(&unregistered) : memory),
           0, c.size, c.out_kind};
    }
    zq_infer_options options{};
    options.infer_type = c.infer_type;
    // A non-null starting value; what the refusal does to it is not checked.
    zq_infer_request* request = reinterpret_cast<zq_infer_request*>(0x1);
    EXPECT_EQ(zq_infer_async_with_options(session_.handle(), &endpoint_, c.model, in.data(),
                                          out.data(), &request, &options),
              c.status);
  }
  // Refused submissions leave nothing in flight.
  EXPECT_EQ(inflight(), 0);
  flush(model);
  EXPECT_EQ(service_.inference_requests().size(), 1u);
}

// Model kind 2 or 3 with infer_type 2, 3 or 4 picks among the LLM request types. Kind 2 treats
// type 3 as plain prompt processing, and both token-generation cases carry phase 2.
TEST_F(ZqInfer, LlmRequestsFollowTheModelKindAndTheInferType) {
  zq_model_t* kind2 = llm(2);
  zq_model_t* kind3 = llm(3);
  ASSERT_TRUE(kind2 && kind3);
  const struct {
    zq_model_t* model;
    int32_t infer_type;
    uint16_t type;
    uint32_t phase;
    const char* making;  // the debug lines that announce the request
  } cases[] = {
      {kind2, 2, protocol::PROXY_REQ_LLM_PROMPT_PROCESSING, 0,
       "making PROXY_REQ_LLM_PROMPT_PROCESSING request\n"},
      {kind2, 3, protocol::PROXY_REQ_LLM_PROMPT_PROCESSING, 0,
       "making PROXY_REQ_LLM_PROMPT_PROCESSING request\n"},
      {kind2, 4, protocol::PROXY_REQ_LLM_TOKEN_GEN, 2, "making PROXY_REQ_LLM_TOKEN_GEN request\n"},
      {kind3, 2, protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 0,
       "making PROXY_REQ_LLM_V2_PROMPT_PROCESSING request\n"},
      {kind3, 3, protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING, 0,
       "making PROXY_REQ_LLM_V2_PROMPT_PROCESSING request\n"},  // then the follow-up's line
      {kind3, 4, protocol::PROXY_REQ_LLM_V2_TOKEN_GEN, 2,
       "making PROXY_REQ_LLM_V2_TOKEN_GEN request\n"},
  };
  const fakes::ScopedLogLevel debug(client_lib::api_logger(), logger::kDebug);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "model kind " << c.model->kind << " infer_type " << c.infer_type);
    fakes::StderrCapture log;
    // The third argument, 0xABC, is the result that kind-3 models are expected to report through
    // request->llm_result.
    service_.on_infer([](const FakeRequest&) {
      return FakeAction{{infer_reply(infer_payload({64}, 9), 0, 0xABC)}, false};
    });
    // The caller's sizes travel: one input of 12 bytes (two for the dynamic kind-2 model).
    std::vector<uint64_t> in_sizes(static_cast<std::size_t>(c.model->num_inputs), 12);
    HostTensors in(in_sizes, 3);
    HostTensors out({64}, 0);
    zq_infer_options options{};
    options.infer_type = c.infer_type;
    // active_tokens and option_value are expected in the header unchanged, the negative option
    // included.
    options.active_tokens = 77;
    options.option_value = -5;
    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_sync_with_options(session_.handle(), &endpoint_, c.model, in.data(),
                                         out.data(), kLongTimeout, &request, &options),
              ZQ_SUCCESS);
    const auto header = service_.inference_requests().back().header;
    EXPECT_EQ(header.req_type, c.type);
    EXPECT_EQ(uint64_t{header.payload_size}, 12u * in_sizes.size());
    EXPECT_EQ(header.u.infer.llm_phase, c.phase);
    EXPECT_EQ(header.u.infer.active_tokens, 77u);
    EXPECT_EQ(header.u.infer.llm_option, -5);
    EXPECT_EQ(header.u.infer.model_id, c.model->handle->model_id);
    const std::string text = log.text();
    EXPECT_NE(text.find(c.making), std::string::npos) << text;
    // The follow-up case writes the v2 prompt-processing line first and its own line after it,
    // hence the search from that position.
    if (c.type == protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING) {
      EXPECT_NE(text.find("making PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING request\n",
                          text.find(c.making)),
                std::string::npos);
    }
    EXPECT_EQ(out.memory[0], output_bytes(64, 9));
    if (c.model->kind == 3) {
      ASSERT_NE(request->llm_result, nullptr);
      EXPECT_EQ(*request->llm_result, 0xABC);
    } else {
      EXPECT_EQ(request->llm_result, nullptr);
    }
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
}

// Bit 15 picks token generation and the low 15 bits give the active tokens. 0x8005 gives token
// generation with 5, 0x0005 prompt processing with 5, and 0xFFFF token generation with 0x7FFF.
// 0x10000 has its only set bit above both masks, so it gives prompt processing with 0.
TEST_F(ZqInfer, FlagWordsBuildTheInferTypeAndActiveTokens) {
  zq_model_t* model = llm(3);
  ASSERT_NE(model, nullptr);
  service_.on_infer(answer_in_full({8}));
  const struct {
    uint32_t flags;
    uint16_t type;
    uint64_t active_tokens;
  } cases[] = {
      {0x8005, protocol::PROXY_REQ_LLM_V2_TOKEN_GEN, 5},
      {0x0005, protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 5},
      {0xFFFF, protocol::PROXY_REQ_LLM_V2_TOKEN_GEN, 0x7FFF},
      {0x10000, protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags);
    HostTensors in({4}, 1);
    HostTensors out({8}, 0);
    zq_infer_request* request = nullptr;
    // Each flag word goes through the synchronous entry point first, then the asynchronous one
    // with a separate wait.
    ASSERT_EQ(zq_infer_sync_with_flags(session_.handle(), &endpoint_, model, in.data(), out.data(),
                                       kLongTimeout, 1, &request, c.flags),
              ZQ_SUCCESS);
    const auto header = service_.inference_requests().back().header;
    EXPECT_EQ(header.req_type, c.type);
    EXPECT_EQ(header.u.infer.active_tokens, c.active_tokens);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    // The pointer just freed is reused as the out-parameter, and the asynchronous call writes it
    // again.
    ASSERT_EQ(zq_infer_async_with_flags(session_.handle(), &endpoint_, model, in.data(), out.data(),
                                        1, &request, c.flags),
              ZQ_SUCCESS);
    ASSERT_EQ(wait(request), ZQ_SUCCESS);
    EXPECT_EQ(service_.inference_requests().back().header.req_type, c.type);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
}

// A plain answer must be exactly the outputs plus the 152-byte statistics block: 40 + 24 + 152 =
// 216 bytes here. An LLM answer may carry fewer output bytes but needs the whole block. A nonzero
// status passes through as the wait's result.
TEST_F(ZqInfer, ResponsePayloadMustBeWhatTheRequestRegistered) {
  zq_model_t* vision_model = vision({8}, {40, 24});
  zq_model_t* llm_model = llm(3);
  ASSERT_TRUE(vision_model && llm_model);
  StatsValues stats;
  stats.total_cycles = 777;
  const auto full = infer_payload({40, 24}, 1, stats);
  const auto full_llm = infer_payload({64}, 1, stats);  // the LLM model has one output
  const auto block = stats_block(stats);
  // Returns a copy of a with b appended.
  const auto concat2 = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* what;
    bool llm;
    std::vector<uint8_t> payload;
    int32_t status;
    int result;
  } cases[] = {
      {"plain, in full", false, full, 0, ZQ_SUCCESS},
      {"plain, no payload", false, {}, 0, ZQ_ENDPOINT_INVALID_PARAMS},
      {"plain, outputs without statistics", false,
       std::vector<uint8_t>(full.begin(), full.end() - 152), 0, ZQ_ENDPOINT_INVALID_PARAMS},
      {"plain, one byte short", false, std::vector<uint8_t>(full.begin(), full.end() - 1), 0,
       ZQ_ENDPOINT_INVALID_PARAMS},
      {"plain, statistics alone", false, block, 0, ZQ_ENDPOINT_INVALID_PARAMS},
      {"plain, an error status", false, {}, 523, 523},
      // Longer than the caller's buffers: dropped, this request fails, the session goes on (the
      // cases after these run on it).
      {"plain, one byte long", false, concat2(full, {0}), 0, 561},
      {"LLM, an answer longer than the output buffer", true,
       concat2(output_bytes(64 + 16, 1), block), 0, 561},
      {"LLM, in full", true, full_llm, 0, ZQ_SUCCESS},
      {"LLM, outputs the device did not send", true, concat2(output_bytes(16, 1), block), 0,
       ZQ_SUCCESS},
      {"LLM, statistics alone", true, block, 0, ZQ_SUCCESS},
      {"LLM, shorter than the statistics", true,
       std::vector<uint8_t>(block.begin(), block.end() - 1), 0, ZQ_ENDPOINT_INVALID_PARAMS},
      {"LLM, no payload", true, {}, 0, ZQ_ENDPOINT_INVALID_PARAMS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.on_infer([&c](const FakeRequest&) {
      return FakeAction{{infer_reply(c.payload, c.status)}, false};
    });
    HostTensors in({8}, 1);
    // The LLM model has one 64-byte output; the vision model has two, of 40 and 24 bytes.
    HostTensors out(c.llm ? std::vector<uint64_t>{64} : std::vector<uint64_t>{40, 24}, 0);
    zq_infer_request* request = nullptr;
    if (c.llm) {
      zq_infer_options options{};
      // infer_type 4, token generation.
      options.infer_type = 4;
      ASSERT_EQ(zq_infer_async_with_options(session_.handle(), &endpoint_, llm_model, in.data(),
                                            out.data(), &request, &options),
                ZQ_SUCCESS);
    } else {
      ASSERT_EQ(submit(vision_model, in, out, &request), ZQ_SUCCESS);
    }
    // Starts at 1, so the read before the wait visibly writes 0.
    uint64_t size = 1;
    EXPECT_EQ(oxa_infer_get_response_size(request, &size), ZQ_SUCCESS);
    EXPECT_EQ(size, 0u) << "before a wait took the answer";
    EXPECT_EQ(wait(request), c.result);
    // What came is what the record tells, also of an answer shorter than the buffers.
    EXPECT_EQ(oxa_infer_get_response_size(request, &size), ZQ_SUCCESS);
    // For every kept answer, short, failed or full, the size is the payload's length; for an
    // answer refused as too long (561) it stays 0.
    EXPECT_EQ(size, c.result == 561 ? 0u : c.payload.size());
    EXPECT_EQ(oxa_infer_get_response_size(request, nullptr), ZQ_INVALID_HOST_PTR);
    if (c.result == ZQ_SUCCESS) {
      EXPECT_EQ(request->state, 2);
      ASSERT_NE(request->stats, nullptr);
      EXPECT_EQ(request->stats->hw_total_cycles, 777u);  // the last 152 bytes that arrived
    } else {
      EXPECT_EQ(request->state, 4);
      EXPECT_EQ(request->stats, nullptr);
    }
    // A later wait returns the status kept from the completion.
    EXPECT_EQ(wait(request), c.result);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
}

// A caller retrying on a lost chip: every call is refused. The lines of a refused call are
// written once a period (the first of a kind as it is, a later one with the count of those not
// written), not once a call.
TEST_F(ZqInfer, RefusedCallsWriteTheirLinesOnceAPeriodNotOnceACall) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  service_.on_infer(
      [](const FakeRequest&) { return FakeAction{{infer_reply({}, ZQ_ENDPOINT_NOT_FOUND)}, false}; });
  HostTensors in({8}, 1);
  HostTensors out({8}, 0);
  const struct {
    const char* what;
    bool with_options;
    const char* failed_wait;  // the call's own line, after the session's refusal
  } cases[] = {
      {"zq_infer_sync", false, "[ClientApi] wait on infer req failed"},
      {"zq_infer_sync_with_options", true,
       "[ClientApi] zq_infer_sync_with_flags failed, wait on infer req failed"},
  };
  // 500 calls in a run much shorter than 500 periods, so one line per call would overshoot the 1 +
  // periods limit.
  constexpr int kCalls = 500;
  // A written line: a fixed prefix, a bracketed 12-digit field, the message captured as group 1,
  // and optionally the suffix counting lines not written.
  const std::regex written(R"(E:DODUDU\[[0-9]{12}\] (.*?)( \[[0-9]+ more like it not written\])?)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The session's own refusal line and the call's line. Each must appear at least once, and at
    // most once at the start plus once per period.
    const std::string kinds[] = {"[Session] infer error from proxy", c.failed_wait};
    fakes::StderrCapture log;
    const auto refused_call = [&] {
      zq_infer_request* request = nullptr;
      zq_infer_options plain{};
      const int rc = c.with_options
                         ? zq_infer_sync_with_options(session_.handle(), &endpoint_, model,
                                                      in.data(), out.data(), kLongTimeout, &request,
                                                      &plain)
                         : zq_infer_sync(session_.handle(), &endpoint_, model, in.data(),
                                         out.data(), kLongTimeout, 0, &request);
      EXPECT_EQ(rc, ZQ_ENDPOINT_NOT_FOUND);
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    };
    // Counts the lines of each kind; any other line fails the test.
    const auto count_lines = [&](std::array<int, 2>& counts) {
      counts = {0, 0};
      std::istringstream lines(log.text());
      for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        const auto kind = std::regex_match(line, match, written)
                              ? std::find(std::begin(kinds), std::end(kinds), match[1].str())
                              : std::end(kinds);
        if (kind == std::end(kinds)) {
          ADD_FAILURE() << "unexpected line: " << line;
          return;
        }
        ++counts[kind - std::begin(kinds)];
      }
    };
    const auto start = steady_clock::now();
    std::array<int, 2> counts{};
    // A case before may have written these kinds less than a period ago: refused calls go on
    // until one of each has been written.
    do {
      refused_call();
      count_lines(counts);
    } while ((counts[0] == 0 || counts[1] == 0) && !HasFailure() &&
             steady_clock::now() - start < kTestWait);
    for (int i = 0; i < kCalls; ++i) {
      refused_call();
    }
    // Whole periods the calls spanned, by integer division of durations. Calls lasting 2.5 periods
    // give 2, allowing up to 3 lines of each kind.
    const auto periods = (steady_clock::now() - start) / logger::RepeatedLine::kPeriod;
    count_lines(counts);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(kinds[i]);
      EXPECT_GE(counts[i], 1);
      EXPECT_LE(counts[i], 1 + periods);
    }
  }
}

// The silent service leaves the request pending. Under the 0.002 scale the given-request wait runs
// its fixed 200 ms both for a 1 ms time-out and for 60 000 000 ms, then reports
// ZQ_REQUEST_TIMEDOUT.
TEST_F(ZqInfer, SingleWaitLastsItsFixedTimeWhateverTheCallersTimeout) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  service_.on_infer(silent());
  HostTensors in({8}, 1);
  HostTensors out({8}, 0);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(submit(model, in, out, &request), ZQ_SUCCESS);
  concurrent::ScopedWaitScale quick(kQuickScale);
  // kLongTimeout × 1000 is 60 000 000, which still fits an int.
  for (const int timeout_ms : {1, kLongTimeout * 1000}) {
    SCOPED_TRACE(timeout_ms);
    const auto start = steady_clock::now();
    zq_infer_request* finished = reinterpret_cast<zq_infer_request*>(0x9);
    EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), &request, 0, timeout_ms, &finished),
              ZQ_REQUEST_TIMEDOUT);
    const auto waited = steady_clock::now() - start;
    // Between 180 ms and 2 s, nine tenths to ten times the scaled wait.
    EXPECT_GE(waited, kScaledSingleWait * 9 / 10);
    EXPECT_LT(waited, kScaledSingleWait * 10);
    EXPECT_EQ(finished, reinterpret_cast<zq_infer_request*>(0x9));  // not written
    EXPECT_EQ(request->state, 0);
  }
  // The inference stays waitable: a late response completes it.
  ASSERT_TRUE(service_.wait_for_requests_of(protocol::PROXY_REQ_INFER, 1));
  // Replays the header the service recorded, with a reply frame, the way a late response arrives.
  const auto sent = service_.inference_requests().front();
  service_.server().send_raw(
      FakeProxyServer::frame(sent.header, infer_reply(infer_payload({8}, 4))));
  EXPECT_EQ(wait(request), ZQ_SUCCESS);
  EXPECT_EQ(out.memory[0], output_bytes(8, 4));
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
}

// A finished request waited for again with a 0 ms time-out returns at once. Its statistics pointer
// stays the same, which shows nothing was filled again.
TEST_F(ZqInfer, SecondWaitReturnsAtOnceWithoutFillingAgain) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  service_.on_infer(answer_in_full({8}));
  HostTensors in({8}, 1);
  HostTensors out({8}, 0);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(submit(model, in, out, &request), ZQ_SUCCESS);
  ASSERT_EQ(wait(request), ZQ_SUCCESS);
  const zq_infer_stats* stats = request->stats;
  ASSERT_NE(stats, nullptr);
  const auto start = steady_clock::now();
  EXPECT_EQ(wait(request, 0), ZQ_SUCCESS);
  EXPECT_LT(steady_clock::now() - start, kScaledSingleWait);
  EXPECT_EQ(request->stats, stats);
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
}

TEST_F(ZqInfer, WaitsRefuseRequestsThatAreNotInFlightHere) {
  // Each case checks its own line, whatever the cases before it wrote.
  const logger::ScopedEveryLineAdmitted every_line;
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  service_.on_infer(answer_in_full({8}));
  // A second session on the same service, used to wait for an inference of the first.
  ZqSession other(service_);
  ASSERT_NE(other.handle(), nullptr);
  HostTensors in({8}, 1);
  HostTensors out({8}, 0);
  zq_infer_request* mine = nullptr;
  zq_infer_request* released = nullptr;
  // mine stays pending until the end; released completes and is freed, so it serves as the freed
  // pointer below.
  ASSERT_EQ(submit(model, in, out, &mine), ZQ_SUCCESS);
  ASSERT_EQ(submit(model, in, out, &released), ZQ_SUCCESS);
  ASSERT_EQ(wait(released), ZQ_SUCCESS);
  ASSERT_EQ(zq_infer_free(released), ZQ_SUCCESS);
  zq_infer_request stranger{};
  zq_infer_request* null_request = nullptr;
  zq_infer_request* stranger_ptr = &stranger;
  // A pointer without a live inference of the library has no request record behind it.
  const struct {
    const char* what;
    zq_infer_request** given;
    const char* line;
  } refused[] = {
      {"null", &null_request, "] invalid infer obj passed\n"},
      {"never handed out", &stranger_ptr, "] invalid handle\n"},
      {"released", &released, "] invalid handle\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    fakes::StderrCapture log;
    // finished starts as a live request, so the refusal visibly writes null.
    zq_infer_request* finished = mine;
    EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), c.given, 0, 1, &finished),
              ZQ_INFER_REQUEST_INVALID_HANDLE);
    EXPECT_EQ(finished, nullptr);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
  fakes::StderrCapture log;
  // An inference of this session waited for through another one.
  zq_infer_request* finished = nullptr;
  EXPECT_EQ(zq_infer_wait_for_completion(other.handle(), &mine, 0, 1, &finished),
            ZQ_INFER_REQUEST_INVALID_HANDLE);
  EXPECT_NE(log.text().find("] invalid infer obj passed\n"), std::string::npos);
  int count = 0;
  zq_infer_request* list[1] = {mine};
  zq_infer_request* done[1] = {};
  EXPECT_EQ(zq_infer_wait_for_all_completion(other.handle(), list, 1, 1, done, &count),
            ZQ_INFER_REQUEST_INVALID_HANDLE);
  EXPECT_NE(log.text().find("] invalid infer sent..\n"), std::string::npos);
  list[0] = &stranger;
  EXPECT_EQ(zq_infer_wait_for_all_completion(session_.handle(), list, 1, 1, done, &count),
            ZQ_INFER_REQUEST_INVALID_HANDLE);
  EXPECT_NE(log.text().find("] invalid req handle\n"), std::string::npos) << log.text();
  // A freed inference is not read again; a double free is refused.
  EXPECT_EQ(zq_infer_free(released), ZQ_SESSION_INVALID_HANDLE);
  uint64_t id = 0;
  // The freed pointer has no record, so its id is refused too.
  EXPECT_EQ(zq_infer_get_req_id(released, &id), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(wait(mine), ZQ_SUCCESS);
  EXPECT_EQ(zq_infer_free(mine), ZQ_SUCCESS);
}

TEST_F(ZqInfer, NextFinishedWait) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  // A non-null starting value; the time-out below is expected to write null over it.
  zq_infer_request* finished = reinterpret_cast<zq_infer_request*>(0x9);
  // Nothing in flight.
  EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), nullptr, 0, 10, &finished),
            ZQ_INFER_REQUEST_INVALID_HANDLE);

  // Nothing finishes within the caller's time-out.
  service_.on_infer(silent());
  HostTensors in({8}, 1);
  HostTensors out_a({8}, 0);
  HostTensors out_b({8}, 0);
  zq_infer_request* a = nullptr;
  zq_infer_request* b = nullptr;
  ASSERT_EQ(submit(model, in, out_a, &a), ZQ_SUCCESS);
  ASSERT_EQ(submit(model, in, out_b, &b), ZQ_SUCCESS);
  // Unlike the given-request wait, the next-finished wait ends at the caller's 30 ms.
  const auto start = steady_clock::now();
  EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), nullptr, 0, 30, &finished),
            ZQ_REQUEST_TIMEDOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(finished, nullptr);

  // Responses in the other order: the one that came is returned.
  ASSERT_TRUE(service_.wait_for_requests_of(protocol::PROXY_REQ_INFER, 2));
  const auto sent = service_.inference_requests();
  const uint64_t b_id = request_id_of(b);
  // The two requests may reach the service in either order, so the recorded headers are matched by
  // id.
  const auto& b_request = sent[0].header.req_id == b_id ? sent[0] : sent[1];
  const auto& a_request = sent[0].header.req_id == b_id ? sent[1] : sent[0];
  service_.server().send_raw(
      FakeProxyServer::frame(b_request.header, infer_reply(infer_payload({8}, 2), 0)));
  EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), nullptr, 0, kLongTimeout, &finished),
            ZQ_SUCCESS);
  EXPECT_EQ(finished, b);
  EXPECT_EQ(out_b.memory[0], output_bytes(8, 2));
  // Finished and not released: returned again at once, before anything pending.
  finished = nullptr;
  EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), nullptr, 0, 0, &finished), ZQ_SUCCESS);
  EXPECT_EQ(finished, b);
  ASSERT_EQ(zq_infer_free(b), ZQ_SUCCESS);

  // A failed completion: its status, now and on every later wait.
  service_.server().send_raw(FakeProxyServer::frame(a_request.header, infer_reply({}, 523)));
  EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), nullptr, 0, kLongTimeout, &finished),
            523);
  EXPECT_EQ(finished, a);
  EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), nullptr, 0, 0, &finished), 523);
  EXPECT_EQ(wait(a), 523);
  EXPECT_EQ(a->state, 4);
  ASSERT_EQ(zq_infer_free(a), ZQ_SUCCESS);
}

TEST_F(ZqInfer, ListWait) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  HostTensors in({8}, 1);
  std::vector<HostTensors> outs;
  for (int i = 0; i < 3; ++i) {
    outs.emplace_back(std::vector<uint64_t>{8}, 0);
  }
  service_.on_infer(silent());
  // Three silent requests, each with its own output buffer, answered by the code itself at chosen
  // times.
  zq_infer_request* requests[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(submit(model, in, outs[i], &requests[i]), ZQ_SUCCESS);
  }
  ASSERT_TRUE(service_.wait_for_requests_of(protocol::PROXY_REQ_INFER, 3));
  const auto sent = service_.inference_requests();
  // Finds the header recorded for request i, builds a reply, sleeps for delay and sends it. A
  // success reply carries outputs seeded with i; an error status gets an empty payload.
  const auto answer = [&](int i, int32_t status, milliseconds delay) {
    const uint64_t id = request_id_of(requests[i]);
    for (const auto& s : sent) {
      if (s.header.req_id == id) {
        auto frame = FakeProxyServer::frame(
            s.header, infer_reply(status == 0 ? infer_payload({8}, static_cast<uint8_t>(i))
                                              : std::vector<uint8_t>{},
                                  status));
        std::this_thread::sleep_for(delay);
        service_.server().send_raw(frame);
      }
    }
  };
  zq_infer_request* finished[3] = {};
  int count = -1;
  // A time-out of 0 with nothing finished.
  EXPECT_EQ(zq_infer_wait_for_all_completion(session_.handle(), requests, 3, 0, finished, &count),
            ZQ_REQUEST_TIMEDOUT);
  EXPECT_EQ(count, 0);
  // The first finished before the call; the others finish during it, one with an error.
  answer(0, 0, milliseconds(0));
  ASSERT_EQ(wait(requests[0]), ZQ_SUCCESS);
  auto late = std::async(std::launch::async, [&] {
    answer(2, 523, milliseconds(20));
    answer(1, 0, milliseconds(20));
  });
  EXPECT_EQ(zq_infer_wait_for_all_completion(session_.handle(), requests, 3, kLongTimeout, finished,
                                             &count),
            ZQ_SUCCESS);
  late.get();
  ASSERT_EQ(count, 3);
  EXPECT_EQ(finished[0], requests[0]);
  // Each of the three requests appears once in finished; past the first entry the order is not
  // checked.
  std::vector<zq_infer_request*> seen(finished, finished + 3);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(requests[1]->state, 2);
  EXPECT_EQ(requests[2]->state, 4);  // its status stays with the request
  // The error is kept on the request, so a later given-request wait still returns 523.
  EXPECT_EQ(wait(requests[2]), 523);
  // All finished before the call: 0 even with a time-out of 0.
  EXPECT_EQ(zq_infer_wait_for_all_completion(session_.handle(), requests, 3, 0, finished, &count),
            ZQ_SUCCESS);
  EXPECT_EQ(count, 3);
  // A null element.
  zq_infer_request* with_null[2] = {requests[0], nullptr};
  EXPECT_EQ(zq_infer_wait_for_all_completion(session_.handle(), with_null, 2, 10, finished, &count),
            ZQ_INFER_REQUEST_INVALID_HANDLE);
  EXPECT_EQ(count, 1);  // what was appended before stays
  for (auto* request : requests) {
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
}

// A finished inference still counts until freed: 1, 2, 3 after the submissions, still 3 after the
// waits, then 2, 1 and 0 as each is freed.
TEST_F(ZqInfer, InFlightCountHoldsFinishedInferencesUntilReleased) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  service_.on_infer(answer_in_full({8}));
  HostTensors in({8}, 1);
  HostTensors out({8}, 0);
  EXPECT_EQ(inflight(), 0);
  std::vector<zq_infer_request*> requests(3);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(submit(model, in, out, &requests[i]), ZQ_SUCCESS);
    EXPECT_EQ(inflight(), static_cast<int>(i + 1));
  }
  for (auto* request : requests) {
    ASSERT_EQ(wait(request), ZQ_SUCCESS);
  }
  EXPECT_EQ(inflight(), 3);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    ASSERT_EQ(zq_infer_free(requests[i]), ZQ_SUCCESS);
    EXPECT_EQ(inflight(), static_cast<int>(2 - i));
  }
}

// The response to a freed request finds no record. It is logged and dropped without touching the
// caller's buffer, and the flush afterwards shows the connection still reads frames in step.
TEST_F(ZqInfer, ReleasedBeforeItsResponseTheResponseIsDropped) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  service_.on_infer(silent());
  HostTensors in({8}, 1);
  HostTensors out({8}, 0xEE);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(submit(model, in, out, &request), ZQ_SUCCESS);
  ASSERT_TRUE(service_.wait_for_requests_of(protocol::PROXY_REQ_INFER, 1));
  ASSERT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  EXPECT_EQ(inflight(), 0);
  fakes::StderrCapture log;
  service_.server().send_raw(FakeProxyServer::frame(service_.inference_requests()[0].header,
                                                    infer_reply(infer_payload({8}, 3))));
  // Polls until the unknown-id line has been logged.
  EXPECT_TRUE(eventually([&] {
    return log.text().find("could not find request with specified id") != std::string::npos;
  }));
  EXPECT_EQ(out.memory[0], output_bytes(8, 0xEE));  // untouched
  flush(model);                                     // the stream is still in step
}

// With two cached endpoints, a statistics ep_id below 2 names cached[ep_id]; from 2 on, the
// caller's endpoint stays. A header endpoint value of 2, records[1]'s ep_bit, names that record
// even when the block's ep_id, 5, names none.
TEST_F(ZqInfer, EndpointComesFromTheCacheWithinItsCount) {
  zq_model_t* model = vision({8}, {8});
  ASSERT_NE(model, nullptr);
  // Two endpoints in the session's cache.
  std::vector<protocol::EndpointRecord> records(2);
  records[0].ep_bit = 1;
  records[1].ep_bit = 2;
  records[0].interface_kind = records[1].interface_kind = 1;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  ASSERT_EQ(protocol::encode_list(std::span<const protocol::EndpointRecord>(records), bytes.get()),
            ZQ_SUCCESS);
  const SessionPtr session = session_.session();
  ASSERT_TRUE(session);
  // Fills the session's endpoint cache from the two encoded records.
  ASSERT_EQ(session->set_endpoints(session_.handle(), std::make_shared<OxaVectorPayload>(bytes), 2),
            ZQ_SUCCESS);
  zq_endpoint* cached = session->endpoints().get_records();
  ASSERT_NE(cached, nullptr);
  const struct {
    uint64_t ep_id;
    uint64_t header_ep;
    zq_endpoint* expected;
  } cases[] = {
      {0, 0, &cached[0]},
      {1, 0, &cached[1]},
      {2, 0, &endpoint_},             // at the count: the caller's endpoint stays
      {~uint64_t{0}, 0, &endpoint_},  // far beyond
      {uint64_t{1} << 32, 0, &endpoint_},
      {5, 2, &cached[1]},  // the header named one exactly; the block names none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ep_id " << c.ep_id);
    StatsValues stats;
    stats.ep_id = c.ep_id;
    service_.on_infer([&](const FakeRequest&) {
      return FakeAction{{infer_reply(infer_payload({8}, 0, stats), 0, 0, c.header_ep)}, false};
    });
    HostTensors in({8}, 1);
    HostTensors out({8}, 0);
    zq_infer_request* request = nullptr;
    ASSERT_EQ(submit(model, in, out, &request), ZQ_SUCCESS);
    ASSERT_EQ(wait(request), ZQ_SUCCESS);
    EXPECT_EQ(request->endpoint, c.expected);
    // endpoint_given keeps what the caller passed, whatever endpoint ended up named.
    EXPECT_EQ(request->endpoint_given, &endpoint_);
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  }
}

// Shared-memory tensors travel as (buffer id, offset, size) triples instead of bytes: three
// triples of 12 bytes, one per tensor, 36 bytes in all. The answer is the statistics block alone.
TEST_F(ZqInfer, SharedMemoryTensorsSendTriplesAndReadOnlyTheStatistics) {
  zq_model_t* model = vision({16, 8}, {24});
  ASSERT_NE(model, nullptr);
  zq_shm_desc in_desc{};
  zq_shm_desc out_desc{};
  // Registers each descriptor with its session, a buffer id (5 and 9) and a byte size (4096 for
  // both).
  get_shm_registry().add(&in_desc, {session_.handle(), 5, 4096});
  get_shm_registry().add(&out_desc, {session_.handle(), 9, 4096});
  StatsValues stats;
  stats.total_cycles = 31;
  service_.on_infer([&](const FakeRequest&) {
    return FakeAction{{infer_reply(stats_block(stats))}, false};
  });
  zq_tensor_buffer in[2] = {{&in_desc, 0, 16, 1}, {&in_desc, 100, 8, 1}};
  zq_tensor_buffer out[1] = {{&out_desc, 2048, 24, 1}};
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_async(session_.handle(), &endpoint_, model, in, out, 0, &request), ZQ_SUCCESS);
  ASSERT_EQ(wait(request), ZQ_SUCCESS);
  EXPECT_EQ(request->stats->hw_total_cycles, 31u);
  const auto sent = service_.inference_requests().back();
  EXPECT_EQ(sent.header.req_type, protocol::kReqInferShm);
  EXPECT_EQ(uint64_t{sent.header.payload_size}, 36u);
  std::vector<protocol::ShmTriple> triples;
  ASSERT_EQ(protocol::decode_list(std::span<const uint8_t>(sent.payload), 3, &triples), ZQ_SUCCESS);
  const uint32_t expected[3][3] = {{5, 0, 16}, {5, 100, 8}, {9, 2048, 24}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(triples[i].buf_id, expected[i][0]) << i;
    EXPECT_EQ(triples[i].offset, expected[i][1]) << i;
    EXPECT_EQ(triples[i].size, expected[i][2]) << i;
  }
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  // A tensor that does not lie inside its buffer.
  out[0].offset = 4090;
  EXPECT_EQ(zq_infer_async(session_.handle(), &endpoint_, model, in, out, 0, &request),
            ZQ_INFER_INVALID_SHM_BUFFERS);
  (void)get_shm_registry().remove(&in_desc);
  (void)get_shm_registry().remove(&out_desc);
}

// A connection that closes while a caller waits: the given-request wait and the synchronous
// calls return 561, the next-finished and list waits 223; afterwards the session is gone.
TEST_F(ZqInfer, ConnectionClosedMidWait) {
  // Each case builds its own service, session and model, so dropping the connections leaves the
  // fixture's session untouched.
  const struct {
    const char* what;
    int expected;
  } cases[] = {
      {"given request", kNoResponse},
      {"synchronous call", kNoResponse},
      {"next finished", ZQ_SESSION_INVALID_HANDLE},
      {"list", ZQ_SESSION_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService service;
    ZqSession session(service);
    ASSERT_NE(session.handle(), nullptr);
    zq_model_t* model = load_vision_model(session.handle(), &endpoint_, {8}, {8});
    ASSERT_NE(model, nullptr);
    service.on_infer(silent());
    HostTensors in({8}, 1);
    HostTensors out({8}, 0xEE);
    zq_infer_request* request = nullptr;
    zq_infer_request* finished = nullptr;
    int count = 0;
    // The call runs on another thread so the connection can be dropped while it waits.
    auto waiter = std::async(std::launch::async, [&] {
      const std::string what = c.what;
      if (what == "synchronous call") {
        return zq_infer_sync(session.handle(), &endpoint_, model, in.data(), out.data(),
                             kLongTimeout, 0, &request);
      }
      const int rc =
          zq_infer_async(session.handle(), &endpoint_, model, in.data(), out.data(), 0, &request);
      if (rc != ZQ_SUCCESS) {
        return rc;
      }
      if (what == "given request") {
        return zq_infer_wait_for_completion(session.handle(), &request, 0, kLongTimeout, &finished);
      }
      if (what == "next finished") {
        return zq_infer_wait_for_completion(session.handle(), nullptr, 0, kLongTimeout, &finished);
      }
      return zq_infer_wait_for_all_completion(session.handle(), &request, 1, kLongTimeout,
                                              &finished, &count);
    });
    ASSERT_TRUE(service.wait_for_requests_of(protocol::PROXY_REQ_INFER, 1));
    if (c.expected == kNoResponse) {
      // Dropped before the wait began, the session is gone already and the wait answers for
      // the handle: the drop waits until the waiter waits on the request.
      const SessionPtr live = get_session_registry().get_session(session.handle());
      ASSERT_TRUE(live);
      const RequestPtr wire =
          live->find_request(service.requests_of(protocol::PROXY_REQ_INFER)[0].header.req_id);
      ASSERT_TRUE(wire);
      // Polls the wire request's waiter count until the waiting thread has blocked on it.
      ASSERT_TRUE(eventually([&] { return wire->waiters() > 0; }));
    }
    // Closes every connection of the case's service; the waiter must then return within kTestWait.
    service.server().drop_connections();
    ASSERT_EQ(waiter.wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(waiter.get(), c.expected);
    ASSERT_NE(request, nullptr);
    // The inference never completed successfully.
    EXPECT_NE(request->state, 2);
    EXPECT_EQ(out.memory[0], output_bytes(8, 0xEE));  // untouched
    // The session is gone: the functions that need it say so; the request is not read.
    EXPECT_EQ(zq_infer_wait_for_completion(session.handle(), &request, 0, 1, &finished),
              ZQ_SESSION_INVALID_HANDLE);
    EXPECT_EQ(zq_infer_free(request), ZQ_SESSION_INVALID_HANDLE);
    // Freed by hand, since this model is not in models_.
    zq_model_free_parameters(model);
  }
}

// An answer that stops half-way through its outputs: once nothing has come for the stall bound the
// library takes the connection as lost, so the wait for it ends with 561 (state 4) rather than
// after its fixed 100 s, and the session's next call answers 223 at once.
TEST_F(ZqInfer, AnAnswerThatStopsHalfWayEndsItsConnectionAfterTheStallBound) {
  FakeService service;
  ZqSession session(service);
  ASSERT_NE(session.handle(), nullptr);
  zq_model_t* model = load_vision_model(session.handle(), &endpoint_, {8}, {4096});
  ASSERT_NE(model, nullptr);
  // The header announces the full payload length, but only its first 2048 bytes are sent, so the
  // reader waits for the rest.
  service.on_infer([](const FakeRequest&) {
    FakeReply reply = infer_reply(infer_payload({4096}, 3));
    reply.payload_size = reply.payload.size();
    reply.payload.resize(2048);
    return FakeAction{{reply}, false};
  });
  concurrent::ScopedWaitScale scale(0.05);  // the bound's floor (2 s); the fixed wait 5 s
  // The stall bound as scaled now. The wait must last at least that, less 50 ms, and less than the
  // fixed wait scaled to 5 s.
  const auto bound = client_lib::answer_stall_bound();
  HostTensors in({8}, 1);
  HostTensors out({4096}, 0xEE);
  zq_infer_request* request = nullptr;
  const auto start = steady_clock::now();
  EXPECT_EQ(zq_infer_sync(session.handle(), &endpoint_, model, in.data(), out.data(), kLongTimeout,
                          0, &request),
            kNoResponse);
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, bound - milliseconds(50));
  EXPECT_LT(waited, concurrent::scaled_wait(kSingleInferWait));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->state, 4);
  // The library closes its side of the connection after the stall.
  EXPECT_TRUE(service.server().wait_for_client_close(kTestWait));
  zq_infer_request* next = nullptr;
  const auto later = steady_clock::now();
  // The next call on the lost session must answer 223 within 5 s instead of waiting.
  EXPECT_EQ(zq_infer_sync(session.handle(), &endpoint_, model, in.data(), out.data(),
                          kLongTimeout, 0, &next),
            ZQ_SESSION_INVALID_HANDLE);
  EXPECT_LT(steady_clock::now() - later, std::chrono::seconds(5));
  EXPECT_EQ(zq_infer_free(request), ZQ_SESSION_INVALID_HANDLE);  // and freed
  zq_model_free_parameters(model);
}

// An answer larger than an asynchronous request can take fails the request at the answer's header,
// whether anyone waits yet or not: a wait that begins only once that was decided gets the same 561
// at once (state 4, the caller's buffers untouched), by the request or as the next finished, and
// the session goes on.
TEST_F(ZqInfer, AnOversizedAnswerDecidedBeforeItsWaitBeginsGivesTheWait561) {
  // A 64-byte output. The answer is one byte longer than the outputs plus the statistics, and it
  // is refused as soon as its header is read.
  zq_model_t* model = vision({8}, {64});
  ASSERT_NE(model, nullptr);
  for (const bool by_request : {true, false}) {
    SCOPED_TRACE(by_request ? "waited for by the request" : "waited for as the next finished");
    service_.on_infer([](const FakeRequest&) {
      auto payload = infer_payload({64}, 2);
      payload.push_back(0);  // one byte more than the outputs and the statistics
      return FakeAction{{infer_reply(payload)}, false};
    });
    HostTensors in({8}, 1);
    HostTensors out({64}, 0xEE);
    const auto untouched = out.memory[0];
    zq_infer_request* request = nullptr;
    ASSERT_EQ(submit(model, in, out, &request), ZQ_SUCCESS);
    // Held to reach the wire request, whose readiness shows the refusal was decided before any
    // wait.
    const auto inference = Inference::find(request);
    ASSERT_TRUE(inference);
    ASSERT_TRUE(eventually([&] { return inference->wire_request()->is_ready(); }))
        << "the answer's header decided the request";
    EXPECT_EQ(request->state, 0) << "no wait took it yet";
    const auto start = steady_clock::now();
    zq_infer_request* finished = nullptr;
    // by_request picks between naming the request and waiting for the next finished one.
    EXPECT_EQ(zq_infer_wait_for_completion(session_.handle(), by_request ? &request : nullptr, 0,
                                           kLongTimeout, &finished),
              kNoResponse);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5)) << "not its fixed 100 s";
    if (!by_request) {
      EXPECT_EQ(finished, request);
    }
    EXPECT_EQ(request->state, 4);
    EXPECT_EQ(request->stats, nullptr);
    EXPECT_EQ(out.memory[0], untouched);
    EXPECT_EQ(wait(request), kNoResponse) << "a later wait returns the status kept";
    EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    flush(model);  // the session goes on in step
  }
}

// The caller's pointer stays readable until it is freed, also after its session closed; freeing
// it then answers 223 and still releases it (the sanitizer build's leak check sees the rest).
TEST_F(ZqInfer, AnInferenceOutlivesItsClosedSession) {
  ZqSession session(service_);
  ASSERT_NE(session.handle(), nullptr);
  zq_model_t* model = load_vision_model(session.handle(), &endpoint_, {8}, {8});
  ASSERT_NE(model, nullptr);
  service_.on_infer(silent());
  HostTensors in({8}, 1);
  HostTensors out({8}, 0xEE);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_async(session.handle(), &endpoint_, model, in.data(), out.data(), 0, &request),
            ZQ_SUCCESS);
  // A weak pointer watches the Inference: it must survive the session's close and be gone after
  // the free.
  const std::weak_ptr<Inference> held = Inference::find(request);
  ASSERT_FALSE(held.expired());
  const zq_session* handle = session.handle();
  ASSERT_EQ(session.close(), ZQ_SUCCESS);
  EXPECT_EQ(request->state, 0);
  // The request keeps naming the closed session's handle and has no statistics, since no answer
  // ever came.
  EXPECT_EQ(request->session, handle);
  EXPECT_EQ(request->stats, nullptr);
  EXPECT_EQ(zq_infer_free(request), ZQ_SESSION_INVALID_HANDLE);
  EXPECT_TRUE(held.expired()) << "nothing of the request is left";
  EXPECT_EQ(zq_infer_free(request), ZQ_SESSION_INVALID_HANDLE);  // not read a second time
  zq_model_free_parameters(model);
}

// A finished inference names the cache's record of the endpoint that ran it; that record stays
// readable until the request is freed, also once its session has closed and let its cache go.
TEST_F(ZqInfer, AnUnreleasedInferenceKeepsItsEndpointRecord) {
  ZqSession session(service_);
  ASSERT_NE(session.handle(), nullptr);
  zq_model_t* model = load_vision_model(session.handle(), &endpoint_, {8}, {8});
  ASSERT_NE(model, nullptr);
  std::vector<protocol::EndpointRecord> records(2);
  records[0].ep_bit = 1;
  records[1].ep_bit = 2;
  records[0].interface_kind = records[1].interface_kind = 1;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  ASSERT_EQ(protocol::encode_list(std::span<const protocol::EndpointRecord>(records), bytes.get()),
            ZQ_SUCCESS);
  {
    const SessionPtr live = session.session();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->set_endpoints(session.handle(), std::make_shared<OxaVectorPayload>(bytes), 2),
              ZQ_SUCCESS);
  }
  StatsValues stats;
  stats.ep_id = 1;
  service_.on_infer(
      [&](const FakeRequest&) { return FakeAction{{infer_reply(infer_payload({8}, 0, stats))}, false}; });
  HostTensors in({8}, 1);
  HostTensors out({8}, 0);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_async(session.handle(), &endpoint_, model, in.data(), out.data(), 0, &request),
            ZQ_SUCCESS);
  ASSERT_EQ(zq_infer_wait_for_completion(session.handle(), &request, 0, kLongTimeout, nullptr),
            ZQ_SUCCESS);
  ASSERT_NE(request->endpoint, &endpoint_);
  // Counts the live record sets before the close, for comparison after it and after the free.
  const std::size_t sets = ZqEndpoint::live_record_sets();
  ASSERT_EQ(session.close(), ZQ_SUCCESS);
  EXPECT_EQ(ZqEndpoint::live_record_sets(), sets) << "held by the request";
  EXPECT_EQ(request->endpoint->ep_mask, 2U);
  EXPECT_EQ(request->endpoint->num_ep, 1);
  EXPECT_EQ(zq_infer_free(request), ZQ_SESSION_INVALID_HANDLE);
  EXPECT_TRUE(eventually([&] { return ZqEndpoint::live_record_sets() == sets - 1; }));
  zq_model_free_parameters(model);
}

// Many threads submit and wait on one session at once; every inference gets its own response.
TEST_F(ZqInfer, ConcurrentCallersEachGetTheirOwnResponse) {
  // 4 threads × 25 inferences = 100. Each uses the marker t × 25 + i, from 0 to 99, so every
  // marker fits a byte and no two inferences share one.
  zq_model_t* model = vision({64}, {32});
  ASSERT_NE(model, nullptr);
  // The fake answers 32 copies of the request's first input byte, followed by a statistics block
  // of zeroed values.
  service_.on_infer([](const FakeRequest& request) {
    // The output echoes the request's first input byte, so that a mix-up shows.
    std::vector<uint8_t> payload(32, request.payload.at(0));
    const auto block = stats_block({});
    payload.insert(payload.end(), block.begin(), block.end());
    return FakeAction{{infer_reply(std::move(payload))}, false};
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto marker = static_cast<uint8_t>(t * kEach + i);
        HostTensors in({64}, 0);
        in.memory[0][0] = marker;
        HostTensors out({32}, 0);
        zq_infer_request* request = nullptr;
        int rc = ZQ_SUCCESS;
        // Even iterations use the synchronous call and odd ones submit and then wait, so both
        // paths run at the same time.
        if (i % 2 == 0) {
          rc = zq_infer_sync(session_.handle(), &endpoint_, model, in.data(), out.data(),
                             kLongTimeout, 0, &request);
        } else {
          rc = zq_infer_async(session_.handle(), &endpoint_, model, in.data(), out.data(), 0,
                              &request);
          if (rc == ZQ_SUCCESS) {
            rc =
                zq_infer_wait_for_completion(session_.handle(), &request, 0, kLongTimeout, nullptr);
          }
        }
        // Failures are counted in an atomic and checked once every thread is joined.
        if (rc != ZQ_SUCCESS || out.memory[0] != std::vector<uint8_t>(32, marker) ||
            zq_infer_free(request) != ZQ_SUCCESS) {
          ++failures;
        }
      }
    });
  }
  // Meanwhile another thread keeps counting and polling for finished ones.
  std::atomic<bool> done{false};
  // Reads the in-flight count and makes next-finished waits with a 1 ms time-out while the workers
  // run, ignoring both results.
  std::thread poller([&] {
    while (!done.load()) {
      int count = 0;
      (void)zq_infer_get_inflight_count(session_.handle(), &count);
      zq_infer_request* finished = nullptr;
      (void)zq_infer_wait_for_completion(session_.handle(), nullptr, 0, 1, &finished);
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  done = true;
  poller.join();
  EXPECT_EQ(failures.load(), 0);
  // Every inference was freed, so none is left in flight.
  EXPECT_EQ(inflight(), 0);
}

}  // namespace
}  // namespace vlt::zeu::client_lib::inference
