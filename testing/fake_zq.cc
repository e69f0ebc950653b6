/*
 * Implements the fake behind the extern "C" zq_ functions. Each C entry point first rejects null
 * arguments with ZQ_INVALID_HOST_PTR, then forwards to the single FakeZq from get(). That object
 * records the call's name, answers with the status the test's script holds, and hands out heap
 * records as sessions, models and inference requests. Counters of open sessions, loaded models and
 * open requests rise when a record is handed out and fall when it is released, so a test can check
 * that everything was given back. Records and counters sit under mu_, but script_ is read without
 * the lock, so the script must be set before the calls it steers.
 */
#include "testing/fake_zq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client_lib/oxa_internal_api.h"

namespace vlt::zeu::fakes {
namespace {

// The fake's session handles: distinct addresses that are never dereferenced.
struct FakeSessionTag {
  int unused = 0;
};

// A request together with its device token count.
struct FakeRequest {
  // Must stay the first member: response_size() and free_request() turn the handed-out request
  // pointer back into the whole FakeRequest.
  zq_infer_request request{};
  // Storage that request.llm_result points at when the answer gives a token count, so the pointer
  // stays valid until free_request().
  int32_t llm_result = 0;
  uint64_t response_bytes = 0;
};

// The payload of an answer that fills every output, followed by the statistics block.
constexpr uint64_t kStatsBlockBytes = 152;

}  // namespace

// Allocated once and never deleted, so no destructor runs at exit and calls made during shutdown
// still reach a live object.
FakeZq& FakeZq::get() {
  static auto* const fake = new FakeZq();
  return *fake;
}

// script_ is replaced before the lock is taken, which is why no call may be in progress.
// endpoints_ is not cleared, so a list handed out earlier keeps its storage.
void FakeZq::reset() {
  script_ = FakeZqScript{};
  MutexLock lock(mu_);
  calls_.clear();
  inferences_.clear();
  cfg_records_.clear();
  loads_.clear();
  tcp_address_.clear();
  tcp_port_ = 0;
  socket_path_.clear();
  open_sessions_ = 0;
  loaded_models_ = 0;
  open_requests_ = 0;
}

// Each getter copies under the lock, so the test gets a snapshot while the runtime keeps calling
// in.
std::vector<std::string> FakeZq::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<FakeInference> FakeZq::inferences() const {
  MutexLock lock(mu_);
  return inferences_;
}

std::vector<zq_llm_cfg_upd_req_t> FakeZq::cfg_records() const {
  MutexLock lock(mu_);
  return cfg_records_;
}

std::vector<FakeZq::Load> FakeZq::loads() const {
  MutexLock lock(mu_);
  return loads_;
}

std::string FakeZq::tcp_address() const {
  MutexLock lock(mu_);
  return tcp_address_;
}

int FakeZq::tcp_port() const {
  MutexLock lock(mu_);
  return tcp_port_;
}

std::string FakeZq::socket_path() const {
  MutexLock lock(mu_);
  return socket_path_;
}

int FakeZq::open_sessions() const {
  MutexLock lock(mu_);
  return open_sessions_;
}

int FakeZq::loaded_models() const {
  MutexLock lock(mu_);
  return loaded_models_;
}

int FakeZq::open_requests() const {
  MutexLock lock(mu_);
  return open_requests_;
}

// Takes mu_ itself, so callers must not hold it.
void FakeZq::record_call(const std::string& name) {
  MutexLock lock(mu_);
  calls_.push_back(name);
}

void FakeZq::set_tcp(const std::string& address, int port) {
  MutexLock lock(mu_);
  tcp_address_ = address;
  tcp_port_ = port;
}

void FakeZq::set_socket_path(const std::string& path) {
  MutexLock lock(mu_);
  socket_path_ = path;
}

// The call is recorded even when the script makes it fail; on failure *session is left untouched
// and open_sessions_ does not change.
int FakeZq::create_session(const std::string& name, zq_session** session) {
  record_call(name);
  if (script_.create_status != ZQ_SUCCESS) {
    return script_.create_status;
  }
  MutexLock lock(mu_);
  ++open_sessions_;
  *session = reinterpret_cast<zq_session*>(new FakeSessionTag());
  return ZQ_SUCCESS;
}

// The tag is deleted and the counter lowered before the scripted status is returned, so a failing
// close still counts the session as released.
int FakeZq::close_session(zq_session* session) {
  record_call("session_close");
  delete reinterpret_cast<FakeSessionTag*>(session);
  MutexLock lock(mu_);
  --open_sessions_;
  return script_.close_status;
}

// endpoints_ owns the array handed back and is rebuilt on every call, so the previous list's
// contents are replaced. Each entry gets a one-bit ep_mask: with endpoint_count 3 the masks are 1,
// 2 and 4. A count of zero or less gives a null list, while *count reports the script's number as
// it is.
int FakeZq::endpoint_list(zq_endpoint** list, int* count) {
  record_call("endpoint_get_list");
  if (script_.endpoint_list_status != ZQ_SUCCESS) {
    return script_.endpoint_list_status;
  }
  MutexLock lock(mu_);
  endpoints_.assign(static_cast<size_t>(std::max(script_.endpoint_count, 0)), zq_endpoint{});
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    endpoints_[i].ep_mask = uint64_t{1} << i;
    endpoints_[i].num_ep = 1;
  }
  *list = endpoints_.empty() ? nullptr : endpoints_.data();
  *count = script_.endpoint_count;
  return ZQ_SUCCESS;
}

