// What both tensor managers share: the settings they keep, the making of tensors and the wait for
// a buffer set that may be lent. Thread-safe; the members are fixed at construction.
#pragma once

#include <atomic>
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
// the attempts ran out, and at once once `give_up` is true: it is asked before each wait and
// whenever the queue's waiters are woken (Queue::wait_pop_unless says what it may do); a set
// taken just as it became true goes back unless it is expired.
std::shared_ptr<IOSBuffer> take_lendable(
    IOSBufferQueue& queue, uint64_t max_attempts, uint64_t sleep_ms,
    const std::function<bool()>& give_up,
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

  // As the free function; the wait also ends once the manager has ended (exit) or `gone` is true
  // (lock-free, see Queue::wait_pop_unless).
  std::shared_ptr<IOSBuffer> take_lendable(
      IOSBufferQueue& queue, const std::function<bool()>& gone,
      const std::function<void(const std::shared_ptr<IOSBuffer>&)>& on_expired) const {
    const std::function<bool()> give_up = [&] { return ended_.load() || gone(); };
    return tensor_manager::take_lendable(queue, max_trail_count_, thread_sleep_time_ms_, give_up,
                                         on_expired);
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
  // Set by exit: the device stops, no set is lent any more and every wait for one ends; whoever
  // sets it wakes the waiters of every queue.
  std::atomic<bool> ended_{false};
};

}  // namespace vlt::zeu::proxy::tensor_manager
