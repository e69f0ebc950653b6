// Test support for the model and inference functions: a fake service that loads models and
// answers inferences as each test tells it, sessions and models made through the zq_ functions,
// host tensors and statistics blocks. Test-only.
#pragma once

#include <oxa/zq_api.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client_lib/model/model_test_util.h"
#include "client_lib/session/session.h"
#include "common/base/mutex.h"
#include "testing/fake_proxy_server.h"

namespace vlt::zeu::client_lib::inference::testing {

using fakes::FakeAction;
using fakes::FakeProxyServer;
using fakes::FakeReply;
using fakes::FakeRequest;

// Generous bound for a test's own waits on conditions.
inline constexpr std::chrono::milliseconds kTestWait{10000};

// What a statistics block carries.
struct StatsValues {
  uint64_t inf_id = 0x1F;
  uint64_t ep_id = 0;
  uint32_t model_id = 0;
  uint32_t core_clk = 800;
  uint32_t nnp_clk = 700;
  uint32_t sbp_clk = 1000;
  uint32_t dram_clk = 1600;
  uint32_t total_cycles = 5000;
  uint32_t fp_cycles = 12;
  uint32_t value44 = 44;
  uint32_t value48 = 48;
  float in_xfer = 0.25F;
  float out_xfer = 0.5F;
  float queue = -1.0F;
  uint64_t value88 = 0x100000088ULL;
  uint64_t value96 = 0x200000096ULL;
  uint8_t tail_seed = 104;  // bytes 104 to 151 are tail_seed, tail_seed + 1, ...
};
std::vector<uint8_t> stats_block(const StatsValues& values);

// Output k of an answer: bytes pattern(size, seed + k).
std::vector<uint8_t> output_bytes(uint32_t size, uint8_t seed);
// The payload of a full answer: every output, then the statistics block.
std::vector<uint8_t> infer_payload(const std::vector<uint32_t>& outputs, uint8_t seed,
                                   const StatsValues& stats = {});
// A reply to an inference: the status, the payload, and the header's endpoint field (40) and
// LLM value (60).
FakeReply infer_reply(std::vector<uint8_t> payload, int32_t status = 0, uint32_t llm_value = 0,
                      uint64_t header_ep = 0);

// The fake service: answers the version validation with 0; model loads (60, 63, 64) with the
// next model id (from 7) or with the load answer set; inferences (100 to 108) and every other
// type by the scripts set (default: status 0, no payload). Thread-safe.
class FakeService {
 public:
  using Script = std::function<FakeAction(const FakeRequest&)>;

  FakeService();
  // Over TCP on `host` (an address of the host's, port 0).
  explicit FakeService(const std::string& host);
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void on_infer(Script script);
  void on_other(Script script);
  // Loads answer with `status` and `failed_mask` at offset 40 from now on.
  void set_load_answer(int32_t status, uint64_t failed_mask);

  [[nodiscard]] FakeProxyServer& server() { return server_; }
  [[nodiscard]] std::vector<FakeRequest> requests_of(uint16_t type) const;
  [[nodiscard]] std::vector<FakeRequest> inference_requests() const;
  bool wait_for_requests_of(uint16_t type, std::size_t count) const;

 private:
  FakeAction answer(const FakeRequest& request);

  mutable Mutex mutex_;
  Script infer_ GUARDED_BY(mutex_);
  Script other_ GUARDED_BY(mutex_);
  int32_t load_status_ GUARDED_BY(mutex_) = 0;
  uint64_t load_failed_mask_ GUARDED_BY(mutex_) = 0;
  uint32_t next_model_id_ GUARDED_BY(mutex_) = 7;
  FakeProxyServer server_;
};

// A session opened through zq_session_create_via_unix_socket (or over TCP to a service on TCP);
// closed on destruction.
class ZqSession {
 public:
  explicit ZqSession(FakeService& service);
  ~ZqSession();
  ZqSession(const ZqSession&) = delete;
  ZqSession& operator=(const ZqSession&) = delete;
  [[nodiscard]] zq_session* handle() const { return handle_; }
  // The session behind the handle (empty once lost or closed).
  [[nodiscard]] SessionPtr session() const;
  // Closes it now. The status of zq_session_close.
  int close();

 private:
  zq_session* handle_ = nullptr;
};

// The bytes in memory from the C allocator, as the load functions take them over.
zq_blob malloc_blob(const std::vector<uint8_t>& bytes);

// A vision model with inputs and outputs of these sizes, loaded with model kind `kind` through
// zq_model_load_from_blob_with_options. Null when the load fails.
zq_model_t* load_vision_model(zq_session* session, zq_endpoint* endpoint,
                              const std::vector<int32_t>& inputs,
                              const std::vector<int32_t>& outputs, int32_t kind = 1);

// LLM model files (the parser reads the file named by the path).
class LlmFiles {
 public:
  // Writes a file of model kind 2 (a two-input dynamic v1 model) or 3 (v2); returns its path.
  std::string write(int32_t kind);

 private:
  model::testing::TempDir dir_;
  int files_ = 0;
};

// An LLM model of kind 2 or 3 loaded from a file that `files` writes. Null when the load fails.
zq_model_t* load_llm_model(zq_session* session, zq_endpoint* endpoint, LlmFiles& files,
                           int32_t kind);

// Host tensors of the given sizes, filled with pattern(size, seed + i), in memory of their own.
struct HostTensors {
  HostTensors(const std::vector<uint64_t>& sizes, uint8_t seed);
  zq_tensor_buffer* data() { return buffers.data(); }
  std::vector<std::vector<uint8_t>> memory;
  std::vector<zq_tensor_buffer> buffers;
};

// Waits up to kTestWait until `condition` holds.
bool eventually(const std::function<bool()>& condition);

}  // namespace vlt::zeu::client_lib::inference::testing
