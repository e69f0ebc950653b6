#include "common/concurrent/task.h"

#include "common/logging/thread_name.h"

namespace vlt::zeu::concurrent::detail {

int32_t draw_task_seed() {
  // Per-thread random numbers arrive with the random-number unit; until then every task
  // starts from the same seed.
  return 0;
}

int32_t enter_task_thread(const std::string& name, int32_t /*seed*/) {
  logger::set_thread_name(name);
  std::string thread_name;
  int32_t id = -1;
  logger::get_thread_name(thread_name, id);
  return id;
}

void log_task_exception(logger::LoggerFacade& logger, const std::string& name,
                        const char* what) noexcept {
  try {
    logger.error("caught exception while running task: {}, exception: {}", name, what);
  } catch (...) {
    // The line was written; its error limit asked for a throw that would end the thread.
  }
}

}  // namespace vlt::zeu::concurrent::detail
