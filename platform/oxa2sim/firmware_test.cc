#include "platform/oxa2sim/fw/firmware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/spare_core.h"
#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

FaultArming fault(std::optional<uint32_t> code, std::vector<uint64_t> args = {},
                std::optional<uint64_t> count = std::nullopt) {
  FaultArming s;
  s.code = code;
  s.args = std::move(args);
  s.count = count;
  return s;
}

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override { t_.boot(); }
  void TearDown() override { EXPECT_EQ(t_->stats().errors(), 0u); }
  TestChip t_;
};

TEST_F(FirmwareTest, LatencyDelaysAnswersInOrderAndShowsTheBacklog) {
  // Long enough that no scheduling hiccup lets an answer through before the checks.
  t_->blocks().set_latency(milliseconds(300));
  for (uint32_t i = 0; i < 3; ++i) {
    t_.push(6, TestChip::request(0xABCD0000 + i, 0x120));
  }
  EXPECT_EQ(t_.request_occupancy(6), 96u);  // nothing taken before its due time
  EXPECT_EQ(t_.response_occupancy(6), 0u);
  // The driver's power request on queue 0 stays immediate.
  t_.push(0, TestChip::request(2, 0x211, {{4, 2}}));
  EXPECT_EQ(t_.response_occupancy(0), 16u);
  ASSERT_TRUE(t_->settle());
  ASSERT_EQ(t_.response_occupancy(6), 48u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t_.pop(6)[0], 0xABCD0000 + i);
  }
}

