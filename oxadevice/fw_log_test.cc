// The firmware live log: processor naming, message tables and decoding on recorded bytes, and the
// ring reader over rings written straight into the simulated chip's memory (through the whole
// chip I/O road: Oxa2PcieIO, the driver, the simulated chip).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "oxadevice/device_test_util.h"
#include "oxadevice/fake_oxa_io.h"
#include "oxadevice/fw_live_logger.h"
#include "oxadevice/fw_log_layout.h"
#include "oxadevice/fw_log_read_request.h"
#include "oxadevice/oxa2_device.h"
#include "oxadevice/oxa2_pcie_io.h"
#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/registry.h"

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::oxa2sim;
using logger::testing::LogFileCapture;
using testing::contains;
using testing::count_of;
using testing::eventually;
using testing::lines_of;
using namespace std::chrono_literals;

// The build commit the test tables carry: write_tables puts it into GIT_COMMIT, and messages that
// carry it match the table's lines.
constexpr uint64_t kCommit = 0x1234ABCD5678EF01;
// The file index of the one table line the ring tests use. The table writes it as "1a", so the
// file column is read as hex.
constexpr uint32_t kFile = 0x1A;
// The line index 42 (0x2a) is written as "42" in the table. The decode test expects line_index 42,
// so that column is read as decimal.
constexpr uint16_t kLine = 42;

// A 64-byte firmware message.
std::array<uint8_t, 64> message(uint32_t file, uint16_t line, uint64_t commit,
                                std::array<uint64_t, 4> args, uint8_t level = 3, uint64_t proc = 0,
                                uint64_t number = 0) {
  std::array<uint8_t, 64> m{};
  m[0] = level;
  std::memcpy(m.data() + 0x02, &file, 4);
  std::memcpy(m.data() + 0x06, &line, 2);
  std::memcpy(m.data() + 0x08, &proc, 8);
  std::memcpy(m.data() + 0x10, &number, 8);
  std::memcpy(m.data() + 0x18, &commit, 8);
  std::memcpy(m.data() + 0x20, args.data(), 32);
  return m;
}

// A message-table folder with GIT_COMMIT and one table for every processor.
fs::path write_tables(const fs::path& dir, const std::string& table) {
  const fs::path folder = dir / "log_info";
  fs::create_directories(folder);
  // The first word of GIT_COMMIT is skipped. The hex word after it is the table commit, compared
  // with each message's commit.
  std::ofstream(folder / "GIT_COMMIT") << "oxa2sim " << fmt::format("{:x}", kCommit) << "\n";
  // Processor ids select among these six stems: for example, id 1 reads mcp1_lines.txt, and ids 4
  // (nnp2) and 3 (nnp1) read nnp0_lines.txt.
  for (const char* name : {"mcp0", "mcp1", "nnp0", "vpu0", "rwcp", "sbp"}) {
    std::ofstream(folder / (std::string(name) + "_lines.txt")) << table;
  }
  return folder;
}

// ---- Names, tables, decoding ----

TEST(FwLogNamesTest, ProcessorNamesIdsAndStems) {
  LogFileCapture capture;
  struct Case {
    std::string name;
    int id;
  };
  // Each nnpN maps to N + 2 for N up to 7. The -1 rows show that mcp1, a wrong case, nnp8 and an
  // empty name are not configurable processors.
  const Case cases[] = {{"mcp0", 0},  {"nnp0", 2},  {"nnp2", 4},  {"nnp7", 9},
                        {"vpu0", 10}, {"vpu1", 11}, {"rwcp", 12}, {"sbp", 13},
                        {"mcp1", -1}, {"NNP2", -1}, {"nnp8", -1}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FwLiveLogger::proc_id_of(c.name), c.id);
  }
  EXPECT_EQ(fwlog::table_file(1), "/mcp1_lines.txt");
  EXPECT_EQ(fwlog::table_file(4), "/nnp0_lines.txt");
  EXPECT_EQ(fwlog::table_file(11), "/vpu0_lines.txt");
  EXPECT_EQ(fwlog::table_file(13), "/sbp_lines.txt");

  auto io = testing::FakeOxaIO::make();
  auto device = std::make_shared<Oxa2Device>(io);
  // Processor 4 gives the stem nnp2, so the file is named after the processor and not after its
  // table (nnp0).
  const FwLogReadRequest nnp2(1, device, 4, "t", false, "out/");
  EXPECT_EQ(nnp2.output_path(), "out/nnp2_log.txt");
  // An empty output folder falls back to "fw_log/", and the DDR ring adds "_ddr" to the stem.
  const FwLogReadRequest ddr(1, device, 1, "t", true, "");
  EXPECT_EQ(ddr.output_path(), "fw_log/mcp1_log_ddr.txt");

  FwLiveLogger logger(io, "Device_0", {});
  // Id 14 lies past sbp (13), so the name is empty and an error line names the id.
  EXPECT_EQ(logger.proc_name_of(14), "");
  EXPECT_EQ(logger.proc_name_of(12), "rwcp");
  EXPECT_TRUE(contains(capture.contents(), "Invalid Proc_id 14")) << capture.contents();
}

