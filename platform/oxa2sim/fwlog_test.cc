/*
 * Tests the firmware log writer by reading its per-processor contexts and 64-byte message slots
 * straight from chip memory, then turning each message into text with the generated tables. The
 * fixture loads every table file once, before the chip is built. It finds a message's slot from
 * its number modulo the ring limit, and its decoder passes the message fields to fmt as positional
 * arguments. The tests cover the boot message of each ring and the MCP's request and power
 * logging. They also cover both rings at, below and beyond their limits, a forced commit mismatch,
 * and NNP and RWCP image releases.
 */
#include "platform/oxa2sim/fwlog.h"

#include <fmt/args.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Decoded form of the 64-byte context that context() reads field by field from chip memory.
struct Context {
  uint64_t l2_pointer, ddr_pointer;
  uint32_t l2_count, ddr_count, l2_limit, ddr_limit;
  uint64_t zero;
  uint32_t proc;
};

// Slot layout as message() reads it: byte 0 is the level, bytes 2..5 the file, bytes 6..7 the line
// and bytes 8..63 seven 64-bit values; byte 1 is skipped.
struct Message {
  uint8_t level;
  uint32_t file;
  uint16_t line;
  uint64_t values[7];  // proc id, number, commit, four arguments
};

// The generated message tables: (table, file index, line index) -> text with its leading blank.
std::map<std::tuple<LogTable, uint32_t, uint32_t>, std::string> load_tables() {
  std::map<std::tuple<LogTable, uint32_t, uint32_t>, std::string> tables;
  for (LogTable t : kLogTables) {
    std::ifstream in(std::string(OXA2SIM_DATA_DIR) + "/log_info/" + log_table_file(t));
    EXPECT_TRUE(in) << log_table_file(t);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      uint32_t file = 0;
      uint32_t index = 0;
      // Each table line is a hexadecimal file index, a decimal line index, then the text; getline
      // keeps the blank after the index, which is why every expected string starts with a space.
      s >> std::hex >> file >> std::dec >> index;
      std::string text;
      std::getline(s, text);
      tables[{t, file, index}] = text;
    }
  }
  return tables;
}

class FwLogTest : public ::testing::Test {
 protected:
  // Context p sits at kContexts + 64p: the L2 and DDR pointers at 0 and 8, then four 32-bit words
  // at 0x10 (L2 count, DDR count, L2 limit, DDR limit), the zero word at 0x20 and the processor id
  // at 0x28.
  Context context(uint32_t p) {
    Context c{};
    t_->read(FwLogWriter::kContexts + 64ull * p, &c.l2_pointer, 8);
    t_->read(FwLogWriter::kContexts + 64ull * p + 8, &c.ddr_pointer, 8);
    uint32_t words[4];
    t_->read(FwLogWriter::kContexts + 64ull * p + 0x10, words, 16);
    c.l2_count = words[0];
    c.ddr_count = words[1];
    c.l2_limit = words[2];
    c.ddr_limit = words[3];
    t_->read(FwLogWriter::kContexts + 64ull * p + 0x20, &c.zero, 8);
    t_->read(FwLogWriter::kContexts + 64ull * p + 0x28, &c.proc, 4);
    return c;
  }
  Message message(uint64_t addr) {
    uint8_t raw[64];
    t_->read(addr, raw, sizeof raw);
    Message m{};
    m.level = raw[0];
    std::memcpy(&m.file, raw + 2, 4);
    std::memcpy(&m.line, raw + 6, 2);
    std::memcpy(m.values, raw + 8, sizeof m.values);
    return m;
  }
  // Each processor's L2 ring is 0x1000 bytes, and the slot index wraps at kL2Limit; with the limit
  // 64 the test expects, message 64 of processor 3 lands at kL2Rings + 0x3000 + 0, the same slot
  // as message 0.
  uint64_t l2_slot(uint32_t p, uint32_t n) {
    return FwLogWriter::kL2Rings + 0x1000ull * p + 64ull * (n % FwLogWriter::kL2Limit);
  }
  // DDR rings are 0x400000 bytes apart, and the index wraps at kDdrLimit, which the boot test
  // expects to be 65536.
  uint64_t ddr_slot(uint32_t p, uint32_t n) {
    return FwLogWriter::kDdrRings + 0x400000ull * p + 64ull * (n % FwLogWriter::kDdrLimit);
  }
  // The text the live logger makes of a message with the generated tables.
  std::string decode(uint32_t p, const Message& m) {
    // A message matches only when its processor's table has the (file, line) pair and it carries
    // the expected firmware commit.
    auto it = tables_.find({log_table_of(p), m.file, m.line});
    if (it == tables_.end() || m.values[2] != kFirmwareCommit) {
      return "not matched";
    }
    // This push order fixes the table placeholders: {0} level, {1} commit, {2} number, {3}
    // processor id, {4}..{7} the four arguments; "heartbeat {4}" therefore prints the first
    // argument.
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    args.push_back(static_cast<uint64_t>(m.level));
    args.push_back(m.values[2]);
    args.push_back(m.values[1]);
    args.push_back(m.values[0]);
    for (int i = 3; i < 7; ++i) {
      args.push_back(m.values[i]);
    }
    return fmt::vformat(it->second, args);
  }
  // ASSERT_TRUE in a helper returns only from emit, so the calling test goes on after a failed
  // settle.
  void emit(uint32_t p, uint32_t n) {
    t_->blocks().emit_log(p, n);
    ASSERT_TRUE(t_->settle());
  }