// The load is recorded before the status check, so failed loads also appear in loads().
int FakeZq::load(const Load& load, zq_model_t** model) {
  record_call("model_load");
  {
    MutexLock lock(mu_);
    loads_.push_back(load);
  }
  if (script_.load_status != ZQ_SUCCESS) {
    return script_.load_status;
  }
  // calloc and malloc match the free() calls in release_model(); without given params llm_params
  // stays null from calloc.
  auto* record = static_cast<zq_model_t*>(std::calloc(1, sizeof(zq_model_t)));
  record->kind = static_cast<uint32_t>(load.kind);
  // At least one input: load_params.num_inputs of 0 gives 1. There is always exactly one output.
  record->num_inputs = std::max<int32_t>(1, static_cast<int32_t>(script_.load_params.num_inputs));
  record->num_outputs = 1;
  if (script_.load_gives_params) {
    record->llm_params = static_cast<zq_llm_params*>(std::malloc(sizeof(zq_llm_params)));
    *record->llm_params = script_.load_params;
  }
  *model = record;
  MutexLock lock(mu_);
  ++loaded_models_;
  return ZQ_SUCCESS;
}

// A scripted failure returns before the record is freed, so loaded_models_ stays up and the model
// can still be freed later.
int FakeZq::unload(zq_model_t* model) {
  record_call("model_unload");
  if (script_.unload_status != ZQ_SUCCESS) {
    return script_.unload_status;
  }
  return release_model(model);
}

int FakeZq::free_model(zq_model_t* model) {
  record_call("model_free_parameters");
  return release_model(model);
}

// Shared by unload and free_parameters; each handed-out model must reach it exactly once.
int FakeZq::release_model(zq_model_t* model) {
  std::free(model->llm_params);
  std::free(model);
  MutexLock lock(mu_);
  --loaded_models_;
  return ZQ_SUCCESS;
}

// The record is kept even when cfg_status reports failure.
int FakeZq::set_cfg(const zq_llm_cfg_upd_req_t& record) {
  record_call("model_set_llm_cfg_params");
  MutexLock lock(mu_);
  cfg_records_.push_back(record);
  return script_.cfg_status;
}

// Inputs are copied before the script runs, so the script sees exactly the caller's bytes. The
// script itself runs without the lock.
int FakeZq::infer(zq_model_t* model, const zq_tensor_buffer* inputs,
                  const zq_tensor_buffer* outputs, int timeout_ms, const zq_infer_options& options,
                  zq_infer_request** request) {
  // As the client library does, the model record says how many tensors there are.
  FakeInference call;
  call.timeout_ms = timeout_ms;
  call.options = options;
  for (int32_t i = 0; i < model->num_inputs; ++i) {
    const auto* data = static_cast<const uint8_t*>(inputs[i].base) + inputs[i].offset;
    call.inputs.emplace_back(data, data + inputs[i].size);
  }
  for (int32_t i = 0; i < model->num_outputs; ++i) {
    call.output_sizes.push_back(outputs[i].size);
  }
  const FakeInferAnswer answer = script_.infer ? script_.infer(call) : FakeInferAnswer{};
  if (script_.record_inferences) {
    MutexLock lock(mu_);
    inferences_.push_back(std::move(call));
  }
  // A failed answer writes no outputs and hands out no request.
  if (answer.status != ZQ_SUCCESS) {
    *request = nullptr;
    return answer.status;
  }
  // Only outputs present in both the answer and the model are filled, each cut to its buffer: a
  // 10-byte answer into a 4-byte output writes 4 bytes, and the rest of the buffer keeps what the
  // caller left.
  for (size_t i = 0; i < answer.outputs.size() && i < static_cast<size_t>(model->num_outputs);
       ++i) {
    auto* data = static_cast<uint8_t*>(outputs[i].base) + outputs[i].offset;
    std::memcpy(data, answer.outputs[i].data(),
                std::min<uint64_t>(answer.outputs[i].size(), outputs[i].size));
  }
  auto* fake_request = new FakeRequest();
  fake_request->request.model = model;
  // Default payload size is the statistics block plus every output whole, e.g. one 4096-byte
  // output gives 152 + 4096 = 4248. A non-negative response_bytes in the answer overrides it.
  fake_request->response_bytes = kStatsBlockBytes;
  for (int32_t i = 0; i < model->num_outputs; ++i) {
    fake_request->response_bytes += outputs[i].size;
  }
  if (answer.response_bytes >= 0) {
    fake_request->response_bytes = static_cast<uint64_t>(answer.response_bytes);
  }
  fake_request->request.state = 2;
  // With a negative llm_result the request's llm_result pointer keeps its value-initialised state.
  if (answer.llm_result >= 0) {
    fake_request->llm_result = static_cast<int32_t>(answer.llm_result);
    fake_request->request.llm_result = &fake_request->llm_result;
  }
  *request = &fake_request->request;
  MutexLock lock(mu_);
  ++open_requests_;
  return ZQ_SUCCESS;
}

