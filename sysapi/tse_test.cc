/*
 * Tests of the TSE system API run against a fake device I/O that records every register access and
 * can be given register contents or scripted reads. The descriptor tests check which bytes each
 * builder writes in host memory and that refused input leaves the descriptor unchanged. The push,
 * poll, hold and dump tests check the register addresses touched, their values and their order.
 * Each refusal returns -3 and prints one stdout line per failing check, inner checks first, which
 * the tests capture and compare.
 */
#include "sysapi/tse.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "oxadevice/fake_oxa_io.h"
#include "sysapi/file_text_test_util.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::sysapi {
namespace {

using oxadevice::testing::FakeOxaIO;
using Op = FakeOxaIO::Op;

// A zeroed descriptor with only byte 0 set to the type. The tests use it both as input and as the
// unchanged reference that a refused call must leave in place.
tse_desc_t desc_of_type(uint8_t type) {
  tse_desc_t desc{};
  desc.set_u8(0, type);
  return desc;
}

TEST(Tse, FillPutsEachFieldAtItsOffset) {
  auto io = FakeOxaIO::make();
  tse_desc_t desc = desc_of_type(2);
  desc.set_u64(9, 0xFFFFFFFFFFFFFF00ull);  // bits around the flag stay as they are
  // Flag 3 turns ...00 into ...01, so only bit 0 of the flag reaches byte 9. Bit 1 of the flag is
  // not copied, and the higher bits set above survive.
  ASSERT_EQ(zq_tse_fill_desc_info(io, &desc, 5, 0x12341234, 0x12200000, 0x40000, 3, 255), 0);
  EXPECT_EQ(desc.u8(0), 2);
  EXPECT_EQ(desc.u8(1), 5);
  EXPECT_EQ(desc.u32(5), 0x12341234u);
  EXPECT_EQ(desc.u64(9), 0xFFFFFFFFFFFFFF01ull);
  EXPECT_EQ(desc.u8(19), 255);
  EXPECT_EQ(desc.u64(20), 0x12200000u);
  EXPECT_EQ(desc.u64(28), 0x40000u);
  EXPECT_TRUE(io->take_calls().empty());  // a descriptor is built in host memory only

  // The flag's bit 0 is cleared again by a flag of 0.
  ASSERT_EQ(zq_tse_fill_desc_info(io, &desc, 5, 1, 2, 3, 0, 0), 0);
  EXPECT_EQ(desc.u64(9), 0xFFFFFFFFFFFFFF00ull);
}

TEST(Tse, FillAndValidityChecks) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t queue;
    uint32_t value;
    const char* lines;  // null: accepted
  };
  // A bad type or queue prints the inner check's line and then the fill's own line. A value above
  // 255 fails only in the fill itself, so it prints one line.
  const Case cases[] = {
      {"type 5", 5, 63, 0, nullptr},
      {"type 6", 6, 0, 0,
       "[SYSAPI_TSE]:[TSE_DESC_DMA_VALID]: ERROR invalid params \n"
       "[SYSAPI_TSE]:[FILL_DESC_INFO]: ERROR invalid params \n"},
      {"type 8 is no transfer", 8, 0, 0,
       "[SYSAPI_TSE]:[TSE_DESC_DMA_VALID]: ERROR invalid params \n"
       "[SYSAPI_TSE]:[FILL_DESC_INFO]: ERROR invalid params \n"},
      {"queue 64", 2, 64, 0,
       "[SYSAPI_TSE]:[TSE_QUEUE_VALID]: ERROR invalid params \n"
       "[SYSAPI_TSE]:[FILL_DESC_INFO]: ERROR invalid params \n"},
      {"value 256", 2, 0, 256, "[SYSAPI_TSE]:[FILL_DESC_INFO]: ERROR invalid params \n"},
  };
  auto io = FakeOxaIO::make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tse_desc_t desc = desc_of_type(c.type);
    fakes::StdoutCapture out;
    EXPECT_EQ(zq_tse_fill_desc_info(io, &desc, c.queue, 7, 1, 2, 0, c.value),
              c.lines == nullptr ? 0 : -3);
    EXPECT_EQ(out.text(), c.lines == nullptr ? "" : c.lines);
    if (c.lines != nullptr) {
      // A refused fill must leave every byte as it was.
      EXPECT_EQ(desc.bytes, desc_of_type(c.type).bytes);
    }
  }
  // Validity knows every sized type; 6 is none of them.
  for (const uint8_t type : {2, 3, 4, 5, 8, 9, 10, 14, 20, 30}) {
    const tse_desc_t desc = desc_of_type(type);
    EXPECT_EQ(tse_desc_valid(io, &desc), 0) << int{type};
  }
  fakes::StdoutCapture out;
  const tse_desc_t six = desc_of_type(6);
  EXPECT_EQ(tse_desc_valid(io, &six), -3);
  EXPECT_EQ(out.text(), "[SYSAPI_TSE]:[TSE_DESC_VALID]: ERROR invalid params \n");
}

