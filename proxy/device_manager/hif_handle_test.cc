/*
 * Tests HifHandle's command ids, its one-shot promise, its settled actions and its dump. Ids come
 * from one process-wide counter, so the first-value test runs in a death-test child and the
 * uniqueness test races four threads. The promise tests set values from other threads, and check
 * refusals through error lines caught by LogFileCapture.
 */
#include "proxy/device_manager/hif_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"

namespace vlt::zeu::proxy::hif_handle {
namespace {

using namespace std::chrono_literals;
using logger::testing::LogFileCapture;

// Word 0 is filled so the test can show the constructor overwrites it while leaving the code in
// place.
std::shared_ptr<sysapi::hif_req_t> request_with_word0(uint32_t word0) {
  auto request = std::make_shared<sysapi::hif_req_t>();
  request->set_cmd_id(word0);
  request->set_code(sysapi::kHifVisionInfer);
  return request;
}

bool log_has(const LogFileCapture& log, const std::string& part) {
  return log.contents().find(part) != std::string::npos;
}

// The counter belongs to the process: a fresh process is the only place to see its first value.
TEST(HifHandleIds, FirstHandleOfTheProcessTakesTheFirstIdWhateverWordZeroHeld) {
  // The threadsafe style re-executes the test binary for the child, so no earlier test has
  // advanced the counter; _Exit reports the result through the exit code alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HifHandle first(6, request_with_word0(0x12345678), 0);
        HifHandle second(6, request_with_word0(sysapi::kHifCmdIdDirect), 0);
        const bool ok = first.get_cmd_id() == 0xABCD0000 &&
                        first.get_req()->cmd_id() == 0xABCD0000 &&
                        second.get_cmd_id() == 0xABCD0001 &&
                        second.get_req()->cmd_id() == 0xABCD0001 &&
                        second.get_req()->code() == sysapi::kHifVisionInfer;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HifHandleIds, EachHandleTakesTheNextIdAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::future<std::vector<uint32_t>>> makers;
  for (int t = 0; t < kThreads; ++t) {
    makers.push_back(std::async(std::launch::async, [] {
      std::vector<uint32_t> ids;
      for (int i = 0; i < kPerThread; ++i) {
        // A null request is replaced by a zeroed one, so only the id matters here.
        ids.push_back(HifHandle(6, nullptr, 0).get_cmd_id());
      }
      return ids;
    }));
  }
  std::set<uint32_t> all;
  for (auto& maker : makers) {
    for (uint32_t id : maker.get()) {
      EXPECT_TRUE(all.insert(id).second) << std::hex << id;
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  // 800 distinct ids spanning exactly 799 means the fetch_add gave a gapless run, provided no
  // other thread makes handles meanwhile.
  EXPECT_EQ(*all.rbegin() - *all.begin(), static_cast<uint32_t>(kThreads * kPerThread - 1));
}

TEST(HifHandlePromise, ValueSetOnAnotherThreadReachesTheWaiter) {
  LogFileCapture log;
  for (const int value : {kHifAnswerStored, kHifRequestAborted, 7}) {
    SCOPED_TRACE(value);
    HifHandle handle(6, nullptr, 0);
    // The setter may finish before or after the wait begins; wait_for_future checks settled_ under
    // the lock, so either order returns 0.
    std::thread setter([&handle, value] { handle.set_promise_value(value); });
    EXPECT_EQ(handle.wait_for_future(), 0);
    EXPECT_EQ(handle.get_from_future(), value);
    setter.join();
    // The future is spent: a second take is refused, not thrown.
    EXPECT_EQ(handle.get_from_future(), -1);
  }
}

TEST(HifHandlePromise, SecondSettingIsRefusedWithAnErrorLine) {
  LogFileCapture log;
  HifHandle handle(6, nullptr, 0);
  handle.set_promise_value(kHifAnswerStored);
  // The first value stays; only an error line records the second.
  handle.set_promise_value(kHifRequestAborted);
  EXPECT_EQ(handle.get_from_future(), kHifAnswerStored);
  EXPECT_TRUE(log_has(log, "HifHandle::set_promise_value failed"));
}

// Whoever settles the request (an answer, an abort of pending requests) runs what waits for it,
// once, after the value is there; an action asked for later runs at once.
TEST(HifHandlePromise, ActionsWaitingForTheSettlingRunOnceOnTheSettlingThread) {
  LogFileCapture log;
  for (const int value : {kHifAnswerStored, kHifRequestAborted}) {
    SCOPED_TRACE(value);
    HifHandle handle(6, nullptr, 0);
    std::vector<std::thread::id> ran;
    std::vector<int> seen;
    for (int i = 0; i < 2; ++i) {
      handle.when_settled([&] {
        ran.push_back(std::this_thread::get_id());
        // Taking the value inside an action works because set_promise_value runs the actions after
        // releasing mu_.
        seen.push_back(handle.get_from_future());
      });
    }
    EXPECT_TRUE(ran.empty());
    std::thread::id setter_id;
    std::thread setter([&] {
      setter_id = std::this_thread::get_id();
      handle.set_promise_value(value);
    });
    setter.join();
    ASSERT_EQ(ran.size(), 2U);
    EXPECT_EQ(ran[0], setter_id);
    EXPECT_EQ(ran[1], setter_id);
    EXPECT_EQ(seen[0], value);  // the first took the future's value, the second finds it spent
    handle.set_promise_value(value);  // refused: nothing runs again
    EXPECT_EQ(ran.size(), 2U);
    // The handle is already settled, so the action runs at once on the calling thread.
    handle.when_settled([&] { ran.push_back(std::this_thread::get_id()); });
    ASSERT_EQ(ran.size(), 3U);
    EXPECT_EQ(ran[2], std::this_thread::get_id());
  }
}

TEST(HifHandlePromise, UnsetPromiseTimesOutAtTheScaledBoundWithTheDump) {
  LogFileCapture log;
  concurrent::ScopedWaitScale fast(0.0004);  // 250 s -> 100 ms
  auto request = request_with_word0(0);
  request->set_u32(16, 0xAB);
  // A real start time is needed so the elapsed time reflects the actual wait.
  HifHandle handle(6, request, hif_handle::now_us());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handle.wait_for_future(), kHifWaitTimedOut);
  const auto waited = std::chrono::steady_clock::now() - start;
  // At least 90 ms leaves slack below the scaled 100 ms bound.
  EXPECT_GE(waited, 90ms);
  EXPECT_LT(waited, 30s);
  EXPECT_GE(handle.get_elapsed_time(), 90000u);
  // Both times are steady-clock microseconds, and the elapsed time is their difference.
  EXPECT_EQ(handle.get_end_time() - handle.get_start_time(), handle.get_elapsed_time());
  EXPECT_TRUE(log_has(log, "timeout detail= cmd_id=" + std::to_string(handle.get_cmd_id())));
}

TEST(HifHandleDump, ListsBothPacketsInHexadecimal) {
  auto request = std::make_shared<sysapi::hif_req_t>();
  request->set_code(0x102);
  request->set_u32(16, 0xFF);
  HifHandle handle(6, request, 0);
  const uint32_t id = handle.get_cmd_id();
  std::string expected_req;
  // Same format as the dump: hexadecimal without padding, each byte followed by a blank.
  for (size_t i = 0; i < sysapi::hif_req_t::kBytes; ++i) {
    char text[8];
    std::snprintf(text, sizeof text, "%x ", request->bytes[i]);
    expected_req += text;
  }
  const std::string head = "cmd_id=" + std::to_string(id) + " qid=6 req=[";
  EXPECT_EQ(handle.dump(), head + expected_req + "]resp=[NULL]");
  // Word 0 holds the id (little-endian), the code 0x102 follows.
  char id_bytes[40];
  // The id's two low bytes change from run to run, so they are formatted from the id itself.
  std::snprintf(id_bytes, sizeof id_bytes, "%x %x cd ab 2 1 0 ", id & 0xFF, (id >> 8) & 0xFF);
  EXPECT_EQ(expected_req.substr(0, std::strlen(id_bytes)), id_bytes);

  auto response = std::make_shared<sysapi::hif_rsp_t>();
  response->set_u32(0, id);
  handle.set_rsp(response);
  const std::string dump = handle.dump();
  const auto at = dump.find("]resp=[");
  ASSERT_NE(at, std::string::npos);
  // 72 bytes, each followed by a blank.
  const std::string rsp = dump.substr(at + 7, dump.size() - at - 8);
  EXPECT_EQ(std::count(rsp.begin(), rsp.end(), ' '), 72);
  EXPECT_EQ(handle.get_rsp(), response);
}

}  // namespace
}  // namespace vlt::zeu::proxy::hif_handle