TEST(FwLogDecodeTest, TableLinesMatchFileLineAndCommit) {
  LogFileCapture capture;
  // Parsing stops at "zz", whose file index is not hex, so the "1c" line after it is never read.
  // The text keeps the space that follows the line index.
  std::istringstream table(
      "1a 42 arg {4:#x} level {0} proc {3} n {2}\n"
      "1b 1 first\n"
      "1b 1 second wins\n"
      "zz 3 never read\n"
      "1c 1 after the end\n");
  const auto entries = FwLogReadRequest::parse_table(table);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].file_index, 0x1Au);
  EXPECT_EQ(entries[0].line_index, 42u);
  EXPECT_EQ(entries[0].text, " arg {4:#x} level {0} proc {3} n {2}");

  const fs::path dir = logger::testing::make_temp_dir();
  // The "1c 7" line is text that fmt cannot format with the eight values, because it asks for
  // index 9 and mixes manual and automatic indexing.
  write_tables(dir,
               "1a 42 arg {4:#x} level {0} proc {3} n {2}\n"
               "1b 1 first\n"
               "1b 1 second wins\n"
               "1c 7 bad {9} {:d}\n");
  auto device = std::make_shared<Oxa2Device>(testing::FakeOxaIO::make());
  FwLogReadRequest request(1, device, 0, (dir / "log_info").string(), false, "");
  request.load_table();

  struct Case {
    const char* what;
    std::array<uint8_t, 64> bytes;
    std::string line;
  };
  // Arguments are indexed as level {0}, commit {1}, number {2}, processor {3} and the four
  // arguments {4}..{7}. For example, level 3, processor 7, number 99 and argument 0xBEEF give "
  // arg 0xbeef level 3 proc 7 n 99".
  const Case cases[] = {
      {"placeholders", message(kFile, kLine, kCommit, {0xBEEF, 0, 0, 0}, 3, 7, 99),
       " arg 0xbeef level 3 proc 7 n 99"},
      {"last match wins", message(0x1B, 1, kCommit, {}), " second wins"},
      {"commit differs", message(kFile, kLine, kCommit + 1, {}),
       fmt::format("ERROR message not matched \n input version file/ firmware may be out of sync "
                   "\n file index read= 0x1a \n line index =0x2a git_commit_file={:#x} "
                   "git_commit={:#x}",
                   kCommit, kCommit + 1)},
      {"unknown line", message(kFile, 43, kCommit, {}),
       fmt::format("ERROR message not matched \n input version file/ firmware may be out of sync "
                   "\n file index read= 0x1a \n line index =0x2b git_commit_file={:#x} "
                   "git_commit={:#x}",
                   kCommit, kCommit)},
      {"text that is no format for the arguments", message(0x1C, 7, kCommit, {1, 2, 3, 4}, 5),
       fmt::format(" bad {{9}} {{:d}} 0x5 {:#x} 0x0 0x0 0x1 0x2 0x3 0x4", kCommit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request.format_message(c.bytes.data()), c.line);
  }
  fs::remove_all(dir);
}