TEST(Tse, ShapeMovesAsManyBytesAsItTakes) {
  struct Case {
    uint32_t a, b, c, d, e, f;
    bool ok;
  };
  // The accepted rows are those where each of a, c, d and f lies from 1 to 65536 and a*c equals
  // d*f. For example, 8*2 = 16*1 passes, while 8*2 against 8*1 fails. The last row passes with
  // 65536*65536 on both sides. b and e may be 0.
  const Case cases[] = {
      {8, 8, 2, 16, 16, 1, true},
      {8, 8, 2, 8, 8, 1, false},
      {0, 8, 1, 0, 8, 1, false},
      {65536, 65536, 1, 65536, 65536, 1, true},
      // A 16-bit field cannot hold 65537 - 1: refused rather than cut short.
      {65537, 65537, 1, 65537, 65537, 1, false},
      {1, 0, 65537, 65537, 0, 1, false},
      {65536, 0, 65536, 65536, 0, 65536, true},
  };
  auto io = FakeOxaIO::make();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.c << " " << c.d << " " << c.f);
    tse_desc_t desc = desc_of_type(2);
    fakes::StdoutCapture out;
    EXPECT_EQ(zq_tse_gen_t1_desc(io, &desc, c.a, c.b, c.c, c.d, c.e, c.f), c.ok ? 0 : -3);
    if (!c.ok) {
      EXPECT_EQ(out.text(), "[SYSAPI_TSE]:[GEN_T1_DESC]: ERROR invalid params \n");
      EXPECT_EQ(desc.bytes, desc_of_type(2).bytes);
      continue;
    }
    // Counts are stored minus one in 16-bit fields, so 65536 becomes 0xFFFF. This is why 65537 has
    // to be refused.
    EXPECT_EQ(desc.u16(36), c.a - 1);
    EXPECT_EQ(desc.u32(38), c.b);
    EXPECT_EQ(desc.u16(42), c.c - 1);
    EXPECT_EQ(desc.u16(44), c.d - 1);
    EXPECT_EQ(desc.u32(46), c.e);
    EXPECT_EQ(desc.u16(50), c.f - 1);
  }
}

