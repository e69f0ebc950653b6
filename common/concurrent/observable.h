// The common face of every named task, queue and map, as the Monitor sees it.
// Implementations say which of their operations are thread-safe (all of the toolkit's are).
#pragma once

#include <cstdint>
#include <string>

namespace vlt::zeu::concurrent {

class Observable {
 public:
  virtual ~Observable() = default;
  // The task thread's id once it ran; -1 for queues and maps.
  [[nodiscard]] virtual int32_t get_thread_id() const = 0;
  [[nodiscard]] virtual std::string get_name() const = 0;
  // Tasks: true once per ended run (collects the run's result). Queues and maps: always true.
  virtual bool is_finished() = 0;
  [[nodiscard]] virtual bool is_task() const = 0;
  // A counter that moves while the object makes progress; read without the object's lock.
  [[nodiscard]] virtual uint64_t get_progress() const = 0;
  // Ends the Monitor's observation (a task also gets its stop flag set). Throws
  // std::bad_weak_ptr when the object is not owned by a shared pointer.
  virtual void stop() = 0;
};

}  // namespace vlt::zeu::concurrent
