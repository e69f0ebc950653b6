// Eight client threads, each with a session of its own, query and access two simulated chips
// through the in-process service at the same time: endpoint lists, statistics with the chips'
// temperatures, busyness, status, register reads and memory and block accesses in areas of their
// own. Every answer matches what its own thread wrote or what the chip reports.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using proxy::device_manager::kFirmwareVersionRegister;

constexpr int kThreads = 8;
constexpr int kRounds = 12;
// DDR of the chips, 64 KiB per thread.
constexpr uint32_t kDdrBase = 0x81000000;
constexpr uint32_t kAreaPerThread = 0x10000;
constexpr uint32_t kBlockSize = 2048;
constexpr double kChipCelsius[] = {40, 70};

// One thread's work; failures are counted rather than asserted, gtest's assertions being made
// on the test thread.
struct Outcome {
  int failures = 0;
  std::string first;
  void fail(const std::string& what) {
    if (failures++ == 0) {
      first = what;
    }
  }
};

void client_thread(zq_session* session, int index, Outcome* outcome) {
  zq_endpoint* list = nullptr;
  int count = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (zq_endpoint_get_list(session, &list, &count) != ZQ_SUCCESS || count != 2) {
      outcome->fail("list");
      return;
    }
    zq_endpoint* ep = &list[(index + round) % 2];
    const int chip = static_cast<int>((index + round) % 2);

    zq_endpoint_stats* stats = nullptr;
    int stats_count = 0;
    if (zq_endpoint_get_statistics(session, nullptr, &stats, &stats_count) != ZQ_SUCCESS ||
        stats_count != 2) {
      outcome->fail("statistics");
    } else {
      for (int i = 0; i < 2; ++i) {
        if (std::abs(stats[i].temperature - kChipCelsius[i]) > 1.0) {
          outcome->fail("temperature of chip " + std::to_string(i));
        }
      }
      (void)zq_endpoint_free_statistics(stats, stats_count);
    }

    int status = -1;
    uint8_t busy = 0xFF;
    if (zq_endpoint_check_status(session, ep, &status) != ZQ_SUCCESS || status != 2) {
      outcome->fail("status");
    }
    if (zq_get_endpoint_busyness(session, ep, &busy) != ZQ_SUCCESS) {
      outcome->fail("busyness");
    }
    uint32_t value = 0;
    if (zq_reg_read(session, ep, kFirmwareVersionRegister, &value) != ZQ_SUCCESS ||
        value != 8720) {
      outcome->fail("firmware version register");
    }

    const uint32_t area = kDdrBase + static_cast<uint32_t>(index) * kAreaPerThread;
    const uint32_t word = (static_cast<uint32_t>(index) << 24) | (static_cast<uint32_t>(round) << 8) |
                          static_cast<uint32_t>(chip);
    if (zq_mem_write(session, ep, area, word) != ZQ_SUCCESS ||
        zq_mem_read(session, ep, area, &value) != ZQ_SUCCESS || value != word) {
      outcome->fail("memory word");
    }
    std::vector<uint8_t> block(kBlockSize);
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<uint8_t>(i + word * 13);
    }
    void* source = block.data();
    std::vector<uint8_t> back(kBlockSize);
    uint32_t time_ms = 0;
    if (zq_bulk_write(session, ep, area + 0x1000, kBlockSize, &source, 0, &time_ms) != ZQ_SUCCESS ||
        zq_bulk_read(session, ep, area + 0x1000, kBlockSize, back.data(), 0, &time_ms) !=
            ZQ_SUCCESS ||
        back != block) {
      outcome->fail("block");
    }
  }
}

TEST(EndpointsOnSimChipsConcurrently, EightClientsQueryAndAccessTwoChips) {
  StackOptions options;
  options.chips = 2;
  options.chip_config = R"({"chips": [{"temp_c": 40}, {"temp_c": 70}]})";
  ServiceStack stack(options);
  std::vector<zq_session*> sessions;
  for (int i = 0; i < kThreads; ++i) {
    sessions.push_back(stack.open_session());
    ASSERT_NE(sessions.back(), nullptr);
  }
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(client_thread, sessions[i], i, &outcomes[i]);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i].failures, 0) << "thread " << i << ": first failure " << outcomes[i].first;
  }
  // The chips saw no FIFO or queue error from the interleaved requests.
  for (int chip = 0; chip < 2; ++chip) {
    const auto stats = stack.chip(chip)->stats();
    EXPECT_EQ(stats.hif_overflow + stats.hif_underflow, 0u) << chip;
  }
}

}  // namespace
}  // namespace vlt::zeu::integration
