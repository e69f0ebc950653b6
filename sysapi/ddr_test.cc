/*
 * Tests for the DDR bring-up, run against a FakeOxaIO fake chip that records every register call
 * and lets a test preset words or script the values of successive reads. DdrEntryTest's SetUp sets
 * the done bit of each handshake the entry polls and writes a two-entry register file, so every
 * case starts from a bring-up that succeeds and changes only what it tests. ScopedSleepOverride
 * records pauses instead of taking them, and StdoutCapture collects the printed lines, so tests
 * assert on pause sequences and messages. Looping tests replace the fake and call SetUp again, so
 * each case sees only its own calls and words.
 */
#include "sysapi/ddr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oxadevice/fake_oxa_io.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::sysapi {
namespace {

using oxadevice::testing::FakeOxaIO;
using Op = FakeOxaIO::Op;

// Register n of each block sits 4n bytes above the block base, as in the header: ctl(797) is
// 0x10010000 + 3188 = 0x10010C74, which is where the register file offset 0xC74 lands, and offset
// 0x2000 lands on pi(0).
constexpr uint32_t ctl(uint32_t n) { return 0x10010000 + 4 * n; }
constexpr uint32_t pi(uint32_t n) { return 0x10012000 + 4 * n; }
constexpr uint32_t phy(uint32_t n) { return 0x10014000 + 4 * n; }
constexpr uint32_t kMisc = 0x10018000;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Spans the CTL, PI and PHY blocks and the misc block; clock registers such as 0x10006010 fall
// outside it.
bool is_ddr_register(uint64_t address) { return address >= ctl(0) && address < 0x1001C000; }

struct Write {
  uint64_t address;
  uint32_t value;
  bool operator==(const Write&) const = default;
};

// Keeps only the register writes from the fake's call log, in the order they were made.
std::vector<Write> register_writes(FakeOxaIO& io) {
  std::vector<Write> writes;
  for (const auto& call : io.take_calls()) {
    if (call.op == Op::kRegWrite) {
      writes.push_back({call.address, call.value});
    }
  }
  return writes;
}

// True for any write to the address, whatever its value, so "never written" can be told apart from
// "written with 0".
bool wrote(const std::vector<Write>& writes, uint64_t address) {
  for (const Write& w : writes) {
    if (w.address == address) {
      return true;
    }
  }
  return false;
}

// Writes `bytes` to a file in a fresh temporary directory.
class TempFiles {
 public:
  // mkdtemp fills in the XXXXXX in place, which is why the pattern is a writable char array.
  TempFiles() {
    char pattern[] = "/tmp/oxa_ddr_XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  // Removes the directory together with every file written into it.
  ~TempFiles() { std::filesystem::remove_all(dir_); }
  // ofstream truncates, so writing the same name again replaces the earlier bytes; the
  // malformed-file cases rely on this.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return path;
  }
  [[nodiscard]] const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The layout is a little-endian 32-bit count followed by offset/value pairs. The count is passed
// separately so that tests can make it disagree with the entries. For example, two entries with
// count 2 give 4 + 2 * 8 = 20 bytes, starting 02 00 00 00.
std::vector<uint8_t> register_file(const std::vector<std::pair<uint32_t, uint32_t>>& entries,
                                   uint32_t count) {
  std::vector<uint8_t> bytes;
  // Emits the least significant byte first.
  const auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  };
  put(count);
  for (const auto& [offset, value] : entries) {
    put(offset);
    put(value);
  }
  return bytes;
}

// The entry's arguments, as the device passes them unless a test changes one.
struct EntryArgs {
  std::string board = "dravik";
  int bisten = 0;
  int rank = 1;
  int training = 1;
  int pll_no = 3;
  int autolp = 0;
  int lpddr4x = 0;
  int lpddrpad4x = 0;
  int memory_part = 0;
  int dumps = 0;
};

// A chip on the fake that answers every bring-up handshake at once.
class DdrEntryTest : public ::testing::Test {
 protected:
  // The done bits are stored words of this fake, so a test that replaces io_ must call SetUp
  // again. With them set, every poll passes on its first read.
  void SetUp() override {
    io_->set_word(kMisc + 0x88, 1u << 1);  // DFI initialisation complete
    io_->set_word(ctl(350), 1u << 25);     // initialisation done
    io_->set_word(phy(2627), 1u << 23);    // pad calibration done
    io_->set_word(pi(91), 1u << 12);       // every training step done
    cfg_ = files_.write("ddr_cfg.bin", register_file({{0xC74, 0x0A2D5111}, {0x2000, 7}}, 2));
  }