// The worker watches the clock for the last stretch before a due time while a core is spare, and
// sleeps until it otherwise: either way each answer comes in order and never before its latency.
TEST_F(FirmwareTest, AnswersComeInOrderAndNotBeforeTheirLatencyWithAndWithoutTheWatch) {
  constexpr auto kLatency = microseconds(1500);
  t_->blocks().set_latency(kLatency);
  for (const bool spare : {true, false}) {
    SCOPED_TRACE(spare ? "a spare core: watched" : "no spare core: slept through");
    const concurrent::ScopedSpareCore gate(spare);
    for (uint32_t i = 0; i < 12; ++i) {
      const auto pushed = std::chrono::steady_clock::now();
      // Two on the queue at once: the second waits behind the first, due its latency later too.
      t_.push(6, TestChip::request(0xABCD0000 + 2 * i, 0x120));
      t_.push(6, TestChip::request(0xABCD0001 + 2 * i, 0x120));
      const auto deadline = pushed + std::chrono::seconds(10);
      while (t_.response_occupancy(6) < 16 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      const auto seen = std::chrono::steady_clock::now();
      ASSERT_TRUE(t_->settle());
      EXPECT_GE(seen - pushed, kLatency);
      ASSERT_EQ(t_.response_occupancy(6), 32u);
      EXPECT_EQ(t_.pop(6)[0], 0xABCD0000 + 2 * i);
      EXPECT_EQ(t_.pop(6)[0], 0xABCD0001 + 2 * i);
    }
  }
}

// A pushed request reaches the worker wherever it is: asleep with nothing to do, asleep until an
// earlier request is due, watching the clock for it, or running it. The test waits on the chip's
// counters, which make no access, so no later access can start the worker in place of the push.
TEST_F(FirmwareTest, EveryPushedRequestIsTakenWhereverTheWorkerIsWithoutAnotherAccess) {
  constexpr auto kLatency = microseconds(300);
  t_->blocks().set_latency(kLatency);
  uint32_t id = 0xBE110000;
  for (const bool spare : {true, false}) {
    const concurrent::ScopedSpareCore gate(spare);
    // Gaps between the two pushes that put the second before, around and after the first's due
    // time, and long after its answer.
    for (const int gap_us : {0, 100, 250, 290, 300, 310, 350, 600, 3000}) {
      SCOPED_TRACE(std::string(spare ? "spare core, " : "no spare core, ") + "gap " +
                   std::to_string(gap_us) + " us");
      const uint64_t before = t_->stats().hif_requests;
      const auto first = std::chrono::steady_clock::now();
      t_.push(6, TestChip::request(id, 0x120));
      while (std::chrono::steady_clock::now() - first < microseconds(gap_us)) {
      }
      t_.push(6, TestChip::request(id + 1, 0x120));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (t_->stats().hif_requests < before + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      ASSERT_EQ(t_->stats().hif_requests, before + 2);
      ASSERT_TRUE(t_->settle());
      ASSERT_EQ(t_.response_occupancy(6), 32u);
      EXPECT_EQ(t_.pop(6)[0], id);
      EXPECT_EQ(t_.pop(6)[0], id + 1);
      id += 2;
    }
  }
}

TEST_F(FirmwareTest, DelayFaultKeepsTheOrderOfItsQueueOnly) {
  t_->faults().arm("hif.delay", fault(0x120, {300000}, 1));
  t_.push(6, TestChip::request(1, 0x120));  // delayed
  t_.push(6, TestChip::request(2, 0x999));  // waits behind it
  t_.push(7, TestChip::request(3, 0x999));  // another queue: at once
  EXPECT_EQ(t_.response_occupancy(7), 16u);
  EXPECT_EQ(t_.response_occupancy(6), 0u);
  ASSERT_TRUE(t_->settle());
  EXPECT_EQ(t_.pop(6)[0], 1u);
  EXPECT_EQ(t_.pop(6)[0], 2u);
}

TEST_F(FirmwareTest, AnswerFaults) {
  struct Case {
    const char* name;
    FaultArming arming;
    uint32_t responses;  // words on the queue afterwards
    uint32_t word0;
    uint32_t status;
  };
  const Case cases[] = {
      {"hif.drop", fault(0x120, {}, 1), 0, 0, 0},
      {"hif.status", fault(0x120, {0xFAB0DEAD}, 1), 16, 0xABCD0005, 0xFAB0DEAD},
      {"hif.status", fault(std::nullopt, {}, 1), 16, 0xABCD0005, kHifInjected},
      {"hif.wrong_id", fault(0x120, {}, 1), 16, 0xABCD1005, kHifPositive},
      {"hif.duplicate", fault(0x120, {}, 1), 32, 0xABCD0005, kHifPositive},
      {"hif.drop", fault(0x101, {}, 1), 16, 0xABCD0005, kHifPositive},  // other code: no effect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_->faults().arm(c.name, c.arming);
    t_.push(6, TestChip::request(0xABCD0005, 0x120, {{4, 1}, {6, 100}}));
    ASSERT_EQ(t_.response_occupancy(6), c.responses);
    while (t_.response_occupancy(6) != 0) {
      const auto rsp = t_.pop(6);
      EXPECT_EQ(rsp[0], c.word0);
      EXPECT_EQ(rsp[4], c.status);
    }
    // An injected status stands in for the operation: the throttle was not stored.
    const bool stored = c.status == kHifPositive;
    EXPECT_EQ((t_.read(0x1000608C) >> 8) & 0xF, stored ? 3u : 2u);
    t_->power_loss();
    t_.boot();
    t_->faults().clear();
  }
}

TEST_F(FirmwareTest, StalledQueueKeepsItsRequestsUntilTheFaultGoes) {
  t_->faults().arm("hif.stall", fault(6));
  t_.push(6, TestChip::request(1, 0x120));
  t_.push(6, TestChip::request(2, 0x120));
  t_.push(7, TestChip::request(3, 0x120));
  ASSERT_TRUE(t_->settle());
  EXPECT_EQ(t_.request_occupancy(6), 64u);
  EXPECT_EQ(t_.response_occupancy(6), 0u);
  EXPECT_EQ(t_.response_occupancy(7), 16u);
  t_->faults().disarm("hif.stall");
  ASSERT_TRUE(t_->settle());
  EXPECT_EQ(t_.request_occupancy(6), 0u);
  EXPECT_EQ(t_.pop(6)[0], 1u);
  EXPECT_EQ(t_.pop(6)[0], 2u);
  t_.pop(7);
}

TEST_F(FirmwareTest, FullResponseFifoMakesAnswersWaitForRoom) {
  // 256 answers fill the 4096 words; the next two wait on the worker.
  for (uint32_t i = 0; i < 258; ++i) {
    t_.push(6, TestChip::request(i, 0x120));
  }
  EXPECT_EQ(t_.response_occupancy(6), 4096u);
  EXPECT_FALSE(t_->settle(milliseconds(20)));
  EXPECT_EQ(t_.pop(6)[0], 0u);
  // The worker moves one waiting answer into the room; the other still waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t_.response_occupancy(6) != 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(t_->settle(milliseconds(1)));
  EXPECT_EQ(t_.pop(6)[0], 1u);
  ASSERT_TRUE(t_->settle());
  EXPECT_EQ(t_.response_occupancy(6), 4096u);
  for (uint32_t i = 2; i < 258; ++i) {
    ASSERT_EQ(t_.pop(6)[0], i);
  }
  EXPECT_EQ(t_.response_occupancy(6), 0u);
}

TEST_F(FirmwareTest, PowerLossDropsPendingWork) {
  t_->blocks().set_latency(milliseconds(200));
  t_.push(6, TestChip::request(1, 0x120));
  t_->power_loss();
  EXPECT_TRUE(t_->settle(milliseconds(50)));
  EXPECT_EQ(t_.request_occupancy(6), 0u);
  EXPECT_EQ(t_.response_occupancy(6), 0u);
  // After power loss the MCP is halted: queue 6 waits, queue 0 still answers.
  t_->blocks().set_latency(microseconds(0));
  t_.push(6, TestChip::request(2, 0x120));
  t_.push(0, TestChip::request(2, 0x211, {{4, 2}}));
  EXPECT_EQ(t_.response_occupancy(6), 0u);
  EXPECT_EQ(t_.response_occupancy(0), 16u);
  t_.pop(0);
}

TEST_F(FirmwareTest, ExtensionHandlersAnswerTheirCodes) {
  std::vector<uint32_t> seen;
  // Handlers are registered during set-up; a fresh chip stands for that here.
  TestChip t;
  t->blocks().firmware().register_request(
      0x555, {10}, [&](uint32_t q, const Hif::Request& req, Hif::Response* rsp) {
        seen.push_back(q);
        (*rsp)[10] = req[4] + 1;
      });
  int resets = 0;
  t->blocks().firmware().add_state_reset_hook([&] { ++resets; });
  t.boot();
  EXPECT_EQ(resets, 1);
  t.push(6, TestChip::request(9, 0x555, {{4, 41}}));
  EXPECT_EQ(t.pop(6)[10], 42u);
  t.push(0, TestChip::request(9, 0x555));  // the boot stage serves only power requests
  EXPECT_EQ(t.pop(0)[4], kHifUnknownCode);
  EXPECT_EQ(seen, std::vector<uint32_t>{6});
  t.mcp_power(false);
  EXPECT_EQ(resets, 2);
  t->power_loss();
  EXPECT_EQ(resets, 3);
}

// Client threads push and read on their own queues while a latency sends work to the worker.
TEST_F(FirmwareTest, ConcurrentQueuesAreEachAnsweredInOrder) {
  t_->blocks().set_latency(microseconds(50));
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kRequests = 100;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (uint32_t n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, q = 6 + n] {
      for (uint32_t i = 0; i < kRequests; ++i) {
        t_.push(q, TestChip::request((q << 16) | i, 0x999));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (t_.response_occupancy(q) < 16 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        if (t_.pop(q)[0] != ((q << 16) | i)) {
          ++mismatches;
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) {  // temperature reads meanwhile, as the thermal task does
    (void)t_.read(0x1000608C);
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(t_->stats().hif_requests, kThreads * kRequests);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
