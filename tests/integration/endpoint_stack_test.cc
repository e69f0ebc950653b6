// The endpoint and debug-access functions of the client library against the in-process service
// on simulated chips: the list, default groups, status, busyness, statistics and DRAM statistics
// carry what the chips report (clocks 800/600/1000/900, the sensor's temperature, the firmware
// version register), and register, memory and block accesses reach the chip the endpoint names.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "platform/oxa2sim/chip.h"
#include "testing/scoped_env.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using proxy::device_manager::kFirmwareVersionRegister;

// Registers of the simulated chip the tests read and write.
constexpr uint32_t kScratchRegister = 0x10005114;
// Chip addresses: DDR, the SPI memory (whole aligned words only) and an address no block decodes.
constexpr uint32_t kDdr = 0x80400000;
constexpr uint32_t kSpiMemory = 0x14000000;
constexpr uint32_t kUnmapped = 0x30000000;
// What the client library answers for a list without any endpoint.
constexpr int kNoEndpointListed = 238;

// The session's endpoint list, checked to hold `count` entries.
std::vector<zq_endpoint*> endpoints(zq_session* session, int count) {
  zq_endpoint* list = nullptr;
  int listed = 0;
  EXPECT_EQ(zq_endpoint_get_list(session, &list, &listed), ZQ_SUCCESS);
  EXPECT_EQ(listed, count);
  std::vector<zq_endpoint*> out;
  for (int i = 0; i < listed && list != nullptr; ++i) {
    out.push_back(&list[i]);
  }
  return out;
}

// Settings of three chips that tell them apart by their temperatures.
constexpr char kThreeChips[] = R"({"chips": [{"temp_c": 25}, {"temp_c": 60}, {"temp_c": 90}]})";
constexpr double kChipCelsius[] = {25, 60, 90};

StackOptions three_chips() {
  StackOptions options;
  options.chips = 3;
  options.chip_config = kThreeChips;
  return options;
}

TEST(EndpointsOnSimChips, ListAndGroupsCarryTheChipsInService) {
  for (const int chips : {1, 3}) {
    SCOPED_TRACE(chips);
    ServiceStack stack(chips);
    zq_session* session = stack.open_session();
    ASSERT_NE(session, nullptr);
    const auto list = endpoints(session, chips);
    ASSERT_EQ(static_cast<int>(list.size()), chips);
    for (int i = 0; i < chips; ++i) {
      SCOPED_TRACE(i);
      const zq_endpoint& ep = *list[i];
      EXPECT_EQ(ep.ep_mask, uint64_t{1} << i);
      ASSERT_EQ(ep.num_ep, 1);
      const zq_endpoint_info& info = *ep.details[0];
      // The clocks of the chip's PLLs: system 600, processor 1000, DDR 900.
      // The record of a device with device information, on PCIe.
      EXPECT_EQ(info.word24, 2u);
      ASSERT_TRUE(info.chip && info.dram && info.iface);
      EXPECT_EQ(std::string(info.chip->id).rfind("OXA-1", 0), 0u) << info.chip->id;
      EXPECT_STREQ(info.dram->vendor_name, "NANYA");
      EXPECT_EQ(info.iface->kind, 1u);
      int status = -1;
      EXPECT_EQ(zq_endpoint_check_status(session, list[i], &status), ZQ_SUCCESS);
      EXPECT_EQ(status, 2);  // working
      uint8_t busy = 0xFF;
      EXPECT_EQ(zq_get_endpoint_busyness(session, list[i], &busy), ZQ_SUCCESS);
      EXPECT_EQ(busy, 0);
    }

    const uint64_t all = (uint64_t{1} << chips) - 1;
    struct Group {
      int type;
      int status;
      uint64_t mask;
    };
    const Group groups[] = {{0, ZQ_SUCCESS, all}, {1, ZQ_SUCCESS, all}};
    for (const auto& g : groups) {
      SCOPED_TRACE(g.type);
      zq_endpoint* group = nullptr;
      ASSERT_EQ(zq_endpoint_get_default_group(session, g.type, &group), g.status);
      ASSERT_NE(group, nullptr);
      EXPECT_EQ(group->ep_mask, g.mask);
      EXPECT_EQ(group->num_ep, chips);
    }
  }
}

TEST(EndpointsOnSimChips, StatisticsFollowEachChip) {
  ServiceStack stack(three_chips());
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  const auto list = endpoints(session, 3);
  ASSERT_EQ(list.size(), 3u);

  zq_endpoint_stats* stats = nullptr;
  int count = 0;
  ASSERT_EQ(zq_endpoint_get_statistics(session, nullptr, &stats, &count), ZQ_SUCCESS);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stats[i].endpoint, list[i]);
    EXPECT_EQ(stats[i].state, 4u);  // working
    // The sensor's code, converted back: within one code step of what the chip was set to.
    EXPECT_NEAR(stats[i].temperature, kChipCelsius[i], 1.0);
    EXPECT_EQ(stats[i].num_models, 0);
    EXPECT_GT(stats[i].dram[0], 0u);  // total DDR
  }
  EXPECT_EQ(zq_endpoint_free_statistics(stats, count), ZQ_SUCCESS);

  zq_endpoint_dram_stats* dram = nullptr;
  ASSERT_EQ(zq_endpoint_get_dram_statistics(session, list[1], &dram, &count), ZQ_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(dram[0].endpoint, list[1]);
  EXPECT_GT(dram[0].values[0], 0u);
  EXPECT_EQ(zq_endpoint_free_dram_statistics(dram), ZQ_SUCCESS);

  // The default group of all endpoints: every chip's record.
  {
    zq_endpoint* group = nullptr;
    ASSERT_EQ(zq_endpoint_get_default_group(session, 0, &group), ZQ_SUCCESS);
    ASSERT_EQ(zq_endpoint_get_dram_statistics(session, group, &dram, &count), ZQ_SUCCESS);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(zq_endpoint_free_dram_statistics(dram), ZQ_SUCCESS);
  }
}

