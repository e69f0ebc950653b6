#include "common/concurrent/spare_core.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vlt::zeu::concurrent {
namespace {

constexpr std::chrono::milliseconds kSampleEvery{1};
// How long an event loop's thread keeps polling after its last activity before it sleeps.
constexpr std::chrono::microseconds kPollAfterActivity{50};

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return CPU_COUNT(&set);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// The machine's load: its runnable threads averaged over the last minute, or -1. Asked of the
// kernel without opening a file, so that no descriptor comes and goes under the application.
double machine_load() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) {
    return -1;
  }
  return static_cast<double>(info.loads[0]) / static_cast<double>(1U << SI_LOAD_SHIFT);
}

std::atomic<int64_t> sampled_at{0};  // steady-clock nanoseconds of the last sample; 0: none yet
std::atomic<bool> spare{false};
std::atomic<int> forced{-1};  // a test's answer (0 or 1), or -1
thread_local uint64_t loop_activity = 0;  // an event loop's thread's count of activity
// The count at which the thread may sleep: when it last stopped polling or noted a rest.
thread_local uint64_t quiet_at = 0;
thread_local uint64_t rests = 0;  // the thread's count of rests noted

}  // namespace

bool spare_core() {
  if (const int answer = forced.load(std::memory_order_relaxed); answer >= 0) {
    return answer == 1;
  }
  static const int cores = usable_cores();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = sampled_at.load(std::memory_order_relaxed);
  // One thread samples; the others take the last answer meanwhile.
  if (now - last >= std::chrono::nanoseconds(kSampleEvery).count() &&
      sampled_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    const double load = machine_load();
    spare.store(load >= 0 && load < cores, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

ScopedSpareCore::ScopedSpareCore(bool answer) { forced.store(answer ? 1 : 0); }

ScopedSpareCore::~ScopedSpareCore() { forced.store(-1); }

void note_loop_activity() { ++loop_activity; }

void note_loop_rest() {
  quiet_at = loop_activity;
  ++rests;
}

void poll_after_activity(const std::function<bool()>& turn,
                         const std::function<bool()>& expecting) {
  const auto expected = [&expecting] { return expecting && expecting(); };
  uint64_t seen = loop_activity;
  if (seen == quiet_at && !expected()) {
    return;  // nothing suggests more is coming
  }
  const uint64_t rests_before = rests;
  auto until = std::chrono::steady_clock::now() + kPollAfterActivity;
  while (spare_core() && turn()) {
    // A peer woken by this thread's last write is often queued on this very core (the kernel
    // expects the writer to sleep next): it runs at once instead of after this thread's slice.
    ::sched_yield();
    const auto now = std::chrono::steady_clock::now();
    if (loop_activity == quiet_at && rests != rests_before) {
      return;  // a rest noted while polling, and nothing since
    }
    if (loop_activity != seen) {
      seen = loop_activity;
      until = now + kPollAfterActivity;
    } else if (now >= until && !expected()) {
      break;
    }
  }
  quiet_at = loop_activity;
}

}  // namespace vlt::zeu::concurrent
