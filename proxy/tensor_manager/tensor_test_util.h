// Test helpers of the tensor managers and their users: a model whose answers the test sets, and
// the real memory manager over a small range behind a wrapper that counts the calls made to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "conf_mgmnt/device_manager_config.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/memory_manager/memory_manager.h"
#include "proxy/model/i_model.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/ios_buffer.h"

namespace vlt::zeu::proxy::tensor_manager::testing {

// A model whose fields the test sets before handing it out: an id, a name, a type, three sizes,
// the (offset, size) pairs of its inputs and outputs, its sections, the ids of its last command
// and the answer to a request for its generation settings; every other answer is empty.
class FakeModel final : public model::IModel {
 public:
  FakeModel() = default;
  // The name follows from the id, for example id 4 gives "Model_4".
  FakeModel(uint32_t id, int32_t type, uint64_t ip, uint64_t op, uint64_t scratch)
      : id(id), name("Model_" + std::to_string(id)), type(type), ip(ip), op(op), scratch(scratch) {}

  [[nodiscard]] std::string get_instance_name() const override { return name; }
  [[nodiscard]] uint32_t get_model_id() const override { return id; }
  // Version 0, reported as valid.
  [[nodiscard]] std::pair<uint32_t, bool> get_model_version() const override { return {0, true}; }
  [[nodiscard]] uint64_t get_ip_size() const override { return ip; }
  [[nodiscard]] uint64_t get_op_size() const override { return op; }
  // One input and one output whatever the offset pairs hold.
  [[nodiscard]] int32_t get_num_ip() const override { return 1; }
  [[nodiscard]] int32_t get_num_op() const override { return 1; }
  [[nodiscard]] uint64_t get_scratch_size() const override { return scratch; }
  [[nodiscard]] std::string get_model_name() const override { return name; }
  // No stream: this model only answers size and layout questions.
  [[nodiscard]] std::shared_ptr<model::ByteBuffer> get_model_stream() const override {
    return nullptr;
  }
  // Whatever bins, pairs or last ids the test set are returned as they are, null when unset.
  [[nodiscard]] std::shared_ptr<model::ModelBins> get_model_bins() const override { return bins; }
  [[nodiscard]] int32_t get_cycles() const override { return 0; }
  [[nodiscard]] float get_ips() const override { return 0; }
  [[nodiscard]] int32_t get_last_sg_qid() const override { return last_qid; }
  [[nodiscard]] int32_t get_last_sg_pktid() const override { return last_pktid; }
  [[nodiscard]] int32_t get_last_sg_cmdid() const override { return last_cmdid; }
  [[nodiscard]] uint32_t get_model_flag() const override { return 0; }
  [[nodiscard]] int32_t get_model_type() const override { return type; }
  [[nodiscard]] std::shared_ptr<model::OffsetSizePairs> get_ip_offset_size_pair_vec()
      const override {
    return ip_pairs;
  }
  [[nodiscard]] std::shared_ptr<model::OffsetSizePairs> get_op_offset_size_pair_vec()
      const override {
    return op_pairs;
  }
  [[nodiscard]] std::shared_ptr<model::model_context> get_proxy_model_metadata_ptr()
      const override {
    return nullptr;
  }
  [[nodiscard]] std::pair<double, bool> get_latency(int32_t) override { return {0, false}; }
  int update_latency(int32_t, double) override { return 0; }
  [[nodiscard]] uint64_t get_ip_addr() const override { return 0; }
  [[nodiscard]] uint64_t get_op_addr() const override { return 0; }
  [[nodiscard]] uint64_t get_scratch_addr() const override { return 0; }
  [[nodiscard]] uint64_t get_ks_addr() const override { return 0; }
  [[nodiscard]] uint64_t get_p_ip_size() const override { return 0; }
  [[nodiscard]] uint64_t get_p_op_size() const override { return 0; }
  [[nodiscard]] uint64_t get_t_ip_size() const override { return 0; }
  [[nodiscard]] uint64_t get_t_op_size() const override { return 0; }
  void set_llm_cfg_params(std::shared_ptr<zq_llm_cfg_upd_req_t>) override {}
  [[nodiscard]] int get_llm_cfg_params(zq_llm_cfg_upd_req_t& out) const override {
    // `out` is written only for status 0; any other status comes back with `out` untouched, so by
    // default a request for these settings fails.
    if (config_status == 0) {
      out = config;
    }
    return config_status;
  }
  [[nodiscard]] bool is_target_prompt_pre_mcp() const override { return false; }
  [[nodiscard]] bool is_target_prompt_post_mcp() const override { return false; }
  [[nodiscard]] bool is_target_token_pre_mcp() const override { return false; }
  [[nodiscard]] bool is_target_token_post_mcp() const override { return false; }

