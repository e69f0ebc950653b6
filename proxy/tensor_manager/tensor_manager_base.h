// What both tensor managers share: the settings they keep, the making of tensors and the wait for
// a buffer set that may be lent. Thread-safe; the members are fixed at construction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/concurrent/queue.h"
#include "common/logging/logger_facade.h"
#include "proxy/tensor_manager/i_tensor_manager.h"

namespace vlt::zeu::proxy::tensor_manager {

using IOSBufferQueue = concurrent::Queue<std::shared_ptr<IOSBuffer>>;

// The pause between two attempts to get a buffer set (scaled in tests).
void sleep_between_attempts(uint64_t sleep_ms);

// The next set of `queue` that may be lent: at most `max_attempts` attempts, each waiting up to one
// second for a set and then sleeping `sleep_ms`. An empty entry (of an empty group) or an expired
// set is dropped without counting an attempt; `on_expired` is told of the set. Empty pointer when
// the attempts ran out.
std::shared_ptr<IOSBuffer> take_lendable(
    IOSBufferQueue& queue, uint64_t max_attempts, uint64_t sleep_ms,
    const std::function<void(const std::shared_ptr<IOSBuffer>&)>& on_expired);

class TensorManagerBase : public ITensorManager {
 public:
  // Empty pointer: false; else the tensor's deallocate.
  bool deallocate_tensor(const std::shared_ptr<ITensor>& tensor) override;
  [[nodiscard]] std::string get_instance_name() const override { return name_; }
  [[nodiscard]] std::shared_ptr<Stats> get_stats() override { return stats_; }

 protected:
  TensorManagerBase(std::string name, const conf_mgmnt::proxy::TensorManager& settings,
                    std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                    std::shared_ptr<Stats> stats);

  // A tensor of `size` bytes at `address` (0: anywhere), or nothing, logged to `log`, when the
  // memory manager refuses the booking.
  std::optional<std::shared_ptr<ITensor>> make_tensor(logger::LoggerFacade& log, uint64_t size,
                                                      uint64_t address);

  std::shared_ptr<IOSBuffer> take_lendable(
      IOSBufferQueue& queue,
      const std::function<void(const std::shared_ptr<IOSBuffer>&)>& on_expired) const {
    return tensor_manager::take_lendable(queue, max_trail_count_, thread_sleep_time_ms_,
                                         on_expired);
  }
  void sleep_between_attempts() const {
    tensor_manager::sleep_between_attempts(thread_sleep_time_ms_);
  }

  const std::string name_;
  const conf_mgmnt::proxy::TensorManager settings_;
  const std::shared_ptr<memory_manager::IMemoryManager> memory_manager_;
  const std::shared_ptr<Stats> stats_;
  const uint32_t slots_;
  const uint64_t alignment_;
  const uint64_t padding_;
  const uint64_t max_trail_count_;
  const uint64_t thread_sleep_time_ms_;
};

}  // namespace vlt::zeu::proxy::tensor_manager