  int run(const EntryArgs& a) { return run_file(cfg_, a); }
  // The fixed values 0, 255, 255, 29, 0 and 0, 600 fill the entry's unused arguments, as device
  // bring-up passes them.
  int run_file(const std::string& path, const EntryArgs& a) {
    fakes::StdoutCapture out;
    const int status = ddr_config_bin_unified(
        io_, path.c_str(), a.board.c_str(), 0, 255, 255, 29, 0, a.bisten, 0, 600, a.rank,
        a.training, a.pll_no, a.autolp, a.lpddr4x, a.lpddrpad4x, a.memory_part, a.dumps);
    // Holds only the latest run's output.
    out_ = out.text();
    return status;
  }

  std::shared_ptr<FakeOxaIO> io_ = FakeOxaIO::make();
  TempFiles files_;
  std::string cfg_;
  std::string out_;
  // Collects every requested pause in milliseconds and keeps adding to the list across runs until
  // clear() is called.
  ScopedSleepOverride sleeps_;
};

TEST_F(DdrEntryTest, DeviceArgumentsBringUpWithTheFixedSleeps) {
  ASSERT_EQ(run({}), 0);
  // No poll has to wait here, so these are the entry's fixed pauses. The pll 4 case shows that the
  // leading 50 comes before the clock choice.
  EXPECT_EQ(sleeps_.sleeps(), (std::vector<int64_t>{50, 100, 100, 100, 100, 100, 100, 50}));
  EXPECT_EQ(io_->word(ctl(797)), 0x0A2D5111u);  // the register file's entries
  EXPECT_EQ(io_->word(pi(0)), 7u);
  EXPECT_EQ(io_->word(ctl(0)) & 1, 1u);
  EXPECT_EQ(io_->word(0x10006010) & 7, 4u);  // DDR clock on PLL 3 output 3
  // The length is the count from the file header, printed in hex.
  EXPECT_TRUE(contains(out_, "[SYSAPI_DDR]: DDR_CFG_BIN_HOST Len : 0x2\n"));
  EXPECT_TRUE(contains(out_,
                       "[SYSAPI_DDR]: DDR_CFG_BIN_HOST Addr :  0x00000c74 Data : "
                       "0x0a2d5111 \n"));
  EXPECT_TRUE(contains(out_, "loading dravik swizzling \n"));
  EXPECT_TRUE(contains(out_, "[CTEST]: ddr_init_done completed\n"));
  EXPECT_TRUE(contains(out_, "Write DQ training completed \n"));
  EXPECT_TRUE(contains(out_, "\nDATA TEST PASSED"));
}

TEST_F(DdrEntryTest, BoardPresets) {
  struct Case {
    const char* name;
    int result;
    const char* message;
    uint32_t lane_map;  // 0: no preset writes
  };
  // Names are matched whole: "drav", "dravik.cfg" and "" are refused with 6, and "none" skips the
  // preset but still brings the chip up. q14 must come after dravik, because its writes are
  // compared with the list captured from the dravik run.
  const Case cases[] = {
      {"pelmora", 0, "loading pelmora swizzling \n", 0x45670132},
      {"q10", 0, "loading q10 swizzling \n", 0x46573021},
      {"q12", 0, "loading q12 swizzling \n", 0x45673201},
      {"quintar", 0, "loading quintar swizzling\n", 0x76543210},
      {"dravik", 0, "loading dravik swizzling \n", 0x30214657},
      {"q14", 0, "loading q14 swizzling \n", 0x30214657},
      {"none", 0, "skipping swap/swizzle config\n", 0},
      {"drav", 6, " error in loading board config \n", 0},
      {"dravik.cfg", 6, " error in loading board config \n", 0},
      {"", 6, " error in loading board config \n", 0},
  };
  std::vector<Write> dravik;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake gives each case its own call log. SetUp then re-arms the done bits and rewrites
    // the register file.
    io_ = FakeOxaIO::make();
    SetUp();
    EntryArgs args;
    args.board = c.name;
    EXPECT_EQ(run(args), c.result);
    EXPECT_TRUE(contains(out_, c.message)) << out_;
    const std::vector<Write> writes = register_writes(*io_);
    EXPECT_EQ(wrote(writes, phy(2650)), c.lane_map != 0);
    if (c.lane_map != 0) {
      EXPECT_EQ(io_->word(phy(2650)), c.lane_map);
    }
    if (c.result != 0) {
      // Refused before the boot-frequency step and the start.
      EXPECT_FALSE(wrote(writes, pi(440)));
      EXPECT_FALSE(wrote(writes, ctl(0)));
      continue;
    }
    // The training's chip-select masks follow the preset's dualRank.
    const uint32_t mask =
        std::string(c.name) == "dravik" || std::string(c.name) == "q14" ? 0xFF : 0x55;
    EXPECT_EQ(io_->word(pi(60)) >> 24, mask);
    EXPECT_EQ(wrote(writes, phy(2567)), std::string(c.name) == "quintar");
    if (std::string(c.name) == "dravik") {
      dravik = writes;
      EXPECT_EQ(io_->word(pi(524)), 0x17161514u);
      EXPECT_EQ(io_->word(phy(2594)), 0x08200180u);
      // This address is phy(113 + 256 * 7), the same 256-register stride as phy(5 + 256 * 7) in
      // the rank test.
      EXPECT_EQ(io_->word(0x100141C4 + 0x400 * 7), 0x53461720u);
    }
    if (std::string(c.name) == "q14") {
      EXPECT_EQ(writes, dravik);
    }
  }
}