  // Defaults of a model made with the default constructor: vision type and zero sizes unless the
  // test sets them.
  uint32_t id = 7;
  std::string name = "model";
  int32_t type = model::kModelTypeVision;
  uint64_t ip = 0;
  uint64_t op = 0;
  uint64_t scratch = 0;
  std::shared_ptr<model::OffsetSizePairs> ip_pairs;
  std::shared_ptr<model::OffsetSizePairs> op_pairs;
  std::shared_ptr<model::ModelBins> bins;
  int32_t last_qid = 0;
  int32_t last_pktid = 0;
  int32_t last_cmdid = 0;
  int config_status = 205;  // 0 hands out `config`
  zq_llm_cfg_upd_req_t config{};
};

// The usual model of these tests: only the id and the three sizes vary.
inline std::shared_ptr<model::IModel> vision_model(uint32_t id, uint64_t ip, uint64_t op,
                                                   uint64_t scratch) {
  return std::make_shared<FakeModel>(id, model::kModelTypeVision, ip, op, scratch);
}

// One page size serves both the memory manager's config and the tests' arithmetic.
inline constexpr uint64_t kPage = 4096;
// Every CountingMemoryManager's range starts here, so `pages` pages cover [kBase, kBase + pages *
// kPage).
inline constexpr uint64_t kBase = 0x1000000;

// The real memory manager over `pages` pages from kBase; forwards every call and counts them.
class CountingMemoryManager final : public memory_manager::IMemoryManager {
 public:
  explicit CountingMemoryManager(uint64_t pages) {
    conf_mgmnt::proxy::MemoryManager config;
    config.mem_size = pages * kPage;
    config.page_size = kPage;
    config.start_addr = kBase;
    // No reserved occupancy or LLM range, so every page of the range can be booked.
    config.reserved_occupancy_size = 0;
    config.llm_reserved_start_addr = 0;
    config.llm_reserved_size = 0;
    // Success is kept rather than thrown, so fixtures assert initialised() in SetUp.
    ok_ = real_.init(config) == 0;
  }

  [[nodiscard]] bool initialised() const { return ok_; }
  // Reads the real manager's stats at the moment of the call; tests compare it before and after to
  // see that every booking was given back.
  [[nodiscard]] uint64_t free_bytes() { return real_.get_stats()->snapshot().free_mem; }

  [[nodiscard]] std::string get_instance_name() const override { return real_.get_instance_name(); }
  // Start and run do nothing: the wrapper needs no thread of its own.
  int start() override { return 0; }
  [[nodiscard]] int init(const conf_mgmnt::proxy::MemoryManager& config) override {
    return real_.init(config);
  }
  int run() override { return 0; }
  int clear() override { return real_.clear(); }
  [[nodiscard]] std::optional<uint64_t> allocate(uint64_t size) override {
    // Counted before forwarding, so refused calls count too, as the zero-byte booking case
    // expects.
    allocate_calls.fetch_add(1);
    return real_.allocate(size);
  }
  [[nodiscard]] std::optional<uint64_t> allocate_at(uint64_t address, uint64_t size) override {
    allocate_at_calls.fetch_add(1);
    return real_.allocate_at(address, size);
  }
  bool free(uint64_t address) override {
    free_calls.fetch_add(1);
    return real_.free(address);
  }
  [[nodiscard]] std::shared_ptr<memory_manager::Stats> get_stats() override {
    return real_.get_stats();
  }

  // Atomic because borrowers on several threads book and free at once; tests reset them by
  // assignment between cases.
  std::atomic<int> allocate_calls{0};
  std::atomic<int> allocate_at_calls{0};
  std::atomic<int> free_calls{0};

 private:
  // The memory manager every call is forwarded to.
  memory_manager::MemoryManager real_{"MemoryManager_0"};
  bool ok_ = false;
};

// Settings for tests: `slots` sets, short waits, few attempts.
inline conf_mgmnt::proxy::TensorManager small_settings(
    conf_mgmnt::proxy::TensorAllocationStrategy strategy, uint64_t slots = 3,
    uint64_t attempts = 3) {
  conf_mgmnt::proxy::TensorManager s;
  s.allocation_strategy = strategy;
  s.preallocated_slots = slots;
  // A sleep of 1 keeps each wait short.
  s.thread_sleep_time = 1;
  // `attempts` bounds how many times a request for a set is tried before it gives up.
  s.max_trail_count = attempts;
  return s;
}

// How many of `sets` may be lent now (0 for none).
inline int lendable_sets(const std::shared_ptr<IOSBufferList>& sets) {
  int count = 0;
  // A null list is counted as an empty one.
  for (const auto& set : sets ? *sets : IOSBufferList{}) {
    // Entries that are not an IOSBuffer count as not lendable.
    const auto ios = std::dynamic_pointer_cast<IOSBuffer>(set);
    count += ios && ios->is_available() ? 1 : 0;
  }
  return count;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Borrows sets of `model` until none is left; each wait for one more runs out quickly.
inline std::vector<std::shared_ptr<IOSBufferEnvelope>> borrow_all(
    ITensorManager& manager, const std::shared_ptr<model::IModel>& model) {
  // Scales waits down by a thousand, so the request that finds no set left gives up quickly; the
  // old scale returns when the function does.
  concurrent::ScopedWaitScale fast(0.001);
  std::vector<std::shared_ptr<IOSBufferEnvelope>> taken;
  // Stops at the first request that comes back empty; everything taken stays lent, and the caller
  // must return it.
  while (std::optional<std::shared_ptr<IOSBufferEnvelope>> envelope =
             manager.get_ios_buffer(model)) {
    taken.push_back(*envelope);
  }
  return taken;
}

}  // namespace vlt::zeu::proxy::tensor_manager::testing