TEST(Tse, PushWritesTheTypesSizeToOnePort) {
  struct Case {
    uint8_t type;
    uint32_t width;
    uint32_t queue;
    size_t writes;  // 0: refused
  };
  // The write count follows the type alone: type 4 gives 24 words, type 2 gives 16 and type 8
  // gives 8. Widths 4, 8 and 16 behave the same, while width 12, type 6 and queue 64 are refused
  // with no writes.
  const Case cases[] = {
      {4, 16, 3, 24}, {4, 4, 3, 24}, {2, 8, 0, 16}, {8, 16, 63, 8},
      {4, 12, 3, 0},  {6, 16, 3, 0}, {2, 4, 64, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << int{c.type} << " width " << c.width << " queue " << c.queue);
    auto io = FakeOxaIO::make();
    tse_desc_t desc = desc_of_type(c.type);
    // Word 0 keeps the type byte, and every later word gets its own value, so the order of the
    // writes can be checked.
    for (size_t i = 1; i < tse_desc_t::kBytes / 4; ++i) {
      desc.set_word(i, static_cast<uint32_t>(0x1000 + i));
    }
    fakes::StdoutCapture out;
    EXPECT_EQ(zq_tse_push_desc(io, c.width, &desc, c.queue), c.writes == 0 ? -3 : 0);
    const auto calls = io->take_calls();
    ASSERT_EQ(calls.size(), c.writes);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].op, Op::kRegWrite);
      // Each queue has one port 16 bytes apart. Queue 3 writes to 0x10030030, and every word goes
      // to that same address.
      EXPECT_EQ(calls[i].address, 0x10030000u + 16 * c.queue);
      EXPECT_EQ(calls[i].value, desc.word(i));
    }
    if (c.writes == 0) {
      // This uses find rather than equality because an inner check's line may come before the
      // push's own line.
      EXPECT_NE(out.text().find("[SYSAPI_TSE]:[PUSH_DESC]: ERROR invalid params \n"),
                std::string::npos);
    }
  }
}

TEST(Tse, ReadyAndDonePolls) {
  auto io = FakeOxaIO::make();
  // With the ready register at 0, a poll bound of 3 gives up with -1 after four register accesses.
  EXPECT_EQ(zq_tse_ready(io, 3), -1);
  EXPECT_EQ(io->take_calls().size(), 4u);
  io->set_word(0x10030640, 1);
  EXPECT_EQ(zq_tse_ready(io, 0), 0);
  {
    fakes::StdoutCapture out;
    // A negative bound other than -1 is refused before any access.
    EXPECT_EQ(zq_tse_ready(io, -2), -3);
    EXPECT_EQ(out.text(), "[SYSAPI_TSE]:[TSE_READY]: ERROR invalid params \n");
  }
  io->take_calls();

  // Polls 0: each done register read once, three lines, not done.
  io->set_word(0x10030FEC + 16, 0x5);
  // Queue 4 sits 16 bytes past queue 0, so reads go to 0x10030ffc and 0x100310fc. The type
  // register holds 0x102, which prints as descType 0x2.
  io->set_word(0x100310EC + 16, 0x102);
  {
    fakes::StdoutCapture out;
    // With a poll bound of 0, each register is read once. The id found (0x5) differs from the one
    // expected, so the call returns -2 after printing the three lines.
    EXPECT_EQ(zq_tse_wait_for_queue_desc_done(io, 4, 0x12341234, 4, 0), -2);
    EXPECT_EQ(out.text(),
              "PKTID : rdAddr : 0x10030ffc, rdData : 0x5 \n"
              "rdAddr : 0x100310fc, rdData : 0x102 \n"
              "descId :0x5,descType :0x2, descIdout :0x12341234 \n");
    const auto calls = io->take_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].address, 0x10030FECu + 16);
    EXPECT_EQ(calls[1].address, 0x100310ECu + 16);
  }
  // The done register reads 0 twice and then the set word. The expected id is therefore seen on
  // the third read, and a bound of -1 lets the loop run until then, giving six accesses in all.
  io->script_reads(0x10030FEC + 16, {0, 0});
  io->set_word(0x10030FEC + 16, 0x12341234);
  {
    fakes::StdoutCapture out;
    EXPECT_EQ(zq_tse_wait_for_queue_desc_done(io, 4, 0x12341234, 4, -1), 0);
    EXPECT_EQ(io->take_calls().size(), 6u);
  }
  fakes::StdoutCapture out;
  // Both the queue check and the bound check print before the outer refusal. Nothing is read from
  // the device.
  EXPECT_EQ(zq_tse_wait_for_queue_desc_done(io, 64, 1, 4, -2), -3);
  EXPECT_EQ(out.text(),
            "[SYSAPI_TSE]:[TSE_QUEUE_VALID]: ERROR invalid params \n"
            "[SYSAPI_TSE]:[TSE_MAX_POLL_VALID]: ERROR invalid params \n"
            "[SYSAPI_TSE]:[WAIT_FOR_QUEUE_DESC_DONE]: ERROR invalid params \n");
  EXPECT_TRUE(io->take_calls().empty());
}

