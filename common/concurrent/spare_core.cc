#include "common/concurrent/spare_core.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/watch.h"

namespace vlt::zeu::concurrent {
namespace {


// The "running/all" field of the kernel's load line ("0.52 0.58 0.59 3/210 4711"): the fourth.
// -1 when the text is not of that form.
int running_field(const char* text, std::size_t size) {
  std::size_t at = 0;
  for (int skipped = 0; skipped < 3; ++skipped) {
    while (at < size && text[at] != ' ') {
      ++at;
    }
    if (at == size) {
      return -1;
    }
    ++at;
  }
  int running = 0;
  const std::size_t first = at;
  for (; at < size && text[at] >= '0' && text[at] <= '9' && at - first < 9; ++at) {
    running = running * 10 + (text[at] - '0');
  }
  return at > first && at < size && text[at] == '/' ? running : -1;
}

std::atomic<int64_t> sampled_at{0};  // steady-clock nanoseconds of the last sample; 0: none yet
std::atomic<bool> spare{false};
std::atomic<int> forced{-1};  // a test's answer (0 or 1), or -1
std::atomic<int> watching{0};  // this process's threads counted by enter_watch
thread_local int watching_here = 0;  // this thread's enter_watch calls not yet left
Mutex sampling;               // held by the thread that takes a sample
SpareCoreSamples samples GUARDED_BY(sampling);
thread_local uint64_t loop_activity = 0;  // an event loop's thread's count of activity
// The count at which the thread may sleep: when it last stopped polling or noted a rest.
thread_local uint64_t quiet_at = 0;
thread_local uint64_t rests = 0;  // the thread's count of rests noted

}  // namespace

bool SpareCoreSamples::take(Clock::time_point now, int runnable, int cores) {
  if (runnable < 0 || runnable > cores) {
    full_at_ = now;
    open_ = false;
  } else {
    open_ = !full_at_ || now - *full_at_ >= kAgreeFor;
  }
  return open_;
}

namespace {

// The cores spare_core() counts against, read once. Read with the load file's opening (below), so
// that every file the policy reads is opened and closed at one moment: a process that counts its
// descriptors sees none come and go after it.
int watched_cores() {
  static const int cores = usable_cores();
  return cores;
}

}  // namespace

int runnable_threads() {
  // A read at offset 0 makes the kernel write the line anew: one descriptor serves every sample.
  // Opened at the first sample, so that a process that never watches opens nothing.
  static const int load_file = [] {
    (void)watched_cores();
    return ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  }();
  if (load_file < 0) {
    return -1;
  }
  char text[128];
  const ssize_t size = ::pread(load_file, text, sizeof text, 0);
  return size > 0 ? running_field(text, static_cast<std::size_t>(size)) : -1;
}

int runnable_besides_watchers(int runnable, int watching, bool asker_watching) {
  if (runnable < 0) {
    return runnable;
  }
  // The asking thread stays counted, watching or not: beside a load on every core, its own
  // watch would take one.
  const int others = std::max(watching - (asker_watching ? 1 : 0), 0);
  return std::max(1, runnable - others);
}

int cores_of_quota(const char* text, std::size_t size) {
  // "max 100000" (no quota) or "<quota> <period>", both in microseconds.
  int64_t numbers[2] = {0, 0};
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    const std::size_t first = at;
    for (; at < size && text[at] >= '0' && text[at] <= '9' && at - first < 15; ++at) {
      numbers[i] = numbers[i] * 10 + (text[at] - '0');
    }
    const bool ends = i == 0 ? at < size && text[at] == ' ' : at == size || text[at] == '\n';
    if (at == first || !ends) {
      return 0;
    }
    ++at;
  }
  if (numbers[0] <= 0 || numbers[1] <= 0) {
    return 0;
  }
  // A quota of one and a half cores lets two threads run part of the time: it counts as two.
  return static_cast<int>(std::min<int64_t>((numbers[0] + numbers[1] - 1) / numbers[1], 1 << 20));
}

