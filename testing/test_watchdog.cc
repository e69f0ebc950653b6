// Linked into every test binary (oxa_add_tests): standard output is line-buffered from the start,
// so that what a test printed is there even when CTest kills it; and under CTest (which sets
// OXA_TEST_WATCHDOG_S below its own time-out) a test still running after that many seconds is
// reported with the stack of the thread that runs it, where it waits, and the process ends
// failed before CTest kills it in silence. The watch runs on a thread of its own; the test's
// thread only takes its stack in a signal handler.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vlt::zeu::testing {
namespace {

constexpr int kMaxFrames = 64;
void* g_frames[kMaxFrames];
std::atomic<int> g_frame_count{-1};

void take_stack(int) { g_frame_count.store(::backtrace(g_frames, kMaxFrames)); }

// The symbol the dynamic linker knows for `frame` (demangled), or its object's name.
std::string linker_name(const Dl_info& info) {
  if (info.dli_sname == nullptr) {
    return info.dli_fname;
  }
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
  return status == 0 ? plain.get() : info.dli_sname;
}

// "function at file:line" for each return address, through one addr2line per object where the
// build's tools are at hand; else the symbol the dynamic linker knows, or the object and offset.
std::vector<std::string> describe(void* const* frames, int count) {
  std::vector<std::string> out(static_cast<std::size_t>(count));
  std::map<std::string, std::vector<std::pair<int, unsigned long>>> by_object;
  for (int i = 0; i < count; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) {
      char text[32];
      std::snprintf(text, sizeof text, "%p", frames[i]);
      out[static_cast<std::size_t>(i)] = text;
      continue;
    }
    // The call's own line: the return address is the instruction after it.
    const auto offset = static_cast<unsigned long>(static_cast<char*>(frames[i]) -
                                                   static_cast<char*>(info.dli_fbase) - 1);
    char where[32];
    std::snprintf(where, sizeof where, " (+0x%lx)", offset + 1);
    out[static_cast<std::size_t>(i)] = linker_name(info) + where;
    by_object[info.dli_fname].emplace_back(i, offset);
  }
  for (const auto& [object, wanted] : by_object) {
    std::string command = "addr2line -Cfpi -e '" + object + "'";
    for (const auto& [index, offset] : wanted) {
      char address[24];
      std::snprintf(address, sizeof address, " 0x%lx", offset);
      command += address;
    }
    FILE* tool = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (tool == nullptr) {
      continue;
    }
    // One line per address, each followed by the lines of the calls inlined there.
    std::size_t next = 0;
    char line[2048];
    while (std::fgets(line, sizeof line, tool) != nullptr) {
      std::string text(line);
      while (!text.empty() && text.back() == '\n') {
        text.pop_back();
      }
      const bool inlined = text.rfind(" (inlined by)", 0) == 0;
      if (!inlined) {
        ++next;
      }
      if (next == 0 || next > wanted.size() || text.rfind("??", 0) == 0) {
        continue;
      }
      std::string& entry = out[static_cast<std::size_t>(wanted[next - 1].first)];
      entry = inlined ? entry + "\n[ WATCHDOG ]     " + text : text;
    }
    (void)::pclose(tool);
  }
  return out;
}

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(std::chrono::seconds bound) : bound_(bound) {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads the unwinder now, not in the signal handler
    // Every signal blocked on its thread, as it inherits: a signal sent to the process (a stop
    // signal a test sends itself) goes to the threads of the test as it would without it.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &before);
    thread_ = std::thread([this] { run(); });
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  ~Watchdog() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void OnTestStart(const ::testing::TestInfo& test) override {
    {
      std::lock_guard lock(mu_);
      name_ = std::string(test.test_suite_name()) + "." + test.name();
      runner_ = ::pthread_self();
      deadline_ = std::chrono::steady_clock::now() + bound_;
    }
    changed_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }

 private:
  void run() {
    (void)::pthread_setname_np(::pthread_self(), "test_watchdog");
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!deadline_) {
        changed_.wait(lock);
      } else if (std::chrono::steady_clock::now() < *deadline_) {
        changed_.wait_until(lock, *deadline_);
      } else {
        report();
      }
    }
  }

  // The test's thread gives its stack through SIGURG, which nothing in the tests uses; then the
  // process ends, as CTest would end it a little later.
  void report() {
    struct sigaction action {};
    action.sa_handler = take_stack;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGURG, &action, nullptr);
    (void)::pthread_kill(runner_, SIGURG);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_frame_count.load() < 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "[ WATCHDOG ] %s is still running after %lld s; its thread waits in:\n",
                 name_.c_str(), static_cast<long long>(bound_.count()));
    const int count = g_frame_count.load();
    // Frame 0 is the handler, 1 the signal's return.
    if (count > 2) {
      const std::vector<std::string> frames = describe(g_frames + 2, count - 2);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        std::fprintf(stderr, "[ WATCHDOG ]   #%zu %s\n", i, frames[i].c_str());
      }
    }
    if (count < 0) {
      std::fprintf(stderr, "[ WATCHDOG ]   (its stack could not be taken)\n");
    }
    std::fprintf(stderr, "[  FAILED  ] %s (hung)\n", name_.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }

  const std::chrono::seconds bound_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::string name_;
  pthread_t runner_{};
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::thread thread_;
};

// Set up as a global environment, which gtest allows to be registered before main: the listener
// is added once the tests run.
class WatchdogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (installed_) {
      return;  // --gtest_repeat sets the environments up again
    }
    installed_ = true;
    const char* text = std::getenv("OXA_TEST_WATCHDOG_S");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    if (seconds > 0) {
      ::testing::UnitTest::GetInstance()->listeners().Append(
          new Watchdog(std::chrono::seconds(seconds)));
    }
  }

 private:
  bool installed_ = false;
};

[[maybe_unused]] const bool g_line_buffered = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;
[[maybe_unused]] ::testing::Environment* const g_watchdog =
    ::testing::AddGlobalTestEnvironment(new WatchdogEnvironment);

}  // namespace
}  // namespace vlt::zeu::testing