TEST_F(DdrEntryTest, MemoryPartsRanksAndPllOptions) {
  struct Case {
    const char* name;
    int memory_part;
    int rank;
    int pll_no;
    int result;
  };
  const Case cases[] = {
      {"part 0, one rank", 0, 1, 3, 0},
      {"part 1, two ranks", 1, 2, 0, 0},
      {"part 2", 2, 1, 255, 0},
      {"pll 4", 0, 1, 4, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_ = FakeOxaIO::make();
    SetUp();
    EntryArgs args;
    args.memory_part = c.memory_part;
    args.rank = c.rank;
    args.pll_no = c.pll_no;
    EXPECT_EQ(run(args), c.result);
    const std::vector<Write> writes = register_writes(*io_);
    // Part 0 writes both pi(84) and ctl(73), part 1 writes only ctl(73), and part 2 writes
    // neither, yet still succeeds.
    EXPECT_EQ(wrote(writes, pi(84)), c.memory_part == 0);
    EXPECT_EQ(wrote(writes, ctl(73)), c.memory_part <= 1);
    if (c.memory_part <= 1) {
      EXPECT_EQ(io_->word(ctl(73)), c.memory_part == 0 ? 0x00131003u : 0x000E1003u);
      EXPECT_EQ(io_->word(pi(277)), c.memory_part == 0 ? 0x0100033Bu : 0x01000266u);
    }
    // One rank gives 1 in bits 25:24 of ctl(325) and 0x55 in bits 23:16 of pi(15); two ranks give
    // 3 and 0xFF.
    EXPECT_EQ((io_->word(ctl(325)) >> 24) & 3, c.rank == 1 ? 1u : 3u);
    EXPECT_EQ((io_->word(pi(15)) >> 16) & 0xFF, c.rank == 1 ? 0x55u : 0xFFu);
    // Only the one-rank settings write this PHY register.
    EXPECT_EQ(wrote(writes, phy(5 + 256 * 7)), c.rank == 1);
    // pll 4 returns -3 after both start bits are set. The clock select is never written and only
    // the leading 50 ms pause happens.
    if (c.result != 0) {
      // Stopped after the start, before any clock choice.
      EXPECT_EQ(io_->word(pi(0)) & 1, 1u);
      EXPECT_EQ(io_->word(ctl(0)) & 1, 1u);
      EXPECT_FALSE(wrote(writes, 0x10006010));
      EXPECT_TRUE(contains(out_, "Error! Invalid PLL option\n"));
      EXPECT_EQ(sleeps_.sleeps(), std::vector<int64_t>{50});
      // Without clearing, the next case's pause list would still contain this case's pauses.
      sleeps_.clear();
      continue;
    }
    sleeps_.clear();
    EXPECT_EQ(wrote(writes, 0x10006010), c.pll_no != 255);
  }
}

TEST_F(DdrEntryTest, MalformedRegisterFilesWriteNoDdrRegister) {
  // A valid header with count 0, padded with zeros to one byte past the buffer, so only the size
  // check can reject it.
  std::vector<uint8_t> too_big = register_file({}, 0);
  too_big.resize(kDdrCfgBufferBytes + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // "count near 2^32" needs 4 + 8 * 0xFFFFFFFF bytes, about 32 GiB, against a 12-byte file.
  const Case cases[] = {
      {"over 1 MB", too_big},
      {"under 4 bytes", {1, 0, 0}},
      {"count beyond the entries", register_file({{0x2000, 1}}, 2)},
      {"half an entry",
       [] {
         // Count 1 needs 12 bytes; removing the last byte leaves 11.
         auto b = register_file({{0x2000, 1}}, 1);
         b.pop_back();
         return b;
       }()},
      {"count near 2^32", register_file({{0x2000, 1}}, 0xFFFFFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_ = FakeOxaIO::make();
    EXPECT_EQ(run_file(files_.write("bad.bin", c.bytes), {}), 2);
    EXPECT_TRUE(contains(out_, "Error: bad DDR register file: ")) << out_;
    // Writes outside the DDR blocks, such as clock or reset, are allowed before the refusal.
    for (const Write& w : register_writes(*io_)) {
      EXPECT_FALSE(is_ddr_register(w.address)) << std::hex << w.address;
    }
  }
  io_ = FakeOxaIO::make();
  // The entry reports a file that cannot be opened as 2 as well, with its own message.
  EXPECT_EQ(run_file(files_.dir() + "/missing.bin", {}), 2);
  EXPECT_TRUE(contains(out_, "Error: No file found: " + files_.dir() + "/missing.bin\n"));
  // Exactly 1 MB with a count that fits is accepted.
  std::vector<uint8_t> full = register_file({{0x2000, 9}}, 1);
  full.resize(kDdrCfgBufferBytes);
  io_ = FakeOxaIO::make();
  SetUp();
  EXPECT_EQ(run_file(files_.write("full.bin", full), {}), 0);
  EXPECT_EQ(io_->word(pi(0)), 9u);
  // A count of 0 writes no entry.
  io_ = FakeOxaIO::make();
  SetUp();
  EXPECT_EQ(run_file(files_.write("empty.bin", register_file({}, 0)), {}), 0);
  EXPECT_TRUE(contains(out_, "[SYSAPI_DDR]: DDR_CFG_BIN_HOST Done Reg Cnt : 0\n"));
}

TEST_F(DdrEntryTest, UnansweredHandshakesEndAtTheirBounds) {
  // The values are taken in field order: DFI 5 reads, init done 7, freq-ack 9, BIST 3. The
  // previous bounds come back when the override goes out of scope.
  ScopedDdrWaitBounds bounds({5, 7, 9, 3});
  // Initialisation never done: 7 reads, 50 ms apart.
  io_->set_word(ctl(350), 0);
  EXPECT_EQ(run({}), -2);
  int fifty = 0;
  for (const int64_t ms : sleeps_.sleeps()) {
    fifty += ms == 50 ? 1 : 0;
  }
  // The leading 50 ms pause plus the six gaps between seven reads; no pause follows the last read.
  EXPECT_EQ(fifty, 1 + 6);
  EXPECT_TRUE(contains(out_, "[SYSAPI_DDR]: Error : ddr_init_done not set after 7 reads\n"));

  // DFI never complete: 5 reads, 500 ms apart.
  io_ = FakeOxaIO::make();
  SetUp();
  io_->set_word(kMisc + 0x88, 0);
  sleeps_.clear();
  EXPECT_EQ(run({}), -2);
  // The leading 50, then four 500 ms gaps between five DFI reads; the init-done wait never begins.
  EXPECT_EQ(sleeps_.sleeps(), (std::vector<int64_t>{50, 500, 500, 500, 500}));

  // A frequency-change request that never goes away.
  io_ = FakeOxaIO::make();
  SetUp();
  // Bit 2 is the pending request and bits from 9 hold type 3. A stored word shows the request on
  // every read, so the acknowledge wait uses up all 9 reads.
  io_->set_word(kMisc + 0x84, (1u << 2) | (3u << 9));
  EXPECT_EQ(run({}), -2);
  EXPECT_TRUE(contains(out_, "not cleared after 9 reads"));
}

TEST(DdrFreqChange, PhyRequestsByType) {
  struct Case {
    const char* name;
    bool pending;
    uint32_t type;
    int result;
    int bypass;  // PLL 3 output 3 bypass afterwards; -1 untouched
  };
  const Case cases[] = {
      {"none pending", false, 0, 0, -1}, {"type 0", true, 0, 0, 1},  {"type 2", true, 2, 0, 0},
      {"type 1", true, 1, -3, -1},       {"type 3", true, 3, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = FakeOxaIO::make();
    // Bit 17 is the bypass bit. It starts set for type 2 so that un-bypassing visibly clears it,
    // and clear otherwise so that type 0 visibly sets it.
    io->set_word(0x10006048, 0x100 | (c.type == 2 ? (1u << 17) : 0));
    if (c.pending) {
      // The request goes once acknowledged: the next read shows it cleared.
      io->script_reads(kMisc + 0x84, {(1u << 2) | (c.type << 9)});
    }
    fakes::StdoutCapture out;
    EXPECT_EQ(ddr_phy_freq_change(io, 3, 3), c.result);
    const auto calls = io->take_calls();
    const std::vector<Write> writes = [&] {
      std::vector<Write> w;
      for (const auto& call : calls) {
        if (call.op == Op::kRegWrite) {
          w.push_back({call.address, call.value});
        }
      }
      return w;
    }();
    if (!c.pending) {
      // With no request, the function makes exactly one call, the read of the request register,
      // and prints only the poll message.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].address, kMisc + 0x84);
      EXPECT_EQ(out.text(), "POLL FREQ_CHANGE REQ FROM PHY ");
      continue;
    }
    EXPECT_TRUE(contains(
        out.text(), "[SYSAPI_DDR]   DDR PHY FREQ CHANGE TYPE: " + std::to_string(c.type) + " \n"));
    EXPECT_EQ(wrote(writes, 0x10006048), c.bypass >= 0);
    if (c.bypass >= 0) {
      EXPECT_EQ((io->word(0x10006048) >> 17) & 1, static_cast<uint32_t>(c.bypass));
    }
    // Acknowledged (raised, then cleared) unless refused.
    EXPECT_EQ(wrote(writes, kMisc + 0x0C), c.result == 0);
    EXPECT_EQ(io->word(kMisc + 0x0C), 0u);
  }
}

TEST(DdrFreqChange, DfsSourcesByFrequencyAndPllDigits) {
  struct Case {
    uint32_t freq_nu;
    uint32_t pll_no;
    int select;  // clock-select bits 2:0 afterwards, -1 no switch
  };
  // The rows read pll_no by digits. With 23, frequency 2 gives select 4, as PLL 3 does in the
  // entry, and frequency 1 gives 2. pll 4, pll 255 and frequency 3 switch nothing.
  const Case cases[] = {
      {2, 23, 4}, {1, 23, 2}, {1, 1, 1},    {2, 2, 2},  {2, 11, 1},
      {1, 31, 4}, {1, 4, -1}, {1, 255, -1}, {3, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "freq " << c.freq_nu << " pll " << c.pll_no);
    auto io = FakeOxaIO::make();
    // The preset 7 makes any select that is written show up as a change.
    io->set_word(0x10006010, 0x7);
    // LP_EXT acknowledged, done read, request high, request low, LP_EXT done, response.
    io->script_reads(kMisc + 0x84, {1u << 4, 0, 1u << 1, 0, 1u << 3, 0});
    fakes::StdoutCapture out;
    EXPECT_EQ(ddr_dfs_freq_change(io, c.freq_nu, c.pll_no, 3), 0);
    EXPECT_EQ(wrote(register_writes(*io), 0x10006010), c.select >= 0);
    if (c.select >= 0) {
      EXPECT_EQ(io->word(0x10006010) & 7, static_cast<uint32_t>(c.select));
    }
    EXPECT_TRUE(contains(out.text(), "\nLP VALID  RESPONSE"));
    // A successful change lowers the request word at kMisc; the time-out case below leaves it at
    // 1.
    EXPECT_EQ(io->word(kMisc), 0u);
  }
  // No acknowledge within the count: -2 with the request left raised.
  auto io = FakeOxaIO::make();
  fakes::StdoutCapture out;
  // With nothing scripted, every read of kMisc + 0x84 shows 0, so the first wait uses up its four
  // reads.
  EXPECT_EQ(ddr_dfs_freq_change(io, 1, 3, 4), -2);
  EXPECT_EQ(io->word(kMisc), 1u);
}

TEST(DdrTraining, MasksByRankAndTimeOutOnTheFiftiethRead) {
  for (const uint32_t dual : {0u, 1u}) {
    SCOPED_TRACE(dual);
    auto io = FakeOxaIO::make();
    io->set_word(phy(2627), 1u << 23);
    io->set_word(pi(91), 1u << 12);
    ScopedSleepOverride sleeps;
    fakes::StdoutCapture out;
    ASSERT_EQ(ddr_training(io, dual, 0), 0);
    const uint32_t mask = dual == 1 ? 0xFF : 0x55;
    EXPECT_EQ(io->word(pi(60)) >> 24, mask);
    EXPECT_EQ((io->word(pi(31)) >> 8) & 0xFF, mask);
    EXPECT_EQ(io->word(pi(41)) & 0xFF, mask);
    EXPECT_EQ(io->word(pi(75)) & 0xFF, mask);
    EXPECT_TRUE(contains(out.text(), "\ndualRank = 0x" + std::to_string(dual)));
    // Six pauses when every step is done at once: one for pad calibration and one for each of the
    // five training steps.
    EXPECT_EQ(sleeps.sleeps().size(), 6u);
  }
  // CA training shows its done bit first on the 50th read: timed out, not acknowledged.
  auto io = FakeOxaIO::make();
  io->set_word(phy(2627), 1u << 23);
  // Once the script runs out, the stored word answers the remaining reads, so the later steps
  // complete.
  std::vector<uint32_t> reads(1 + 49, 0);  // the interrupt print, then 49 polls
  reads.push_back(1u << 12);
  io->script_reads(pi(91), reads);
  io->set_word(pi(91), 1u << 12);
  ScopedSleepOverride sleeps;
  {
    fakes::StdoutCapture out;
    ASSERT_EQ(ddr_training(io, 1, 0), 0);
    const std::string text = out.text();
    EXPECT_TRUE(contains(text, "CA training timed out. pi_int_status = 0x1000 \n")) << text;
    EXPECT_FALSE(contains(text, "CA training completed"));
    EXPECT_TRUE(contains(text, "Write leveling completed \n"));
    // Pad calibration's single pause, CA's 50, and one each for the other four steps.
    EXPECT_EQ(sleeps.sleeps().size(), 1u + 50 + 4);
  }

  // Pad calibration that never completes: 50 sleeps, 49 reads, and the sequence goes on.
  io = FakeOxaIO::make();
  io->set_word(pi(91), 1u << 12);
  sleeps.clear();
  fakes::StdoutCapture out;
  ASSERT_EQ(ddr_training(io, 1, 0), 0);
  EXPECT_TRUE(contains(out.text(), "Pad calibration failed \n"));
  // Fifty pauses for the pad calibration that never completes, plus one for each of the five
  // steps.
  EXPECT_EQ(sleeps.sleeps().size(), 50u + 5);
}

TEST_F(DdrEntryTest, OneWrongDataWordFailsTheTestNotTheEntry) {
  // One data word, at 0x80000000 + 2068, reads back wrong. The test itself returns -1, but the
  // entry still returns 0 and only prints the failure.
  io_->answer_wrong_word(0x80000000 + 4 * 517);
  const ChipHandle wrong = io_;
  {
    fakes::StdoutCapture out;
    EXPECT_EQ(ddr_post_init_test(wrong, 0, 1, 3, 0), -1);
    EXPECT_TRUE(contains(out.text(), "\nDATA TEST FAILED"));
  }
  fakes::StdoutCapture out;
  EXPECT_EQ(ddr_config_bin_unified(wrong, cfg_.c_str(), "dravik", 0, 255, 255, 29, 0, 0, 0, 600, 1,
                                   1, 3, 0, 0, 0, 0, 0),
            0);
  EXPECT_TRUE(contains(out.text(), "\nDATA TEST FAILED"));
}

TEST(DdrDumps, FilesNumberedByKind) {
  // The dumps go to the working directory, so the test moves into a temporary one and moves back
  // at the end. The counters are reset before and after so that numbering starts at 0 here and
  // does not carry into other tests.
  char pattern[] = "/tmp/oxa_dump_XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  ddr_reset_dump_counters();
  auto io = FakeOxaIO::make();
  io->set_word(ctl(797), 0xABC);
  {
    fakes::StdoutCapture out;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(ddr_dump_ctl_regs(io), 0);
    }
    ASSERT_EQ(ddr_dump_pi_regs(io), 0);
    // A name that cannot be created as a file is skipped, and its number is used again.
    std::filesystem::create_directory("phy_log_0_0");
    ASSERT_EQ(ddr_dump_phy_regs(io), 0);
    EXPECT_TRUE(contains(out.text(), "[SYSAPI_DDR]: CTEST : FILE INDEX = 2"));
  }
  // Per kind, n counts 0, 1, 2 for ctl, giving ctl_log_0_0, ctl_log_1_1 and ctl_log_0_2; pi has
  // its own counter and starts at 0.
  for (const char* name : {"ctl_log_0_0", "ctl_log_1_1", "ctl_log_0_2", "pi_log_0_0"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(name)) << name;
  }
  EXPECT_FALSE(std::filesystem::exists("ctl_log_1_3"));
  std::ifstream ctl_dump("ctl_log_0_2");
  std::vector<std::string> lines;
  for (std::string line; std::getline(ctl_dump, line);) {
    lines.push_back(line);
  }
  // Each file has one line per register, with a decimal index and unpadded lowercase hex: CTL 0 to
  // 797 here and PI 0 to 563 below.
  ASSERT_EQ(lines.size(), 798u);
  EXPECT_EQ(lines.front(), "CTL 0=0x0");
  EXPECT_EQ(lines.back(), "CTL 797=0xabc");
  std::ifstream pi_dump("pi_log_0_0");
  size_t pi_lines = 0;
  for (std::string line; std::getline(pi_dump, line);) {
    ++pi_lines;
  }
  EXPECT_EQ(pi_lines, 564u);
  ddr_reset_dump_counters();
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vlt::zeu::sysapi