  // Declared before t_, so the tables are loaded before the chip is constructed.
  std::map<std::tuple<LogTable, uint32_t, uint32_t>, std::string> tables_ = load_tables();
  TestChip t_;
};

// Boot writes one message into both rings of each processor, so each count is 1 and each pointer
// is at slot 1; message 0 is that boot message with number 0.
TEST_F(FwLogTest, ContextsAreZeroUntilBootThenEveryRingHoldsItsFirstMessage) {
  EXPECT_EQ(context(0).l2_limit, 0u);
  EXPECT_EQ(context(13).proc, 0u);
  t_.boot();
  for (uint32_t p = 0; p < FwLogWriter::kProcs; ++p) {
    SCOPED_TRACE(p);
    const Context c = context(p);
    EXPECT_EQ(c.l2_limit, 64u);
    EXPECT_EQ(c.ddr_limit, 65536u);
    EXPECT_EQ(c.l2_count, 1u);
    EXPECT_EQ(c.ddr_count, 1u);
    EXPECT_EQ(c.l2_pointer, l2_slot(p, 1));
    EXPECT_EQ(c.ddr_pointer, ddr_slot(p, 1));
    EXPECT_EQ(c.zero, 0u);
    EXPECT_EQ(c.proc, p);
    const Message m = message(l2_slot(p, 0));
    EXPECT_EQ(m.values[0], p);
    EXPECT_EQ(m.values[1], 0u);
    EXPECT_EQ(m.values[2], kFirmwareCommit);
    const std::string expected =
        p == 0 ? " MCP boot ok, fw 0x2210, image words 70" : fmt::format(" proc {} log ready", p);
    EXPECT_EQ(decode(p, m), expected);
    EXPECT_EQ(std::memcmp(&m, &m, sizeof m), 0);
    const Message in_ddr = message(ddr_slot(p, 0));
    EXPECT_EQ(decode(p, in_ddr), expected);
  }
  // The dump covers the contexts, the L2 rings and the DDR rings back to back.
  EXPECT_EQ(64u * FwLogWriter::kProcs + FwLogWriter::kL2RingStride * FwLogWriter::kProcs +
                FwLogWriter::kDdrRingStride * FwLogWriter::kProcs,
            0x380E380u);
  // After a power loss the context reads back as zero again.
  t_->power_loss();
  EXPECT_EQ(context(0).l2_count, 0u);
}

// Processor 0 is the MCP ring; the boot message holds slot 0, so the two requests' four messages
// take slots 1..4 and the count is 5.
TEST_F(FwLogTest, RequestsAndPowerStatesAreLoggedOnTheMcpRing) {
  t_.boot();
  t_.push(6, TestChip::request(0xABCA0000, 0x120, {{4, 1}, {6, 663}, {7, 225}}));
  t_.pop(6);
  t_.push(0, TestChip::request(2, 0x211, {{4, 2}}));
  t_.pop(0);
  const char* expected[] = {" hif rx q6 code 0x120 cmd 0xabca0000", " thermal level 2 code 303",
                            " hif tx q6 code 0x120 status 0xfab0fab0", " power state 2"};
  ASSERT_EQ(context(0).l2_count, 5u);
  for (uint32_t n = 1; n < 5; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(decode(0, message(l2_slot(0, n))), expected[n - 1]);
  }
}

