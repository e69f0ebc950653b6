/*
 * Checks the IPCU calls against a FakeOxaIO by comparing every register access they make, and
 * every line they print to standard output, with an expected list. Queue tests seed queue 3's size
 * and occupancy words, then trace message puts, gets and occupancy waits, including rejected queue
 * numbers. A table of boot-address and run-stall cases starts each from a fresh fake whose
 * processor control registers all read 0x2, then checks the exact read-modify-write sequence or
 * the error line for an out-of-range number.
 */
#include "sysapi/ipcu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxadevice/fake_oxa_io.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::sysapi {
namespace {

using oxadevice::testing::FakeOxaIO;
using Op = FakeOxaIO::Op;

// One recorded access without its length, so that whole access lists compare with the defaulted ==
// inside EXPECT_EQ.
struct Access {
  Op op;
  uint64_t address;
  uint32_t value;
  bool operator==(const Access&) const = default;
};

// Drains the fake's call log, so each check sees only the accesses made since the last drain.
std::vector<Access> accesses(FakeOxaIO& io) {
  std::vector<Access> out;
  for (const auto& call : io.take_calls()) {
    out.push_back({call.op, call.address, call.value});
  }
  return out;
}

// Lets gtest print mismatching accesses as the operation, the hex address and the value.
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << (a.op == Op::kRegRead ? "read " : "write ") << std::hex << a.address << "="
            << a.value;
}

// Queue 3's words in the per-queue register arrays, which hold one 32-bit word per queue, so queue
// 3 sits 12 bytes past each base.
constexpr uint64_t kSize3 = 0x100070CC + 12;
constexpr uint64_t kOccupancy3 = 0x1000724C + 12;
constexpr uint64_t kPort3 = 0x100072CC + 12;

TEST(Ipcu, PutMessageNeedsRoomForEveryWord) {
  struct Case {
    uint32_t occupancy;
    int result;
  };
  // With size 8 and a two-word message, occupancy 6 leaves exactly enough room (6 + 2 = 8) and
  // succeeds, while 7 and 8 fail with -1 after only the size and occupancy reads.
  const Case cases[] = {{6, 0}, {7, -1}, {8, -1}};
  const uint32_t message[2] = {0x11111111, 0x22222222};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "occupancy " << c.occupancy);
    auto io = FakeOxaIO::make();
    io->set_word(kSize3, 8);
    io->set_word(kOccupancy3, c.occupancy);
    fakes::StdoutCapture out;
    EXPECT_EQ(ipcu_put_msg(io, 3, 2, message), c.result);
    std::vector<Access> expected = {{Op::kRegRead, kSize3, 8},
                                    {Op::kRegRead, kOccupancy3, c.occupancy}};
    // The expected line puts a 0 before the occupancy, e.g. 07 for occupancy 7.
    std::string text = "[SYSAPI] que config : 0" + std::to_string(c.occupancy) + " \n";
    if (c.result == 0) {
      expected.push_back({Op::kRegWrite, kPort3, 0x11111111});
      expected.push_back({Op::kRegWrite, kPort3, 0x22222222});
      // Both words go to the one port address, 0x100072CC + 12 = 0x100072d8, as one register write
      // each.
      text +=
          "[SYSAPI_IPCU] ipcu push que=3 len=0x2\n"
          "[SYSAPI_IPCU] ipcu_put_msg write addr=0x100072d8 data=0x11111111\n"
          "[SYSAPI_IPCU] ipcu_put_msg write addr=0x100072d8 data=0x22222222\n";
    } else {
      text += "[SYSAPI_IPCU] ERROR: bad Put message  size ... qid: 3, size: 8, occ: " +
              std::to_string(c.occupancy) + ", len: 2\n";
    }
    EXPECT_EQ(accesses(*io), expected);
    EXPECT_EQ(out.text(), text);
  }
  // The room test is unsigned: a queue that reports more words than its size takes the message.
  auto io = FakeOxaIO::make();
  io->set_word(kSize3, 8);
  io->set_word(kOccupancy3, 9);
  EXPECT_EQ(ipcu_put_msg(io, 3, 2, message), 0);
}

