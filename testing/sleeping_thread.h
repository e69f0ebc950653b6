// Test helper: waits until another thread of this process sleeps in the kernel (for example in
// a condition variable's wait), read from /proc. Lets a test make a change only once its
// waiters really wait. Test-only, Linux only.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vlt::zeu::fakes {

// The calling thread's kernel id.
inline pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True once thread `tid` of this process is in state S (sleeping); false when `timeout` passed
// first.
inline bool wait_until_sleeping(pid_t tid, std::chrono::milliseconds timeout) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // "tid (name) S ...": the name may hold blanks and parentheses, the state follows the last.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::yield();
  }
}

}  // namespace vlt::zeu::fakes
