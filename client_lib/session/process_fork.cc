#include "client_lib/session/process_fork.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "client_lib/session/session_registry.h"
#include "client_lib/shm/shm_registry.h"
#include "client_lib/transporter/descriptor_ledger.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/monitor.h"

namespace vlt::zeu::client_lib {
namespace {

std::atomic<uint64_t> generation{0};
std::atomic<SessionRegistry*> installed{nullptr};

// Constant-initialised, so that units may add to them from their own static initialisation.
constexpr std::size_t kMaxAddedLocks = 4;
constinit ForkLock added_locks[kMaxAddedLocks]{};
constinit std::atomic<std::size_t> added_count{0};
// How many of them the fork under way took (the forking thread's alone).
constinit std::size_t taken_count = 0;

// The registry's lock first, as everywhere; the others are innermost locks, taken in one order.
// These handlers take the locks in one and release them in another, which the lock analysis
// cannot follow: they are unchecked.
void before_fork() NO_THREAD_SAFETY_ANALYSIS {
  installed.load()->lock_for_fork();
  taken_count = added_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < taken_count; ++i) {
    added_locks[i].lock();
  }
  get_shm_registry().lock_for_fork();
  lock_descriptors_for_fork();
}

void unlock_added_locks() {
  for (std::size_t i = taken_count; i > 0; --i) {
    added_locks[i - 1].unlock();
  }
}

void after_fork_in_parent() NO_THREAD_SAFETY_ANALYSIS {
  unlock_descriptors_in_parent();
  get_shm_registry().unlock_after_fork();
  unlock_added_locks();
  installed.load()->unlock_in_parent();
}

// Only what is safe in a child of a threaded process: closing descriptors, flags, unlocking.
void after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
  generation.fetch_add(1);
  close_descriptors_in_child();
  get_shm_registry().unlock_after_fork();
  unlock_added_locks();
  installed.load()->unlock_in_child();
}

}  // namespace

uint64_t process_generation() { return generation.load(); }

bool add_fork_lock(ForkLock fork_lock) {
  const std::size_t count = added_count.load(std::memory_order_relaxed);
  if (count == kMaxAddedLocks) {
    return false;
  }
  added_locks[count] = fork_lock;
  added_count.store(count + 1, std::memory_order_release);
  return true;
}

void install_fork_handlers(SessionRegistry& registry) {
  SessionRegistry* expected = nullptr;
  if (installed.compare_exchange_strong(expected, &registry)) {
    // A fork runs the handlers installed last first: the Monitor's go in before these, so that its
    // locks are taken after the library's, in the order a session's start takes them (the
    // registry's lock, then the Monitor's as the loop's task is made).
    (void)concurrent::Monitor::instance();
    (void)pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  }
}

}  // namespace vlt::zeu::client_lib