TEST(FwLogDecodeTest, MissingFilesLeaveEveryMessageUnmatched) {
  LogFileCapture capture;
  const fs::path dir = logger::testing::make_temp_dir();
  auto device = std::make_shared<Oxa2Device>(testing::FakeOxaIO::make());
  FwLogReadRequest request(1, device, 0, (dir / "none").string(), false, "");
  request.load_table();
  // The commit is 0, the same value a missing GIT_COMMIT leaves loaded; the message is still
  // unmatched because no table line exists.
  const auto m = message(kFile, kLine, 0, {});
  EXPECT_TRUE(contains(request.format_message(m.data()), "ERROR message not matched"));
  const std::string log = capture.contents();
  EXPECT_TRUE(
      contains(log, "Error opening file for reading!  " + (dir / "none").string() + "/GIT_COMMIT"))
      << log;
  // Processor 0 reads mcp0_lines.txt, so its missing table gives its own error line next to the
  // GIT_COMMIT one.
  EXPECT_TRUE(contains(
      log, "Error opening file for reading!  " + (dir / "none").string() + "/mcp0_lines.txt"))
      << log;
  fs::remove_all(dir);
}

// ---- Rings in simulated chip memory ----

// One chip behind the driver stack, its chip I/O, and a request that reads one ring into a file.
class FwLogRingTest : public ::testing::Test {
 protected:
  // Eight slots, so the tests wrap the ring after a few messages. Message n goes to slot n % 8.
  static constexpr uint32_t kLimit = 8;
  static constexpr int kProc = 3;  // nnp1
  // Per-processor ring bases, the same strides that BootWritesEveryContextWithItsRings checks for
  // contexts the booted firmware writes.
  static constexpr uint64_t kL2Ring = fwlog::kL2LogArea + 0x1000 * kProc;
  static constexpr uint64_t kDdrRing = fwlog::kDdrLogArea + 0x400000 * kProc;