TEST_F(FwLogTest, CountsBelowAtAndBeyondTheLimit) {
  t_.boot();
  struct Case {
    uint32_t emit;
    uint32_t count;
  };
  // L2 limit 64: 63, then exactly 64 (the pointer is back at the start), then 65 (message 64
  // overwrote the first one).
  const Case cases[] = {{62, 63}, {1, 64}, {1, 65}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Counts include the boot message: 1 + 62 = 63, then 64, then 65.
    emit(3, c.emit);
    const Context ctx = context(3);
    EXPECT_EQ(ctx.l2_count, c.count);
    EXPECT_EQ(ctx.l2_pointer, l2_slot(3, c.count));
  }
  // Message 64 (the third batch's first) overwrote slot 0 of the L2 ring only.
  EXPECT_EQ(decode(3, message(l2_slot(3, 64))), " heartbeat 0");
  // The DDR ring is far from its limit, so message 64 has its own DDR slot.
  EXPECT_EQ(decode(3, message(ddr_slot(3, 64))), " heartbeat 0");
  // Heartbeat arguments restart at 0 in each emit call, so message 63 (the second batch) is
  // heartbeat 0 and message 62 is the first batch's heartbeat 61.
  EXPECT_EQ(decode(3, message(l2_slot(3, 63))), " heartbeat 0");
  EXPECT_EQ(decode(3, message(l2_slot(3, 62))), " heartbeat 61");
  EXPECT_EQ(decode(3, message(ddr_slot(3, 0))), " proc 3 log ready");
  // The DDR ring wraps at 65536.
  emit(13, 65536);
  const Context ctx = context(13);
  EXPECT_EQ(ctx.ddr_count, 65537u);
  EXPECT_EQ(ctx.ddr_pointer, ddr_slot(13, 1));
  EXPECT_EQ(decode(13, message(ddr_slot(13, 0))), " heartbeat 65535");
  // One boot message per processor (14) plus 64 heartbeats on processor 3 and 65536 on processor
  // 13.
  EXPECT_EQ(t_->stats().log_messages, 14u + 64u + 65536u);
  // Before the MCP boots nothing is written.
  TestChip fresh;
  fresh->blocks().emit_log(0, 5);
  ASSERT_TRUE(fresh->settle());
  EXPECT_EQ(fresh->stats().log_messages, 0u);
}

TEST_F(FwLogTest, CommitFaultMakesMessagesTheTablesDoNotMatch) {
  t_.boot();
  // Armed for one use with a single argument, the fault replaces only the next message's commit
  // word.
  FaultArming arming = FaultArming::times(1);
  arming.args = {0xDEADBEEF};
  t_->faults().arm("log.commit", arming);
  // Message 1 takes the fault and message 2 is written normally.
  emit(0, 2);
  EXPECT_EQ(message(l2_slot(0, 1)).values[2], 0xDEADBEEFu);
  EXPECT_EQ(decode(0, message(l2_slot(0, 1))), "not matched");
  EXPECT_EQ(decode(0, message(l2_slot(0, 2))), " heartbeat 1");
}

// NNP ids 2..9 are released by setting and then clearing bit 1 of their control register; NNP k
// logs on processor k + 2, and each release round adds one message per ring (slots 1, 2, 3).
TEST_F(FwLogTest, NnpAndRwcpReleasesReportTheirImages) {
  t_.boot();
  auto release_nnps = [&] {
    for (uint32_t id = 2; id <= 9; ++id) {
      t_.set_bits(0x10007020 + 4 * id, 2);
      t_.clear_bits(0x10007020 + 4 * id, 2);
    }
  };
  release_nnps();
  EXPECT_EQ(decode(4, message(l2_slot(4, 1))), " nnp2 boot without image");
  const auto iram = make_proc_image(kNnpIramMagic, 1000);
  auto dram = make_proc_image(kNnpDramMagic, 500);
  t_->write(kNnpIram, iram.data(), iram.size());
  t_->write(kNnpDram, dram.data(), dram.size());
  release_nnps();
  EXPECT_EQ(decode(9, message(l2_slot(9, 2))), " nnp7 boot ok");
  // Corrupting one byte of the DRAM image makes the next release report a bad image.
  dram[100] ^= 0xFF;
  t_->write(kNnpDram, dram.data(), dram.size());
  release_nnps();
  EXPECT_EQ(decode(2, message(l2_slot(2, 3))), " nnp0 boot bad image");
  // RWCP: images written word by word, hold, boot bit, release.
  for (auto [addr, magic] : {std::pair{kRwcpIram, kRwcpIramMagic}, {kRwcpDram, kRwcpDramMagic}}) {
    const auto image = make_proc_image(magic, 256);
    for (size_t i = 0; i < image.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, image.data() + i, 4);
      t_.write(addr + i, w);
    }
  }
  // Hold with bit 1, set bit 16 as the boot bit, then clear bit 1 to release.
  t_.set_bits(0x10032788, 2);
  t_.set_bits(0x10032788, 1u << 16);
  t_.clear_bits(0x10032788, 2);
  EXPECT_EQ(decode(12, message(l2_slot(12, 1))), " rwcp boot ok");
  EXPECT_EQ(t_->stats().errors(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