TEST(Ipcu, GetMessageNeedsEveryWordWaiting) {
  struct Case {
    uint32_t occupancy;
    int result;
  };
  // A get needs at least `length` words waiting, not exactly that many: occupancy 5 still pops two
  // words, while occupancy 1 fails.
  const Case cases[] = {{1, -1}, {2, 0}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "occupancy " << c.occupancy);
    auto io = FakeOxaIO::make();
    io->set_word(kOccupancy3, c.occupancy);
    // The port answers 0xA and then 0xB, so a successful get shows both words in order, and a
    // failed one leaves the 0xFFFFFFFF fill untouched.
    io->script_reads(kPort3, {0xA, 0xB});
    uint32_t words[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    fakes::StdoutCapture out;
    EXPECT_EQ(ipcu_get_msg(io, 3, 2, words), c.result);
    std::vector<Access> expected = {{Op::kRegRead, kOccupancy3, c.occupancy}};
    std::string text = "[SYSAPI] que config : 0" + std::to_string(c.occupancy) + " \n";
    if (c.result == 0) {
      expected.push_back({Op::kRegRead, kPort3, 0xA});
      expected.push_back({Op::kRegRead, kPort3, 0xB});
      text += "[SYSAPI_IPCU] ipcu pop que=3 len=0x2\n";
      EXPECT_EQ(words[0], 0xAu);
      EXPECT_EQ(words[1], 0xBu);
    } else {
      text += "[SYSAPI_IPCU] ERROR: bad Get message size ... Len[2],OCC[1] \n";
      EXPECT_EQ(words[0], 0xFFFFFFFFu);
    }
    EXPECT_EQ(accesses(*io), expected);
    EXPECT_EQ(out.text(), text);
  }
}

TEST(Ipcu, QueueNumbersAndWaits) {
  auto io = FakeOxaIO::make();
  uint32_t words[2] = {};
  {
    fakes::StdoutCapture out;
    // Queue 32 is one past the last of the kIpcuQueueCount queues: both calls answer -3 and print
    // an error without touching a register.
    EXPECT_EQ(ipcu_put_msg(io, 32, 2, words), -3);
    EXPECT_EQ(ipcu_get_msg(io, 32, 2, words), -3);
    EXPECT_EQ(out.text(),
              "[SYSAPI_IPCU] ERROR: Invalid qid: 32\n[SYSAPI_IPCU] ERROR: Invalid qid: 32\n");
    EXPECT_TRUE(io->take_calls().empty());
  }
  // Count 0: no read at all.
  EXPECT_EQ(ipcu_wait_occupancy(io, 3, 0, 0), -2);
  EXPECT_TRUE(io->take_calls().empty());
  // Equality, not "at least": three words never satisfy a wait for two.
  io->set_word(kOccupancy3, 3);
  EXPECT_EQ(ipcu_wait_occupancy(io, 3, 2, 5), -2);
  EXPECT_EQ(io->take_calls().size(), 5u);
  // The scripted reads answer 0 and then 1, and the stored 2 matches on the third read, so three
  // calls are logged.
  io->script_reads(kOccupancy3, {0, 1});
  io->set_word(kOccupancy3, 2);
  EXPECT_EQ(ipcu_wait_occupancy(io, 3, 2, 5), 0);
  EXPECT_EQ(io->take_calls().size(), 3u);
  // A queue beyond 31 reads as empty on every poll, with its error line.
  fakes::StdoutCapture out;
  EXPECT_EQ(ipcu_wait_occupancy(io, 40, 2, 2), -2);
  EXPECT_EQ(out.text(),
            "[SYSAPI_IPCU] ERROR: Invalid qid: 40\n[SYSAPI_IPCU] ERROR: Invalid qid: 40\n");
  EXPECT_TRUE(io->take_calls().empty());
}

