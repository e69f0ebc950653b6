/*
 * Holds what the tensor managers share: construction copies the settings into const members,
 * make_tensor turns a refused booking into an empty optional with an error log, and take_lendable
 * pulls the next usable buffer set from a queue. Only timed-out waits count as attempts; empty and
 * expired entries are dropped for free. give_up is checked before each wait, during it and after a
 * set is taken.
 */
#include "proxy/tensor_manager/tensor_manager_base.h"

#include <chrono>
#include <ios>
#include <thread>
#include <utility>

#include "common/concurrent/wait_scale.h"
#include "proxy/tensor_manager/tensor.h"

namespace vlt::zeu::proxy::tensor_manager {
namespace {

constexpr std::chrono::milliseconds kSetWait{1000};

}  // namespace

TensorManagerBase::TensorManagerBase(std::string name,
                                     const conf_mgmnt::proxy::TensorManager& settings,
                                     std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                                     std::shared_ptr<Stats> stats)
    : name_(std::move(name)),
      settings_(settings),
      memory_manager_(std::move(memory_manager)),
      stats_(std::move(stats)),
      slots_(static_cast<uint32_t>(settings.preallocated_slots)),
      alignment_(settings.alignment_bytes),
      padding_(settings.padding_size),
      max_trail_count_(settings.max_trail_count),
      thread_sleep_time_ms_(settings.thread_sleep_time) {}

bool TensorManagerBase::deallocate_tensor(const std::shared_ptr<ITensor>& tensor) {
  return tensor ? tensor->deallocate() : false;
}

std::optional<std::shared_ptr<ITensor>> TensorManagerBase::make_tensor(logger::LoggerFacade& log,
                                                                       uint64_t size,
                                                                       uint64_t address) {
  // Construction does not fail on refusal; the empty address pointer is the only sign of it.
  auto tensor = std::make_shared<Tensor>(memory_manager_, size, alignment_, padding_, address);
  if (tensor->get_address_ptr()) {
    return tensor;
  }
  if (address == 0) {
    log.error("Failed to allocate memory for a tensor of size: ", size);
  } else {
    log.error("Failed to allocate memory for a tensor of size: ", size, "at location=0x", std::hex,
              address);
  }
  return std::nullopt;
}

std::shared_ptr<IOSBuffer> take_lendable(
    IOSBufferQueue& queue, uint64_t max_attempts, uint64_t sleep_ms,
    const std::function<bool()>& give_up,
    const std::function<void(const std::shared_ptr<IOSBuffer>&)>& on_expired) {
  uint64_t attempts = 0;
  // Only waits that time out use up an attempt. With max_attempts 3 and sleep_ms 10, an empty
  // queue costs up to three one-second waits plus three 10 ms sleeps before nullptr.
  while (attempts < max_attempts && !give_up()) {
    std::optional<std::shared_ptr<IOSBuffer>> head = queue.wait_pop_unless(kSetWait, give_up);
    if (!head) {
      // The wait ended because give_up became true, so the loop stops without sleeping.
      if (give_up()) {
        break;
      }
      sleep_between_attempts(sleep_ms);
      ++attempts;
      continue;
    }
    if (!*head) {
      // Empty entries are dropped without using an attempt.
      continue;
    }
    if ((*head)->is_expired()) {
      // An expired set is handed to on_expired and never pushed back, so it leaves the queue for
      // good.
      on_expired(*head);
      continue;
    }
    if (give_up()) {
      // Another borrower may still have a use for it (a set of a shared pool, or one taken as
      // the device stops).
      queue.push(std::move(*head));
      break;
    }
    return std::move(*head);
  }
  return nullptr;
}

void sleep_between_attempts(uint64_t sleep_ms) {
  std::this_thread::sleep_for(concurrent::scaled_wait(std::chrono::milliseconds(sleep_ms)));
}

}  // namespace vlt::zeu::proxy::tensor_manager
