#include "common/concurrent/task.h"

#include <pthread.h>
#include <signal.h>

#include <limits>

#include "common/logging/thread_name.h"
#include "common/random/random.h"

namespace vlt::zeu::concurrent::detail {

int32_t draw_task_seed() {
  // From the creating thread's generator, so that the chain of task seeds follows from the
  // process seed and the order in which tasks are made.
  return utils::rand(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

int32_t enter_task_thread(const std::string& name, int32_t seed) {
  // A write to a peer that has gone raises SIGPIPE on the writing thread; in the client library
  // the host application owns the signal's handling, so our own threads block it and see EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  logger::set_thread_name(name);
  utils::seed_thread_rng(static_cast<uint32_t>(seed));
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