TEST(Ipcu, BootAddressesAndRunStall) {
  struct Case {
    const char* name;
    // A plain function pointer works here because no case's lambda captures anything.
    int (*op)(const ChipHandle&);
    int result;
    std::vector<Access> accesses;
    const char* line;
  };
  // In the nnp3 case (id 5), only the low word 0x40000000 of 0x1'4000'0000 is written and the high
  // word 1 is dropped. Every accepted boot address then sets bit 0 of the control word, turning
  // 0x2 into 0x3. Holding writes the word back unchanged because bit 1 is already set, releasing
  // mcp0 clears it to 0x0, and rejected numbers touch no register.
  const Case cases[] = {
      {"nnp3 boot address",
       [](const ChipHandle& h) { return ipcu_set_boot_addr(h, 5, 0x1'4000'0000ull); },
       0,
       {{Op::kRegWrite, 0x1000700C, 0x40000000},
        {Op::kRegRead, 0x10007034, 0x2},
        {Op::kRegWrite, 0x10007034, 0x3}},
       ""},
      {"mcp0 boot address",
       [](const ChipHandle& h) { return ipcu_set_boot_addr(h, 0, 0x1'8380'0000ull); },
       0,
       {{Op::kRegWrite, 0x10007A80, 0x83800000},
        {Op::kRegWrite, 0x10007A84, 0x1},
        {Op::kRegRead, 0x10007020, 0x2},
        {Op::kRegWrite, 0x10007020, 0x3}},
       ""},
      {"vpu1 boot address",
       [](const ChipHandle& h) { return ipcu_set_boot_addr(h, 11, 0x2'0000'0010ull); },
       0,
       {{Op::kRegWrite, 0x10007A98, 0x10},
        {Op::kRegWrite, 0x10007A9C, 0x2},
        {Op::kRegRead, 0x10007A7C, 0x2},
        {Op::kRegWrite, 0x10007A7C, 0x3}},
       ""},
      {"boot address of id 12",
       [](const ChipHandle& h) { return ipcu_set_boot_addr(h, 12, 0); },
       -3,
       {},
       "[SYSAPI_IPCU] ERROR: Invalid prid: 12\n"},
      {"cp 2",
       [](const ChipHandle& h) { return ipcu_set_cp_boot_addr(h, 0, 2); },
       -3,
       {},
       "[SYSAPI_IPCU] ERROR: Invalid CP number : 2\n"},
      {"vpu 2",
       [](const ChipHandle& h) { return ipcu_set_vpu_boot_addr(h, 0, 2); },
       -3,
       {},
       "[SYSAPI_IPCU] ERROR: Invalid VPU number : 2\n"},
      {"run-stall of vpu0",
       [](const ChipHandle& h) { return ipcu_runstall_enable(h, 10); },
       0,
       {{Op::kRegRead, 0x10007A78, 0x2}, {Op::kRegWrite, 0x10007A78, 0x2}},
       ""},
      {"release mcp0",
       [](const ChipHandle& h) { return ipcu_runstall_disable(h, 0); },
       0,
       {{Op::kRegRead, 0x10007020, 0x2}, {Op::kRegWrite, 0x10007020, 0x0}},
       ""},
      {"release id 12",
       [](const ChipHandle& h) { return ipcu_runstall_disable(h, 12); },
       -3,
       {},
       "[SYSAPI_IPCU] ERROR: Invalid prid: 12\n"},
      {"hold id 12",
       [](const ChipHandle& h) { return ipcu_runstall_enable(h, 12); },
       -3,
       {},
       "[SYSAPI_IPCU] ERROR: Invalid prid: 12\n"},
      {"hold nnp7",
       [](const ChipHandle& h) { return ipcu_nnp_runstall_enable(h, 7); },
       0,
       {{Op::kRegRead, 0x10007044, 0x2}, {Op::kRegWrite, 0x10007044, 0x2}},
       ""},
      {"hold nnp8",
       [](const ChipHandle& h) { return ipcu_nnp_runstall_enable(h, 8); },
       -3,
       {},
       "[SYSAPI_IPCU] ERROR: Invalid NNP number : 8\n"},
  };
  // Control registers sit at 0x10007020 + 4 * id for ids 0..9, so mcp0 is at 0x10007020, id 5 at
  // 0x10007034 and id 9 (nnp7) at 0x10007044; the VPUs' registers are 0x10007A78 and 0x10007A7C.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = FakeOxaIO::make();
    // Every processor held at power-on, no boot address set.
    for (uint64_t address = 0x10007020; address <= 0x10007044; address += 4) {
      io->set_word(address, 0x2);
    }
    io->set_word(0x10007A78, 0x2);
    io->set_word(0x10007A7C, 0x2);
    fakes::StdoutCapture out;
    // Each case runs on its own fake, so the access list holds only that call's reads and writes.
    EXPECT_EQ(c.op(io), c.result);
    EXPECT_EQ(accesses(*io), c.accesses);
    EXPECT_EQ(out.text(), c.line);
  }
}

}  // namespace
}  // namespace vlt::zeu::sysapi