uint64_t FakeZq::response_size(const zq_infer_request* request) {
  // The request is the first member of its FakeRequest.
  return reinterpret_cast<const FakeRequest*>(request)->response_bytes;
}

int FakeZq::free_request(zq_infer_request* request) {
  // The request is the first member of its FakeRequest.
  delete reinterpret_cast<FakeRequest*>(request);
  MutexLock lock(mu_);
  --open_requests_;
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::fakes

// ---- the zq_ functions ----

using vlt::zeu::fakes::FakeZq;

extern "C" {

// The pipe and socket-file variants share one recorded path field; only the call name tells them
// apart.
int zq_session_create_via_named_pipe(const char* path, zq_session** session) noexcept {
  if (path == nullptr || session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  FakeZq::get().set_socket_path(path);
  return FakeZq::get().create_session("session_create_pipe", session);
}

int zq_session_create_via_unix_socket(const char* path, zq_session** session) noexcept {
  if (path == nullptr || session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  FakeZq::get().set_socket_path(path);
  return FakeZq::get().create_session("session_create_socket", session);
}

int zq_session_create_via_tcp_ipv4_socket(const char* address, int port,
                                          zq_session** session) noexcept {
  if (address == nullptr || session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // Address and port are stored before create_session, so they are kept even when the scripted
  // create fails.
  FakeZq::get().set_tcp(address, port);
  return FakeZq::get().create_session("session_create_tcp", session);
}

int zq_session_close(zq_session* session) noexcept {
  if (session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return FakeZq::get().close_session(session);
}

int zq_endpoint_get_list(zq_session* session, zq_endpoint** list, int* count) noexcept {
  if (session == nullptr || list == nullptr || count == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return FakeZq::get().endpoint_list(list, count);
}

int zq_endpoint_check_status(zq_session* session, zq_endpoint* endpoint, int* status) noexcept {
  if (session == nullptr || endpoint == nullptr || status == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  FakeZq& fake = FakeZq::get();
  fake.record_call("endpoint_check_status");
  // *status is written only on success; a failing check leaves it as the caller had it.
  if (fake.script().check_status != ZQ_SUCCESS) {
    return fake.script().check_status;
  }
  *status = fake.script().endpoint_state;
  return ZQ_SUCCESS;
}

int zq_model_load_from_file_with_options(zq_session* session, zq_endpoint* endpoint,
                                         const char* path, zq_model_t** model,
                                         zq_model_load_options* options) noexcept {
  if (session == nullptr || endpoint == nullptr || path == nullptr || model == nullptr ||
      options == nullptr || options->model_name == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // Strings are copied into the Load, so the caller's option buffers need not outlive the call.
  FakeZq::Load load;
  load.path = path;
  load.name = options->model_name;
  load.value = options->value;
  load.flag1 = options->flag1;
  load.flag2 = options->flag2;
  load.kind = options->model_kind;
  load.session = session;
  load.endpoint = endpoint;
  return FakeZq::get().load(load, model);
}

int zq_model_set_llm_cfg_params(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                                zq_llm_cfg_upd_req_t* config) noexcept {
  if (session == nullptr || endpoint == nullptr || model == nullptr || config == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return FakeZq::get().set_cfg(*config);
}

int zq_model_unload(zq_model_t* model) noexcept {
  if (model == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return FakeZq::get().unload(model);
}

int zq_model_free_parameters(zq_model_t* model) noexcept {
  if (model == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return FakeZq::get().free_model(model);
}

int zq_infer_sync_with_options(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                               zq_tensor_buffer* inputs, zq_tensor_buffer* outputs, int timeout_ms,
                               zq_infer_request** request, zq_infer_options* options) noexcept {
  if (session == nullptr || endpoint == nullptr || model == nullptr || inputs == nullptr ||
      outputs == nullptr || request == nullptr || options == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // The options are passed on by reference; infer() copies them into the recorded FakeInference.
  return FakeZq::get().infer(model, inputs, outputs, timeout_ms, *options, request);
}

int oxa_infer_get_response_size(zq_infer_request* request, uint64_t* size) noexcept {
  if (request == nullptr || size == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  *size = FakeZq::response_size(request);
  return ZQ_SUCCESS;
}

int zq_infer_free(zq_infer_request* request) noexcept {
  if (request == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // The count drops only here, so a request never passed back keeps open_requests() above zero.
  return FakeZq::get().free_request(request);
}

}  // extern "C"