  void SetUp() override {
    // Silences the driver's debug printing for these tests.
    platform::kmdf::set_debug_print_sink([](std::string_view) {});
    platform::devices::restart_driver_stack(1);
    io_ = std::make_shared<Oxa2PcieIO>(0, "Oxa2PcieIO_0", "", L"", false, true, 1, 0x200000);
    ASSERT_EQ(io_->init(), 0);
    // The chip that the driver stack started, reached directly so tests can write memory behind
    // the reader's back.
    chip_ = sim::Registry::instance().chip(0);
    ASSERT_NE(chip_, nullptr);
    dir_ = logger::testing::make_temp_dir();
    // One line, "message {4}", which prints the first argument. put_message stores n + tag there,
    // so each line names its message.
    tables_ = write_tables(dir_, "1a 42 message {4}\n");
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir_);
  }

  // Writes the context of kProc for one ring (the other ring's fields stay zero).
  void set_context(bool ddr, uint64_t write_pointer, uint32_t count, uint32_t limit) {
    // The whole 64-byte context is written at once: L2 write pointer at 0x00, DDR at 0x08, counts
    // at 0x10/0x14, limits at 0x18/0x1C, processor id at 0x28.
    std::array<uint8_t, 64> c{};
    std::memcpy(c.data() + (ddr ? 0x08 : 0x00), &write_pointer, 8);
    std::memcpy(c.data() + (ddr ? 0x14 : 0x10), &count, 4);
    std::memcpy(c.data() + (ddr ? 0x1C : 0x18), &limit, 4);
    const uint32_t proc = kProc;
    std::memcpy(c.data() + 0x28, &proc, 4);
    chip_->write(fwlog::context_address(kProc), c.data(), c.size());
  }
  // Message n in its slot of a ring of kLimit slots at `ring`, as the firmware writes it.
  void put_message(uint64_t ring, uint32_t n, uint64_t tag = 0) {
    const auto m = message(kFile, kLine, kCommit, {n + tag, 0, 0, 0}, 3, kProc, n);
    // For example, n = 10 lands in slot 2, at ring + 128, over message 2.
    chip_->write(ring + 64ull * (n % kLimit), m.data(), m.size());
  }
  // Messages [0, count) written, the context last, as the firmware does.
  void write_ring(bool ddr, uint32_t count) {
    const uint64_t ring = ddr ? kDdrRing : kL2Ring;
    for (uint32_t n = 0; n < count; ++n) {
      put_message(ring, n);
    }
    // The write pointer points at the next free slot, 64 * (count % 8) past the ring base; for
    // count 10 that is ring + 128. The context is written after the messages, so the reader never
    // sees a count whose messages are not in memory yet.
    set_context(ddr, ring + 64ull * (count % kLimit), count, kLimit);
  }

  void start(bool ddr) {
    auto device = std::make_shared<Oxa2Device>(io_);
    request_ = std::make_shared<FwLogReadRequest>(1, device, kProc, tables_.string(), ddr,
                                                  (dir_ / "out").string() + "/");
    // The request opens its file in this folder, so the folder must exist before run starts.
    // Otherwise run would return after its error line.
    fs::create_directories(dir_ / "out");
    file_ = dir_ / "out" / (ddr ? "nnp1_log_ddr.txt" : "nnp1_log.txt");
    // The lambda holds its own shared_ptr, so the request outlives request_.reset() until run
    // returns.
    thread_ = std::thread([r = request_] { r->run(); });
  }
  void stop() {
    // TearDown calls stop even when a test never started a request, or already reset it.
    if (request_) {
      request_->stop();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::vector<std::string> wait_lines(size_t n) {
    EXPECT_TRUE(eventually([&] { return lines_of(file_).size() >= n; }))
        << "lines: " << lines_of(file_).size();
    return lines_of(file_);
  }
  static std::vector<std::string> numbered(uint32_t from, uint32_t to, uint64_t tag = 0) {
    std::vector<std::string> out;
    for (uint32_t n = from; n < to; ++n) {
      out.push_back(" message " + std::to_string(n + tag));
    }
    return out;
  }

  std::shared_ptr<Oxa2PcieIO> io_;
  std::shared_ptr<sim::Chip> chip_;
  fs::path dir_;
  fs::path tables_;
  fs::path file_;
  std::shared_ptr<FwLogReadRequest> request_;
  std::thread thread_;
};

// The backlog of a ring of 8 slots after `count` messages, then three more messages followed.
TEST_F(FwLogRingTest, BacklogAndFollowOnBothRings) {
  LogFileCapture capture;
  struct Case {
    // The number of messages the firmware has written, which is also the context's count.
    uint32_t count;
    uint32_t first_kept;  // the oldest message the ring still holds
  };
  // Eight slots keep the newest eight. Count 10 keeps messages 2..9, and count 16 keeps 8..15, so
  // the first kept message is max(0, count - 8).
  const Case cases[] = {{0, 0}, {3, 0}, {8, 0}, {10, 2}, {16, 8}};
  for (const bool ddr : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} ring, count {}", ddr ? "DDR" : "L2", c.count));
      write_ring(ddr, c.count);
      start(ddr);
      std::vector<std::string> want = numbered(c.first_kept, c.count);
      EXPECT_EQ(wait_lines(want.size()), want);
      // read_count reaches the full count even when messages 0 and 1 were overwritten, because the
      // messages lost to the ring are counted too.
      EXPECT_TRUE(eventually([&] { return request_->read_count() == c.count; }));

      // Three more, the context last: followed in order.
      for (uint32_t n = c.count; n < c.count + 3; ++n) {
        put_message(ddr ? kDdrRing : kL2Ring, n);
        // Each message is followed by its context, as the firmware does, so the reader sees counts
        // rising one at a time.
        set_context(ddr, (ddr ? kDdrRing : kL2Ring) + 64ull * ((n + 1) % kLimit), n + 1, kLimit);
      }
      const std::vector<std::string> more = numbered(c.count, c.count + 3);
      want.insert(want.end(), more.begin(), more.end());
      EXPECT_EQ(wait_lines(want.size()), want);
      stop();
      EXPECT_EQ(lines_of(file_), want);
      // Between cases the file is removed and the request dropped, so the next case's lines start
      // from an empty file. write_ring replaces the context.
      fs::remove(file_);
      request_.reset();
    }
  }
  EXPECT_EQ(chip_->stats().errors(), 0u);
}

