/*
 * Tests the client log backend by capturing standard error in a temporary file, logging through
 * get_logger and comparing the text with times masked. Time and prefix formats are checked
 * directly with fixed local times, and a multi-thread test checks that lines stay whole and in
 * each thread's order.
 */
#include "client_lib/logging/client_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlt::zeu::client_lib {
namespace {

// Redirects standard error into a temporary file until take() or destruction.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = testing::TempDir() + "client_logger_stderr_XXXXXX";
    fd_ = mkstemp(path_.data());
    saved_ = dup(STDERR_FILENO);
    // Flushed before the swap so text that stdio still buffers goes to the real standard error,
    // not into the capture.
    std::fflush(stderr);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  // Everything written so far; standard error is back to normal afterwards.
  std::string take() {
    restore();
    std::string text;
    char chunk[4096];
    // The capture file shares its offset with the redirected descriptor, which sits at the end
    // after the writes, so it is rewound first.
    lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd_, chunk, sizeof(chunk))) > 0;) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  // saved_ is reset to -1, so take() followed by the destructor restores only once.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

// Each line with its twelve-digit time replaced by "<time>"; a line without one stays as it is.
std::string mask_times(const std::string& text) {
  std::istringstream lines(text);
  std::string masked;
  for (std::string line; std::getline(lines, line);) {
    // A timed line has ':DODUDU[' at 1..8, twelve digits at 9..20 and ']' at 21;
    // 'I:DODUDU[251231235959] x' becomes 'I:DODUDU[<time>] x'.
    const bool has_time =
        line.size() >= 22 && line.compare(1, 8, ":DODUDU[") == 0 && line[21] == ']' &&
        std::all_of(line.begin() + 9, line.begin() + 21, [](char c) { return c >= '0' && c <= '9'; });
    masked += has_time ? line.replace(9, 12, "<time>") : line;
    masked += '\n';
  }
  return masked;
}

TEST(ClientLogger, LineFormats) {
  StderrCapture capture;
  auto session = logger::get_logger("Session");
  auto glb = logger::get_logger("glb", "fs");
  auto transporter = logger::get_logger("UVTransporter");
  session->info("infer success", 5);
  glb->warning("disk", "full");
  transporter->error("failed stop async err=", -22, " str=", "invalid argument");
  session->info("v", std::hex, 255, 16);
  session->critical("stopping");
  // The expected text shows arguments joined by one space, hence the double space before 'str='
  // and in 'v  ff', and the hex manipulator still applying to 16.
  EXPECT_EQ(mask_times(capture.take()),
            "I:DODUDU[<time>] infer success 5\n"
            "W:DODUDU[<time>] [fs] disk full\n"
            "E:DODUDU[<time>] [UVTransporter] failed stop async err= -22  str= invalid argument\n"
            "I:DODUDU[<time>] v  ff 10\n"
            "E:DODUDU[<time>] [Session] stopping\n");
}

TEST(ClientLogger, TraceAndDebugAreNeverWritten) {
  StderrCapture capture;
  auto log = logger::get_logger("ClientApi");
  // A new logger starts at info, so trace and debug must write nothing.
  EXPECT_EQ(log->level(), logger::kInfo);
  log->trace("in wait_for_infer_completion");
  log->debug("get session ", static_cast<const void*>(log.get()));
  EXPECT_EQ(capture.take(), "");
}

TEST(ClientLogger, EachCallMakesItsOwnFacade) {
  auto a = logger::get_logger("Session");
  auto b = logger::get_logger("Session");
  EXPECT_NE(a, b);
  EXPECT_EQ(a->name(), "Session");
  EXPECT_EQ(b->name(), "Session");
  EXPECT_FALSE(a->backend()->fixed_width_pointers());
}

TEST(ClientLogger, PointersPrintAsTheStreamDoes) {
  StderrCapture capture;
  int value = 0;
  // Built with a plain ostream: the line must show the pointer exactly as operator<< prints it.
  logger::get_logger("Client")->info("get session", &value);
  std::ostringstream pointer;
  pointer << static_cast<const void*>(&value);
  const std::string text = capture.take();
  EXPECT_NE(text.find("] get session " + pointer.str() + "\n"), std::string::npos) << text;
}

// The moment that local clocks show as the given date and time.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // tm_isdst -1 lets mktime decide daylight saving, so the given wall-clock time is kept.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

TEST(ClientLogTime, TwelveDigitsOfLocalTime) {
  // Two-digit year and leading zeros in every field: 2001-02-03 04:05:06 gives 010203040506.
  EXPECT_EQ(format_log_time(local_time(2025, 12, 31, 23, 59, 59)), "251231235959");
  EXPECT_EQ(format_log_time(local_time(2001, 2, 3, 4, 5, 6)), "010203040506");
}

TEST(ClientLogPrefix, NamesOnlyWarningsAndErrors) {
  struct Case {
    int32_t level;
    const char* prefix;
  };
  const Case cases[] = {{logger::kTrace, "T:DODUDU[010203040506] "},
                        {logger::kDebug, "D:DODUDU[010203040506] "},
                        {logger::kInfo, "I:DODUDU[010203040506] "},
                        {logger::kWarning, "W:DODUDU[010203040506] [shown] "},
                        {logger::kError, "E:DODUDU[010203040506] [shown] "}};
  const std::time_t when = local_time(2001, 2, 3, 4, 5, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::ostringstream os;
    write_line_prefix(os, c.level, "shown", when);
    EXPECT_EQ(os.str(), c.prefix);
  }
}

TEST(ClientLogger, LinesOfManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto log = logger::get_logger("worker", "worker_" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        // Long lines of one repeated letter make any interleaving between threads show up as mixed
        // letters or broken lines.
        log->warning("thread", t, "line", i, std::string(100, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::istringstream lines(mask_times(capture.take()));
  std::vector<int> next_line(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // "W:DODUDU[<time>] [worker_T] thread T line I <100 letters of T>", lines of a thread in order.
    const std::string head = "W:DODUDU[<time>] [worker_";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    // Indices are 0..7, so the one character after 'worker_' is the whole index.
    const int t = line[head.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // next_line[t]++ checks that each thread's lines arrive in the order it wrote them.
    const std::string expected = head + std::to_string(t) + "] thread " + std::to_string(t) +
                                 " line " + std::to_string(next_line[t]++) + " " +
                                 std::string(100, static_cast<char>('a' + t));
    ASSERT_EQ(line, expected);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