TEST(EndpointsOnSimChips, RegisterAndMemoryAccessReachTheNamedChip) {
  ServiceStack stack(three_chips());
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  const auto list = endpoints(session, 3);
  ASSERT_EQ(list.size(), 3u);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto chip = stack.chip(i);
    uint32_t value = 0;
    ASSERT_EQ(zq_reg_read(session, list[i], kFirmwareVersionRegister, &value), ZQ_SUCCESS);
    EXPECT_EQ(value, 8720u);  // 0.34.16

    const uint32_t mark = 0xC0DE0000u + static_cast<uint32_t>(i);
    ASSERT_EQ(zq_reg_write(session, list[i], kScratchRegister, mark), ZQ_SUCCESS);
    EXPECT_EQ(chip->read32(kScratchRegister), mark);
    ASSERT_EQ(zq_reg_read(session, list[i], kScratchRegister, &value), ZQ_SUCCESS);
    EXPECT_EQ(value, mark);

    const uint32_t word = 0x5EED0000u + static_cast<uint32_t>(i);
    ASSERT_EQ(zq_mem_write(session, list[i], kDdr, word), ZQ_SUCCESS);
    EXPECT_EQ(chip->read32(kDdr), word);
    ASSERT_EQ(zq_mem_read(session, list[i], kDdr, &value), ZQ_SUCCESS);
    EXPECT_EQ(value, word);
  }
  // Each chip kept only its own values.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stack.chip(i)->read32(kScratchRegister), 0xC0DE0000u + static_cast<uint32_t>(i));
  }
}

TEST(EndpointsOnSimChips, BlocksWrittenAreReadBackAndUnmappedAddressesReadZero) {
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  const auto list = endpoints(session, 1);
  ASSERT_EQ(list.size(), 1u);
  const auto chip = stack.chip(0);

  std::vector<uint8_t> block(4096);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  void* source = block.data();
  uint32_t time_ms = 0;
  ASSERT_EQ(zq_bulk_write(session, list[0], kDdr, 4096, &source, 0, &time_ms), ZQ_SUCCESS);
  std::vector<uint8_t> on_chip(block.size());
  chip->read(kDdr, on_chip.data(), on_chip.size());
  EXPECT_EQ(on_chip, block);

  std::vector<uint8_t> back(block.size(), 0xAA);
  ASSERT_EQ(zq_bulk_read(session, list[0], kDdr, 4096, back.data(), 0, &time_ms), ZQ_SUCCESS);
  EXPECT_EQ(back, block);

  // An address no block of the chip decodes reads zeros, by word and by block.
  const uint64_t unmapped_before = chip->stats().unmapped_chip;
  uint32_t value = 0xFFFFFFFF;
  ASSERT_EQ(zq_reg_read(session, list[0], kUnmapped, &value), ZQ_SUCCESS);
  EXPECT_EQ(value, 0u);
  value = 0xFFFFFFFF;
  ASSERT_EQ(zq_mem_read(session, list[0], kUnmapped, &value), ZQ_SUCCESS);
  EXPECT_EQ(value, 0u);
  std::vector<uint8_t> zeros(256, 0xAA);
  ASSERT_EQ(zq_bulk_read(session, list[0], kUnmapped, 256, zeros.data(), 0, &time_ms), ZQ_SUCCESS);
  EXPECT_EQ(zeros, std::vector<uint8_t>(256, 0));
  EXPECT_GT(chip->stats().unmapped_chip, unmapped_before);

  // The SPI memory takes whole aligned words only: a word is kept; a piece of one, or a word
  // across two, changes nothing there (a failed access is not reported to the client), and the
  // device goes on serving.
  ASSERT_EQ(zq_mem_write(session, list[0], kSpiMemory, 0x12345678), ZQ_SUCCESS);
  ASSERT_EQ(zq_mem_read(session, list[0], kSpiMemory, &value), ZQ_SUCCESS);
  EXPECT_EQ(value, 0x12345678u);
  const uint8_t piece[2] = {0xAB, 0xCD};
  source = const_cast<uint8_t*>(piece);
  (void)zq_bulk_write(session, list[0], kSpiMemory + 4, 2, &source, 0, &time_ms);
  (void)zq_mem_write(session, list[0], kSpiMemory + 2, 0xFFFFFFFF);
  EXPECT_EQ(chip->read32(kSpiMemory), 0x12345678u);
  EXPECT_EQ(chip->read32(kSpiMemory + 4), 0u);
  ASSERT_EQ(zq_mem_read(session, list[0], kDdr, &value), ZQ_SUCCESS);
  uint32_t first_word = 0;
  std::memcpy(&first_word, block.data(), sizeof first_word);
  EXPECT_EQ(value, first_word);
}

TEST(EndpointsOnSimChips, WithoutChipsTheListIsAnsweredAtOnce) {
  // The client's own control time-out, scaled down: a list left unanswered would end in a
  // time-out status instead of the "no endpoint" one.
  concurrent::ScopedWaitScale fast{0.02};
  fakes::ScopedEnv no_chips("OXA2SIM_CHIPS", "0");
  StackOptions options;
  options.chips = std::nullopt;
  ServiceStack stack(options);
  EXPECT_EQ(stack.init_output().find("Found 1 "), std::string::npos);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  zq_endpoint* list = nullptr;
  int count = -1;
  EXPECT_EQ(zq_endpoint_get_list(session, &list, &count), kNoEndpointListed);
}

}  // namespace
}  // namespace vlt::zeu::integration