// The service log's progress lines while a ring of 8 slots holding messages 2..9 is drained and
// messages 10..16 are followed: the DDR reader names each backlog message and, while following,
// whether the message's slot is the first again; both name the backlog's return to the first slot.
TEST_F(FwLogRingTest, ProgressLinesOfBacklogAndFollow) {
  for (const bool ddr : {false, true}) {
    SCOPED_TRACE(ddr ? "DDR ring" : "L2 ring");
    LogFileCapture capture;
    const uint64_t ring = ddr ? kDdrRing : kL2Ring;
    write_ring(ddr, 10);
    start(ddr);
    EXPECT_EQ(wait_lines(8), numbered(2, 10));
    for (uint32_t n = 10; n < 17; ++n) {
      put_message(ring, n);
      set_context(ddr, ring + 64ull * ((n + 1) % kLimit), n + 1, kLimit);
    }
    EXPECT_EQ(wait_lines(15), numbered(2, 17));
    stop();

    std::vector<std::string> want;
    for (uint32_t i = 0; i < 8; ++i) {
      if (ddr) {
        want.push_back(
            fmt::format("Flushing OutStanding Msgs  {} 8 {:#x}", i, ring + 64 * ((2 + i) % kLimit)));
      }
      // Slot 7 is the ring's last slot, so after message 7 the backlog goes on from the ring base.
      // That is where the "roll_over" line is logged, on both rings.
      if (i == 5) {  // message 7 fills the last slot
        want.push_back(fmt::format("Flushing {}_read 8 limit 8 roll_over 0 new_base {:#x} ",
                                   ddr ? "ddr" : "L2", ring));
      }
    }
    if (ddr) {
      for (uint32_t n = 10; n < 17; ++n) {
        // Only message 16 lands in slot 0 again while following, so only it is logged as
        // "rollver".
        want.push_back(n % kLimit == 0 ? "rollver" : "not rollover");
      }
    }
    std::vector<std::string> got;
    for (const std::string& text : capture.texts()) {
      for (const char* marker : {"Flushing", "not rollover", "rollver"}) {
        // Only the first marker in each captured text counts, and the text is cut from that
        // marker. Prefixes that the logger adds before it are ignored.
        if (const auto at = text.find(marker); at != std::string::npos) {
          got.push_back(text.substr(at));
          break;
        }
      }
    }
    EXPECT_EQ(got, want) << capture.contents();
    fs::remove(file_);
    request_.reset();
  }
}

TEST_F(FwLogRingTest, RingOverwrittenWhileFollowingGoesOnWithTheOldestSurvivor) {
  LogFileCapture capture;
  write_ring(false, 2);
  start(false);
  EXPECT_EQ(wait_lines(2), numbered(0, 2));
  // Twenty more at once: messages 2..13 are gone, 14..21 survive.
  for (uint32_t n = 2; n < 22; ++n) {
    put_message(kL2Ring, n);
  }
  set_context(false, kL2Ring + 64ull * (22 % kLimit), 22, kLimit);
  std::vector<std::string> want = numbered(0, 2);
  const auto kept = numbered(14, 22);
  want.insert(want.end(), kept.begin(), kept.end());
  EXPECT_EQ(wait_lines(want.size()), want);
  stop();
  EXPECT_EQ(lines_of(file_), want);
  EXPECT_TRUE(contains(capture.contents(), "l2 log overflowed: 12 messages skipped"))
      << capture.contents();
}

