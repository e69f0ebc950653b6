/*
 * Drives the simulated chip's MCP start through TestChip: an image is placed, the host's two-word
 * message goes on IPCU queue 16, and the answer comes back on queue 0 as a status word followed by
 * a version word. The tests check which image and message problems set which status bits, and that
 * only a good start makes the MCP serve host-interface queue 6. They also check that armed faults
 * last for the given number of starts and that a boot empties the earlier requests and answers.
 * The last test covers the IPCU queues themselves: sixteen words deep, with overflow and underflow
 * counted in the chip's stats.
 */
#include "platform/oxa2sim/fw/mcp.h"

#include <gtest/gtest.h>

#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// An image that passes the MCP's checks; the failure cases corrupt copies of it, and a given
// version is expected back as the answer's second word.
std::vector<uint32_t> good_image(uint32_t version = kMcpImageVersion) {
  return make_mcp_image(version, kFirmwareCommit, 256);
}

TEST(McpTest, HandshakeLeavesExactlyStatusAndVersionOnQueueZero) {
  TestChip t;
  const std::vector<uint32_t> answer = t.start_mcp(good_image());
  EXPECT_EQ(answer, (std::vector<uint32_t>{0, 0x2210}));
  EXPECT_EQ(t.ipcu_occupancy(0), 2u);
  EXPECT_EQ(t.ipcu_occupancy(16), 0u);  // the MCP took the host's message
  EXPECT_EQ(t.ipcu_get(0), 0u);
  EXPECT_EQ(t.ipcu_get(0), 0x2210u);
  // The MCP now serves queue 6.
  t.push(6, TestChip::request(0xABCA0000, 0x120, {{4, 1}, {6, 663}, {7, 225}}));
  EXPECT_EQ(t.pop(6)[4], kHifPositive);
  EXPECT_EQ(t->stats().errors(), 0u);
}