TEST(Tse, RwcpHoldAndRelease) {
  auto io = FakeOxaIO::make();
  io->set_word(0x10032788, 0x10000);
  // Hold sets bit 1 (0x10000 becomes 0x10002) and release clears it again, with the other bits
  // kept.
  ASSERT_EQ(rwcp_hold(io), 0);
  EXPECT_EQ(io->word(0x10032788), 0x10002u);
  ASSERT_EQ(rwcp_release(io), 0);
  EXPECT_EQ(io->word(0x10032788), 0x10000u);
}

// The dump written into a temporary file, read back.
std::string dump_text(const ChipHandle& handle, int* status) {
  // The status comes back through an out parameter because this helper uses EXPECT checks and
  // returns the file's text. The section headers go to stdout in this fixed order, while the rows
  // go to the file.
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  fakes::StdoutCapture out;
  *status = tse_dump_debug_info(handle, file);
  EXPECT_EQ(out.text(),
            "DUMPING PREFETCH INFO\nDUMPING DESC QUEUE DEBUG INFO\nDUMPING ROB QUEUE DEBUG "
            "INFO\nDUMPING PROC QUEUE DEBUG INFO\nDUMPING CTX DEBUG INFO\nDUMPING REG DEBUG "
            "INFO\n");
  return read_back_and_close(file);
}

TEST(TseDump, DisabledUnitsReadNothingOfTheirOwn) {
  auto io = FakeOxaIO::make();
  int status = -1;
  // The fake's registers start at zero, so every enable mask reads 0 and each unit's rows show NA.
  const std::string text = dump_text(io, &status);
  ASSERT_EQ(status, 0);
  std::set<uint64_t> read;
  for (const auto& call : io->take_calls()) {
    // The dump only reads and never writes a register.
    EXPECT_EQ(call.op, Op::kRegRead);
    read.insert(call.address);
  }
  // Only the enable masks and the registers shared by every row.
  const std::set<uint64_t> shared = {
      0x10031748, 0x100317A4, 0x10032734,                          // prefetch
      0x10030D5C, 0x10030D60,                                      // descriptor and ROB queues
      0x100311FC, 0x10032438,                                      // processor queues
      0x100319A8, 0x10032858, 0x10032404, 0x10032870, 0x10032874,  // contexts
      0x100321E8, 0x100321F0, 0x10032770, 0x10032784,              // descriptor registers
  };
  EXPECT_EQ(read, shared);
  EXPECT_NE(text.find("0x00000003, 0x00000000, NA             , NA             , NA             , "
                      "NA             \n"),
            std::string::npos);
  EXPECT_NE(text.find("0x0000003f, NA        , NA        , NA        , NA                \n"),
            std::string::npos);
  EXPECT_NE(text.find("0x7       , 0xNA      , 0xNA      , 0xNA      , 0xNA           , "),
            std::string::npos);
}

TEST(TseDump, NullFileIsRefused) {
  auto io = FakeOxaIO::make();
  fakes::StdoutCapture out;
  // A null file is refused before any register is read.
  EXPECT_EQ(tse_dump_debug_info(io, nullptr), -3);
  EXPECT_EQ(out.text(), "[SYSAPI_TSE]:[TSE_DUMP_DEBUG_INFO]: ERROR invalid params \n");
  EXPECT_TRUE(io->take_calls().empty());
}

}  // namespace
}  // namespace vlt::zeu::sysapi
