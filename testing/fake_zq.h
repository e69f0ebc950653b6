// Test stand-in for the client library's functions the LLM runtime calls: thirteen zq_ functions
// (session create by pipe, socket file or TCP; endpoint list and status; model load with options;
// LLM configuration update; synchronous inference with options; inference free; model unload and
// free; session close; status text) and oxa_infer_get_response_size (the answer's payload size).
// Answers come from a per-test script; every call's arguments are recorded. One script per
// process: tests reset it first. The script is set before the calls it steers; the recorded calls
// may be read from any thread while the runtime's generation thread calls in.
#pragma once

#include <oxa/zq_api.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/mutex.h"

namespace vlt::zeu::fakes {

// One recorded inference: the inputs' bytes, the output sizes, the time-out and the options.
struct FakeInference {
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint64_t> output_sizes;
  int timeout_ms = 0;
  zq_infer_options options{};
};

// The answer to one inference: `outputs[i]` is copied to the front of output i (cut to its size);
// `llm_result` set (>= 0) gives the request a device token count; `response_bytes` set (>= 0)
// is the payload size the request reports (by default every output whole and the statistics).
struct FakeInferAnswer {
  int status = ZQ_SUCCESS;
  std::vector<std::vector<uint8_t>> outputs;
  int64_t llm_result = -1;
  int64_t response_bytes = -1;
};

struct FakeZqScript {
  int create_status = ZQ_SUCCESS;
  int endpoint_list_status = ZQ_SUCCESS;
  int endpoint_count = 1;
  int check_status = ZQ_SUCCESS;
  int endpoint_state = 2;  // the client library's public number; 5 is thermally inactive
  int load_status = ZQ_SUCCESS;
  bool load_gives_params = true;
  zq_llm_params load_params{};
  int cfg_status = ZQ_SUCCESS;
  int unload_status = ZQ_SUCCESS;
  int close_status = ZQ_SUCCESS;
  // Called on the caller's thread for every inference; by default a successful empty answer.
  std::function<FakeInferAnswer(const FakeInference&)> infer;
  // When false, inferences are not recorded (benchmarks).
  bool record_inferences = true;
};

class FakeZq {
 public:
  static FakeZq& get();

  // A fresh script and no records. Not while a call is in progress.
  void reset();
  FakeZqScript& script() { return script_; }

  // Names of the calls in order ("session_create_tcp", "endpoint_get_list", ...).
  std::vector<std::string> calls() const EXCLUDES(mu_);
  std::vector<FakeInference> inferences() const EXCLUDES(mu_);
  std::vector<zq_llm_cfg_upd_req_t> cfg_records() const EXCLUDES(mu_);
  // The path, model name and kind of every load.
  struct Load {
    std::string path;
    std::string name;
    int32_t value = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    int32_t kind = 0;
    const zq_session* session = nullptr;
    const zq_endpoint* endpoint = nullptr;
  };
  std::vector<Load> loads() const EXCLUDES(mu_);
  std::string tcp_address() const EXCLUDES(mu_);
  int tcp_port() const EXCLUDES(mu_);
  std::string socket_path() const EXCLUDES(mu_);
  // Sessions, models and requests handed out and not yet released.
  int open_sessions() const EXCLUDES(mu_);
  int loaded_models() const EXCLUDES(mu_);
  int open_requests() const EXCLUDES(mu_);

  // Used by the fake zq_ functions.
  void record_call(const std::string& name) EXCLUDES(mu_);
  int create_session(const std::string& name, zq_session** session) EXCLUDES(mu_);
  int close_session(zq_session* session) EXCLUDES(mu_);
  int endpoint_list(zq_endpoint** list, int* count) EXCLUDES(mu_);
  int load(const Load& load, zq_model_t** model) EXCLUDES(mu_);
  int unload(zq_model_t* model) EXCLUDES(mu_);
  int free_model(zq_model_t* model) EXCLUDES(mu_);
  int set_cfg(const zq_llm_cfg_upd_req_t& record) EXCLUDES(mu_);
  int infer(zq_model_t* model, const zq_tensor_buffer* inputs, const zq_tensor_buffer* outputs,
            int timeout_ms, const zq_infer_options& options, zq_infer_request** request)
      EXCLUDES(mu_);
  int free_request(zq_infer_request* request) EXCLUDES(mu_);
  static uint64_t response_size(const zq_infer_request* request);
  void set_tcp(const std::string& address, int port) EXCLUDES(mu_);
  void set_socket_path(const std::string& path) EXCLUDES(mu_);

 private:
  FakeZqScript script_;
  mutable Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<FakeInference> inferences_ GUARDED_BY(mu_);
  std::vector<zq_llm_cfg_upd_req_t> cfg_records_ GUARDED_BY(mu_);
  std::vector<Load> loads_ GUARDED_BY(mu_);
  std::string tcp_address_ GUARDED_BY(mu_);
  int tcp_port_ GUARDED_BY(mu_) = 0;
  std::string socket_path_ GUARDED_BY(mu_);
  int open_sessions_ GUARDED_BY(mu_) = 0;
  int loaded_models_ GUARDED_BY(mu_) = 0;
  int open_requests_ GUARDED_BY(mu_) = 0;
  std::vector<zq_endpoint> endpoints_ GUARDED_BY(mu_);

  // Frees a record that load() made.
  int release_model(zq_model_t* model) EXCLUDES(mu_);
};

}  // namespace vlt::zeu::fakes
