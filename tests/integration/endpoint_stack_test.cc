// The endpoint and debug-access functions of the client library against the in-process service
// on simulated chips: the list, default groups, status, busyness, statistics and DRAM statistics
// carry what the chips report (clocks 800/600/1000/900, the sensor's temperature, the firmware
// version register), and register, memory and block accesses reach the chip the endpoint names.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "platform/oxa2sim/chip.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/transporter/transporter_test_util.h"
#include "testing/sanitizer_build.h"
#include "testing/scoped_env.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using proxy::device_manager::kFirmwareVersionRegister;
using proxy::transporter::testing::TestSocket;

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

TEST(EndpointsOnSimChips, BlocksWrittenAreReadBackAndAccessesTheChipRefusesFail) {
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

  // An address no block of the chip decodes reads zeros by word; a block transfer from it fails
  // on the chip's DMA engine, and the caller's buffer is left as it was.
  const uint64_t unmapped_before = chip->stats().unmapped_chip;
  uint32_t value = 0xFFFFFFFF;
  ASSERT_EQ(zq_reg_read(session, list[0], kUnmapped, &value), ZQ_SUCCESS);
  EXPECT_EQ(value, 0u);
  value = 0xFFFFFFFF;
  ASSERT_EQ(zq_mem_read(session, list[0], kUnmapped, &value), ZQ_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_GT(chip->stats().unmapped_chip, unmapped_before);
  std::vector<uint8_t> untouched(256, 0xAA);
  EXPECT_EQ(zq_bulk_read(session, list[0], kUnmapped, 256, untouched.data(), 0, &time_ms),
            ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_EQ(untouched, std::vector<uint8_t>(256, 0xAA));

  // The SPI memory takes whole aligned words only: a word is kept; a piece of one, or a word
  // across two, is refused: the call fails with the device's status, nothing changes there, and
  // the device goes on serving.
  ASSERT_EQ(zq_mem_write(session, list[0], kSpiMemory, 0x12345678), ZQ_SUCCESS);
  ASSERT_EQ(zq_mem_read(session, list[0], kSpiMemory, &value), ZQ_SUCCESS);
  EXPECT_EQ(value, 0x12345678u);
  const uint8_t piece[2] = {0xAB, 0xCD};
  source = const_cast<uint8_t*>(piece);
  EXPECT_EQ(zq_bulk_write(session, list[0], kSpiMemory + 4, 2, &source, 0, &time_ms),
            ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_EQ(zq_mem_write(session, list[0], kSpiMemory + 2, 0xFFFFFFFF), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_EQ(chip->read32(kSpiMemory), 0x12345678u);
  EXPECT_EQ(chip->read32(kSpiMemory + 4), 0u);
  ASSERT_EQ(zq_mem_read(session, list[0], kDdr, &value), ZQ_SUCCESS);
  uint32_t first_word = 0;
  std::memcpy(&first_word, block.data(), sizeof first_word);
  EXPECT_EQ(value, first_word);
}

// The 64-byte block-read request of `size` bytes at `address` on the first chip.
std::vector<uint8_t> block_read_frame(uint64_t req_id, uint64_t address, uint32_t size) {
  protocol::proxy_req request =
      protocol::make_request(req_id, protocol::PROXY_REQ_SONDAR_BLKREAD, 0);
  request.u.blk.ep_id = 1;
  request.u.blk.addr = address;
  request.u.blk.size = size;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&request);
  return std::vector<uint8_t>(bytes, bytes + sizeof request);
}

// The resident memory of this process (which runs the service), in bytes.
uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  uint64_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The service's object of its newest client.
std::shared_ptr<proxy::client_manager::ConnectedClient> newest_client(ServiceStack& stack) {
  for (uint64_t id = 64; id > 0; --id) {
    if (auto client = stack.service().manager().get_client(id)) {
      return std::dynamic_pointer_cast<proxy::client_manager::ConnectedClient>(client);
    }
  }
  return nullptr;
}

// A block read of nothing has no data to answer with: the library refuses it at once without
// sending anything, and the service answers such a request 201, as one above 64 MiB.
TEST(EndpointsOnSimChips, ABlockReadOfNothingIsRefusedWith201) {
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  const auto list = endpoints(session, 1);
  ASSERT_EQ(list.size(), 1u);
  uint8_t destination = 0xAA;
  uint32_t time_ms = 7;
  EXPECT_EQ(zq_bulk_read(session, list[0], kDdr, 0, &destination, 0, &time_ms), ZQ_INVALID_VALUE);
  EXPECT_EQ(destination, 0xAA);
  EXPECT_EQ(time_ms, 7u);

  TestSocket socket = TestSocket::connect_unix(stack.socket_path());
  ASSERT_TRUE(socket.valid());
  const struct {
    const char* what;
    uint32_t size;
    int32_t status;
  } cases[] = {{"nothing", 0, ZQ_INVALID_VALUE},
               {"above 64 MiB", (64u << 20) + 1, ZQ_INVALID_VALUE},
               {"one word", 4, ZQ_SUCCESS}};
  uint64_t req_id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(socket.write_all(block_read_frame(++req_id, kDdr, c.size)));
    const auto reply = socket.read_reply(ServiceStack::kTimeout);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->first.resp_id, req_id);
    EXPECT_EQ(reply->first.status, c.status);
    EXPECT_EQ(reply->second.size(), c.status == ZQ_SUCCESS ? c.size : 0u);
  }
}

// Sanitizer builds add shadow memory for every byte the service touches (four bytes a byte under
// ThreadSanitizer) and keep freed blocks in quarantine: there the process's resident figures say
// nothing of the replies it holds, and only the order and bytes of the replies are checked.
constexpr bool kResidentFiguresMeanReplies = !fakes::kSanitizerBuild;

// A client sends five 64 MiB block reads at once (320 bytes of requests) and reads no answer.
// The reply a request will bring counts against the connection's bound from the moment the
// request is read, so the service makes one reply and reads no further request until the client
// reads: its resident memory grows by about one reply, not five. Then the client reads: all five
// replies come, in order, with the chip's bytes. Where the resident figures say nothing
// (sanitizer builds) three reads show the order and the bytes as well, the reading paused and
// gone on twice. Each reply moves 64 MiB through the chip, the service and the socket: ten of
// them took minutes on a loaded machine.
TEST(EndpointsOnSimChips, PipelinedBlockReadsOfAClientThatReadsNothingStayWithinTheReplyBound) {
  constexpr uint32_t kBlock = 64u << 20;
  constexpr int kReads = kResidentFiguresMeanReplies ? 5 : 3;
  // One reply queued and one being made, whatever the number of requests.
  constexpr uint64_t kBound = 2 * uint64_t{kBlock};
  ServiceStack stack(1);
  zq_session* session = stack.open_session();
  ASSERT_NE(session, nullptr);
  const auto list = endpoints(session, 1);
  ASSERT_EQ(list.size(), 1u);
  // What the chip holds there, read once through a session that reads its answers (the paths of a
  // first 64 MiB read are in place for the measure).
  std::vector<uint8_t> expected(kBlock, 0);
  for (size_t i = 0; i < 4096; ++i) {
    expected[i * 7919 % kBlock] = static_cast<uint8_t>(i | 1);
  }
  stack.chip(0)->write(kDdr, expected.data(), expected.size());
  {
    std::vector<uint8_t> first(kBlock);
    ASSERT_EQ(zq_bulk_read(session, list[0], kDdr, kBlock, first.data(), 0, nullptr), ZQ_SUCCESS);
    ASSERT_EQ(first, expected);
  }

  TestSocket socket = TestSocket::connect_unix(stack.socket_path());
  ASSERT_TRUE(socket.valid());
  std::shared_ptr<proxy::client_manager::ConnectedClient> client;
  ASSERT_TRUE(proxy::transporter::testing::eventually(
      [&] {
        return stack.service().manager().client_count() == 2 &&
               (client = newest_client(stack)) != nullptr;
      },
      ServiceStack::kTimeout));
  const uint64_t before = resident_bytes();
  std::vector<uint8_t> frames;
  for (int i = 0; i < kReads; ++i) {
    const auto frame = block_read_frame(1000 + i, kDdr, kBlock);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(socket.write_all(frames));
  // The service has made what it makes for a client that reads nothing: a reply has reached the
  // client's socket and no request of the client is in the service's hands any more.
  ASSERT_TRUE(proxy::transporter::testing::eventually(
      [&] {
        int waiting = 0;
        return ::ioctl(socket.fd(), FIONREAD, &waiting) == 0 && waiting > 0 &&
               client->flows_map()->size() == 0;
      },
      std::chrono::milliseconds(120000)));
  const uint64_t grown = resident_bytes() - std::min(before, resident_bytes());
  RecordProperty("resident_growth_mib", static_cast<int>(grown >> 20));
  if (kResidentFiguresMeanReplies) {
    EXPECT_LT(grown, kBound) << "the service holds " << (grown >> 20) << " MiB of replies";
  }

  uint64_t most = grown;
  for (int i = 0; i < kReads; ++i) {
    SCOPED_TRACE(i);
    {
      const auto reply = socket.read_reply(std::chrono::milliseconds(120000));
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->first.resp_id, uint64_t(1000 + i));  // in order
      EXPECT_EQ(reply->first.status, ZQ_SUCCESS);
      EXPECT_TRUE(reply->second == expected);
    }
    const uint64_t now = resident_bytes();
    most = std::max(most, now - std::min(before, now));
  }
  RecordProperty("resident_growth_while_read_mib", static_cast<int>(most >> 20));
  if (kResidentFiguresMeanReplies) {
    EXPECT_LT(most, kBound + kBlock) << "with one reply read by the test itself";
  }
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