// Contexts the firmware cannot have written: nothing is read from the ring, the context is
// logged once and read again until it makes sense.
TEST_F(FwLogRingTest, InvalidContextsReadNoMessageUntilValid) {
  struct Case {
    const char* what;
    bool ddr;
    std::function<void()> set;
  };
  // The write pointer sits 64 * (count % limit) past the ring base. A pointer at area + 64 with
  // count 3 puts the base 128 bytes below the L2 area, and one at the area end minus 64 with count
  // 2 leaves 8 slots running past it.
  const Case cases[] = {
      {"limit 0", false, [this] { set_context(false, kL2Ring, 5, 0); }},
      {"limit 0 (DDR)", true, [this] { set_context(true, kDdrRing, 5, 0); }},
      {"all ones", false,
       [this] {
         std::array<uint8_t, 64> ones;
         ones.fill(0xFF);
         // All ones is what the window reads after a power loss; the stack test checks the same
         // error line there.
         chip_->write(fwlog::context_address(kProc), ones.data(), ones.size());
       }},
      {"write pointer below the L2 area", false,
       [this] { set_context(false, fwlog::kL2LogArea + 64, 3, kLimit); }},
      {"ring beyond the L2 area", false,
       [this] { set_context(false, fwlog::kL2LogArea + fwlog::kL2LogAreaSize - 64, 2, kLimit); }},
      {"write pointer in the L2 area for the DDR ring", true,
       [this] { set_context(true, kL2Ring + 64 * 3, 3, kLimit); }},
      {"ring longer than the DDR area", true,
       [this] { set_context(true, fwlog::kDdrLogArea, 0, 0x100000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFileCapture capture;
    for (uint32_t n = 0; n < kLimit; ++n) {
      // Every slot holds a valid message, so a reader that trusted the bad context would write
      // lines.
      put_message(c.ddr ? kDdrRing : kL2Ring, n);
    }
    c.set();
    start(c.ddr);
    // Many follow paces pass: one error line, no message.
    EXPECT_TRUE(eventually([&] { return contains(capture.contents(), "invalid log context"); }));
    const uint64_t reads = chip_->stats().bar_reads;
    // At least 50 more chip reads while the file stays empty: the context is polled again and
    // again, with only one error line between them.
    EXPECT_TRUE(eventually([&] { return chip_->stats().bar_reads > reads + 50; }));
    EXPECT_TRUE(lines_of(file_).empty());
    // The firmware comes back: its messages are read.
    write_ring(c.ddr, 4);
    EXPECT_EQ(wait_lines(4), numbered(0, 4));
    stop();
    EXPECT_EQ(count_of(capture.contents(), "invalid log context"), 1u) << capture.contents();
    fs::remove(file_);
    request_.reset();
  }
}

TEST_F(FwLogRingTest, CountFallingBackStartsOverWithTheBacklog) {
  LogFileCapture capture;
  write_ring(false, 5);
  start(false);
  EXPECT_EQ(wait_lines(5), numbered(0, 5));
  // The firmware restarted and wrote two new messages.
  put_message(kL2Ring, 0, 100);
  put_message(kL2Ring, 1, 100);
  // The count drops from 5 to 2, so the reader takes the ring as new and prints its backlog from
  // slot 0.
  set_context(false, kL2Ring + 128, 2, kLimit);
  std::vector<std::string> want = numbered(0, 5);
  want.push_back(" message 100");
  want.push_back(" message 101");
  EXPECT_EQ(wait_lines(7), want);
  stop();
  EXPECT_EQ(lines_of(file_), want);
}

TEST_F(FwLogRingTest, FailingMessageReadWritesNoLineAndIsTriedAgain) {
  LogFileCapture capture;
  // The fake I/O replaces the chip here, so a single message read can be made to fail.
  auto fake = testing::FakeOxaIO::make();
  // The fake holds the same ring: context and three messages.
  std::array<uint8_t, 64> c{};
  const uint64_t w = kL2Ring + 3 * 64;
  const uint32_t count = 3;
  const uint32_t limit = kLimit;
  std::memcpy(c.data(), &w, 8);
  std::memcpy(c.data() + 0x10, &count, 4);
  std::memcpy(c.data() + 0x18, &limit, 4);
  ASSERT_EQ(fake->buf_write(fwlog::context_address(kProc), c.data(), c.size(), nullptr), 0);
  for (uint32_t n = 0; n < 3; ++n) {
    const auto m = message(kFile, kLine, kCommit, {n, 0, 0, 0});
    ASSERT_EQ(fake->buf_write(kL2Ring + 64 * n, m.data(), m.size(), nullptr), 0);
  }
  // Only message 1's slot fails to read. Message 2 is not read past it: the count stays 1, and
  // message 1 is tried again on each poll.
  fake->fail_reads(kL2Ring + 64, 64);  // message 1
  auto device = std::make_shared<Oxa2Device>(fake);
  fs::create_directories(dir_ / "out");
  auto request = std::make_shared<FwLogReadRequest>(1, device, kProc, tables_.string(), false,
                                                    (dir_ / "out").string() + "/");
  std::thread t([request] { request->run(); });
  file_ = dir_ / "out" / "nnp1_log.txt";
  EXPECT_TRUE(eventually([&] { return contains(capture.contents(), "log message read failed"); }));
  EXPECT_EQ(lines_of(file_), numbered(0, 1));
  EXPECT_EQ(request->read_count(), 1u);
  request->stop();
  t.join();
  // Stopping after failed reads still leaves the response's status at 0.
  EXPECT_EQ(request->get_response()->get_status(), 0);
  EXPECT_EQ(request->get_response()->get_name(), "FwLogReadResponse");
}

// ---- The logger's tasks ----

TEST_F(FwLogRingTest, LoggerTasksFollowTheirRingsAndStop) {
  LogFileCapture capture;
  // Test helper from wait_scale.h, set to 0.01 for the logger's tasks.
  concurrent::ScopedWaitScale scale(0.01);
  write_ring(false, 3);
  conf_mgmnt::proxy::FwLoggerConfigParams config;
  config.live_logging = true;
  config.proc_list = {"nnp1", "mcp1", "sbp"};
  config.log_level = "CRITICAL";
  auto logger = std::make_shared<FwLiveLogger>(
      io_, "Device_0", config,
      FwLiveLogger::Folders{tables_.string(), (dir_ / "fw_log").string() + "/"});
  logger->create_logging_tasks();
  // The -1 id of mcp1 gets no task; its "proc_id  -1" line is checked below.
  EXPECT_EQ(logger->task_count(), 2u);  // mcp1 is no configurable processor
  logger->start_logging_tasks();
  const fs::path nnp1 = dir_ / "fw_log" / "Device_0" / "nnp1_log.txt";
  EXPECT_TRUE(eventually([&] { return lines_of(nnp1).size() == 3; }));
  EXPECT_EQ(lines_of(nnp1), numbered(0, 3));
  // sbp's context was never written here, yet its task still creates its file.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "fw_log" / "Device_0" / "sbp_log.txt"); }));
  logger->stop_logging_tasks();
  logger->wait_logging_tasks();
  // Nothing follows once stopped.
  put_message(kL2Ring, 3);
  // A message written after the tasks have ended must leave the file unchanged.
  set_context(false, kL2Ring + 4 * 64, 4, kLimit);
  EXPECT_EQ(lines_of(nnp1), numbered(0, 3));
  const std::string log = capture.contents();
  EXPECT_TRUE(contains(log, "Firmware logger instance created")) << log;
  EXPECT_TRUE(contains(log, "setting fw log level as CRITICAL")) << log;
  EXPECT_TRUE(contains(log, "creating logging task for  nnp1")) << log;
  EXPECT_TRUE(contains(log, "proc_id  3")) << log;
  EXPECT_TRUE(contains(log, "proc_id  -1")) << log;
}

TEST_F(FwLogRingTest, TaskWhoseFileCannotBeOpenedIdlesUntilStopped) {
  LogFileCapture capture;
  concurrent::ScopedWaitScale scale(0.01);
  conf_mgmnt::proxy::FwLoggerConfigParams config;
  config.proc_list = {"nnp1"};
  // The log file's name is taken by a folder.
  fs::create_directories(dir_ / "fw_log" / "Device_0" / "nnp1_log.txt");
  auto logger = std::make_shared<FwLiveLogger>(
      io_, "Device_0", config,
      FwLiveLogger::Folders{tables_.string(), (dir_ / "fw_log").string() + "/"});
  logger->create_logging_tasks();
  logger->start_logging_tasks();
  EXPECT_TRUE(
      eventually([&] { return contains(capture.contents(), "Error opening file for writing!"); }));
  logger->stop_logging_tasks();
  logger->wait_logging_tasks();
}

}  // namespace
}  // namespace vlt::zeu::oxadevice::oxa2device