TEST(McpTest, StatusByteReportsTheMessageAndTheImage) {
  auto bad_sum = good_image();
  // Flipping one bit of word 5 is expected to break the checksum, giving the image-fault status
  // 0x100.
  bad_sum[5] ^= 1;
  auto bad_length = good_image();
  // Word 4 is taken as the length; one word over kMcpMaxWords must be refused with the same 0x100.
  bad_length[4] = kMcpMaxWords + 1;
  // No valid header at all: a checking MCP refuses it, while one with check_images off starts as
  // if the image were good.
  const std::vector<uint32_t> garbage(64, 0x12345678);
  struct Case {
    const char* name;
    std::vector<uint32_t> image;
    std::vector<uint32_t> message;
    bool check_images;
    const char* fault;
    std::vector<uint32_t> answer;
  };
  // Status 0x100 marks an image fault and 0x200 a message other than exactly {1, 0}, including a
  // longer or empty one. The version word follows the image only when it is accepted and is 0x2210
  // otherwise.
  const Case cases[] = {
      {"good", good_image(), {1, 0}, true, nullptr, {0x000, 0x2210}},
      {"other version", good_image(0x00020105), {1, 0}, true, nullptr, {0x000, 0x00020105}},
      {"bad checksum", bad_sum, {1, 0}, true, nullptr, {0x100, 0x2210}},
      {"bad length", bad_length, {1, 0}, true, nullptr, {0x100, 0x2210}},
      {"no image", garbage, {1, 0}, true, nullptr, {0x100, 0x2210}},
      {"images not checked", garbage, {1, 0}, false, nullptr, {0x000, 0x2210}},
      {"wrong message", good_image(), {1, 1}, true, nullptr, {0x200, 0x2210}},
      {"long message", good_image(), {1, 0, 0}, true, nullptr, {0x200, 0x2210}},
      {"no message", good_image(), {}, true, nullptr, {0x200, 0x2210}},
      {"status fault", good_image(), {1, 0}, true, "mcp.status", {0x700, 0x2210}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipOptions o;
    o.check_images = c.check_images;
    TestChip t(o);
    // Armed for one firing with argument 7, which the table expects to see reported as the status
    // 0x700.
    if (c.fault != nullptr) {
      FaultArming arming = FaultArming::times(1);
      arming.args = {7};
      t->faults().arm(c.fault, arming);
    }
    // Queue 16 carries the host's message; the "no message" case leaves it empty.
    for (uint32_t w : c.message) {
      t.ipcu_put(16, w);
    }
    EXPECT_EQ(t.start_mcp(c.image, false), c.answer);
    // Only a good start serves queue 6.
    t.push(6, TestChip::request(1, 0x120));
    // A served request leaves 16 answer words on queue 6; after a failed start the request stays
    // unanswered.
    EXPECT_EQ(t.response_occupancy(6), c.answer[0] == 0 ? 16u : 0u);
    EXPECT_EQ(t->stats().errors(), 0u);
  }
}

// A silent MCP neither answers nor takes the message, so both words stay on queue 16 for the host
// to remove. The fault was armed for one start, so the next start answers normally.
TEST(McpTest, SilentMcpLeavesTheMessageForTheHostToTakeBack) {
  TestChip t;
  t->faults().arm("mcp.silent", FaultArming::times(1));
  EXPECT_TRUE(t.start_mcp(good_image()).empty());
  ASSERT_EQ(t.ipcu_occupancy(16), 2u);
  EXPECT_EQ(t.ipcu_get(16), 1u);
  EXPECT_EQ(t.ipcu_get(16), 0u);
  t.push(6, TestChip::request(1, 0x120));
  EXPECT_EQ(t.response_occupancy(6), 0u);
  // The fault was for one start only.
  EXPECT_EQ(t.start_mcp(good_image()), (std::vector<uint32_t>{0, 0x2210}));
  EXPECT_EQ(t->stats().errors(), 0u);
}

// Covers leftovers in both directions: unread answers on queues 6 and 1, and a request pushed
// while the MCP was unpowered. After the second boot all of them are expected to be gone rather
// than served.
TEST(McpTest, ABootDiscardsRequestsAndAnswersOfTheEarlierLife) {
  TestChip t;
  t.boot();
  t.push(6, TestChip::request(0xABCD0000, 0x120));  // answered, never read
  t.push(1, TestChip::request(0xABCD0001, 0x120));
  ASSERT_EQ(t.response_occupancy(6), 16u);
  t.mcp_power(false);
  t.push(6, TestChip::request(0xABCD0002, 0x120));  // waits for the MCP
  EXPECT_EQ(t.request_occupancy(6), 32u);
  t.boot();
  EXPECT_EQ(t.request_occupancy(6), 0u);
  EXPECT_EQ(t.response_occupancy(6), 0u);
  EXPECT_EQ(t.response_occupancy(1), 0u);
  t.push(6, TestChip::request(0xABCD0003, 0x120));
  EXPECT_EQ(t.pop(6)[0], 0xABCD0003u);
}

// Starts the MCP by hand: image at kMcpLoadAddress, message on queue 16, load address written at
// 0x10007A80, then bit 1 of 0x10007020 cleared. Only a clear made while powered starts it, so
// after power-on the bit has to be set and cleared again.
TEST(McpTest, RunStallReleaseStartsOnlyAPoweredMcp) {
  TestChip t;
  t->write(kMcpLoadAddress, good_image().data(), good_image().size() * 4);
  t.ipcu_put(16, 1);
  t.ipcu_put(16, 0);
  t.write(0x10007A80, static_cast<uint32_t>(kMcpLoadAddress));
  t.clear_bits(0x10007020, 2);  // unpowered: nothing happens
  EXPECT_EQ(t.ipcu_occupancy(0), 0u);
  t.mcp_power(true);  // power alone does not start it either
  EXPECT_EQ(t.ipcu_occupancy(0), 0u);
  t.set_bits(0x10007020, 2);
  t.clear_bits(0x10007020, 2);
  EXPECT_EQ(t.peek_ipcu(0), (std::vector<uint32_t>{0, 0x2210}));
}

// Without trained DDR the MCP reports the image fault 0x100 even for a good image.
TEST(McpTest, UnusableDdrGivesABadImage) {
  ChipOptions o;
  o.ddr_trained_at_boot = false;
  TestChip t(o);
  EXPECT_EQ(t.start_mcp(good_image()), (std::vector<uint32_t>{0x100, 0x2210}));
}

// The seventeenth put is dropped and counted as overflow, and the first 16 come back in order. A
// get from the empty queue returns 0 and counts an underflow.
TEST(IpcuTest, QueuesHoldSixteenWordsAndCountMisuse) {
  TestChip t;
  // The word at 0x100070CC plus 4 per queue reads back the queue capacity, 16.
  EXPECT_EQ(t.read(0x100070CC + 4 * 5), 16u);
  for (uint32_t i = 0; i < 17; ++i) {
    t.ipcu_put(5, i);
  }
  EXPECT_EQ(t.ipcu_occupancy(5), 16u);
  EXPECT_EQ(t->stats().ipcu_overflow, 1u);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(t.ipcu_get(5), i);
  }
  EXPECT_EQ(t.ipcu_get(5), 0u);
  EXPECT_EQ(t->stats().ipcu_underflow, 1u);
  // Controls start with the run-stall set; boot addresses are storage.
  for (uint64_t control : {0x10007020ull, 0x10007044ull, 0x10007A78ull, 0x10007A7Cull}) {
    EXPECT_EQ(t.read(control), 2u);
  }
  // Other control words are plain storage: 0x10007034 reads 2 before the set, so setting bit 0
  // gives 3.
  t.write(0x1000700C, 0x12200000);
  t.set_bits(0x10007034, 1);
  EXPECT_EQ(t.read(0x1000700C), 0x12200000u);
  EXPECT_EQ(t.read(0x10007034), 3u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