namespace {

// Reads a small file whole into `text`; its size, or -1.
ssize_t read_small_file(const char* path, char* text, std::size_t room) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return -1;
  }
  const ssize_t size = ::read(file, text, room);
  ::close(file);
  return size;
}

// The cores the CPU quota of this process's cgroup (v2) grants; 0: no quota, or none known.
int quota_cores() {
  char text[512];
  const ssize_t size = read_small_file("/proc/self/cgroup", text, sizeof text - 1);
  if (size <= 0) {
    return 0;
  }
  // The v2 line is "0::<path>\n".
  const std::string_view lines(text, static_cast<std::size_t>(size));
  const std::size_t start = lines.rfind("0::", lines.size());
  if (start == std::string_view::npos || (start != 0 && lines[start - 1] != '\n')) {
    return 0;
  }
  std::string_view path = lines.substr(start + 3);
  path = path.substr(0, path.find('\n'));
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos) {
    return 0;
  }
  std::string file("/sys/fs/cgroup");
  file.append(path == "/" ? std::string_view() : path).append("/cpu.max");
  char limit[64];
  const ssize_t limit_size = read_small_file(file.c_str(), limit, sizeof limit);
  return limit_size > 0 ? cores_of_quota(limit, static_cast<std::size_t>(limit_size)) : 0;
}

}  // namespace

int usable_cores() {
  int cores = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    cores = CPU_COUNT(&set);
  } else if (const long online = ::sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
    cores = static_cast<int>(online);
  }
  if (const int quota = quota_cores(); quota > 0) {
    cores = std::min(cores, quota);
  }
  return std::max(cores, 1);
}

bool spare_core() {
  if (const int answer = forced.load(std::memory_order_relaxed); answer >= 0) {
    return answer == 1;
  }
  const int cores = watched_cores();
  const auto now = SpareCoreSamples::Clock::now();
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = sampled_at.load(std::memory_order_relaxed);
  // One thread samples; the others take the last answer meanwhile (also a thread that finds the
  // sample due while one taken a millisecond ago is still being read).
  if (now_ns - last >= std::chrono::nanoseconds(SpareCoreSamples::kSampleEvery).count() &&
      sampled_at.compare_exchange_strong(last, now_ns, std::memory_order_relaxed) &&
      sampling.try_lock()) {
    const int runnable = runnable_besides_watchers(
        runnable_threads(), watching.load(std::memory_order_relaxed), watching_here > 0);
    spare.store(samples.take(now, runnable, cores), std::memory_order_relaxed);
    sampling.unlock();
  }
  return spare.load(std::memory_order_relaxed);
}

namespace detail {

bool enter_watch(int most) {
  if (watching_here > 0) {
    ++watching_here;
    return true;
  }
  int now = watching.load(std::memory_order_relaxed);
  do {
    if (most > 0 && now >= most) {
      return false;
    }
  } while (!watching.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  watching_here = 1;
  return true;
}

void leave_watch() {
  if (--watching_here == 0) {
    watching.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool thread_watching() { return watching_here > 0; }

}  // namespace detail

int watching_threads() { return watching.load(std::memory_order_relaxed); }

ScopedSpareCore::ScopedSpareCore(bool answer) { forced.store(answer ? 1 : 0); }

ScopedSpareCore::~ScopedSpareCore() { forced.store(-1); }

void note_loop_activity() { ++loop_activity; }

void note_loop_rest() {
  quiet_at = loop_activity;
  ++rests;
}

void poll_after_activity(const std::function<bool()>& turn) {
  if (loop_activity == quiet_at) {
    return;  // nothing suggests more is coming
  }
  const uint64_t rests_before = rests;
  // Each look is a turn of the loop; a peer woken by this thread's last write is often queued on
  // this very core (the kernel expects the writer to sleep next), and runs during the yield
  // between looks instead of after this thread's slice.
  (void)watch_for(
      [&] { return !turn() || (loop_activity == quiet_at && rests != rests_before); },
      std::chrono::steady_clock::time_point::max());
  quiet_at = loop_activity;
}

}  // namespace vlt::zeu::concurrent
