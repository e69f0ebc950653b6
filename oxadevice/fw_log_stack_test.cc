// The firmware live log and dump through the whole stack: the MCP booted on the simulated chip
// (Oxa2PcieIO, DeviceIoControl, the OxaLink driver in the driver host), the firmware writing its
// log rings, the live logger's tasks decoding them with the generated message tables.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/logging/log_capture.h"
#include "oxadevice/device_test_util.h"
#include "oxadevice/fw_live_logger.h"
#include "oxadevice/fw_log_dump.h"
#include "oxadevice/fw_log_layout.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/fwlog.h"
#include "proxy/device_manager/fake_device.h"
#include "testing/sim_chip_stack.h"

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::oxa2sim;
using logger::testing::LogFileCapture;
using testing::count_of;
using testing::eventually;
using testing::lines_of;
using namespace std::chrono_literals;

class FwLogStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stack_.init_status(), 0);
    ASSERT_EQ(stack_.boot_mcp(), 0);
    ASSERT_TRUE(stack_.chip()->settle());
    dir_ = logger::testing::make_temp_dir();
    log_info_ = fakes::sim_data_dir() + "/log_info";
    std::ifstream commit(log_info_ + "/GIT_COMMIT");
    std::string word;
    commit >> word >> std::hex >> commit_;
    ASSERT_NE(commit_, 0u);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The generated table's text for a message, formatted with its arguments.
  std::string expected(sim::LogMessage m, uint32_t proc, uint64_t number, uint64_t arg = 0) {
    const sim::LogMessageDef& d = sim::log_message_def(m);
    std::ifstream in(log_info_ + "/" + sim::log_table_file(sim::log_table_of(proc)));
    for (const auto& e : FwLogReadRequest::parse_table(in)) {
      if (e.file_index == d.file_index && e.line_index == d.line_index) {
        return fmt::format(fmt::runtime(e.text), uint64_t{d.level}, commit_, number, uint64_t{proc},
                           arg, 0, 0, 0);
      }
    }
    ADD_FAILURE() << "no table line for " << d.text;
    return {};
  }
  // The lines a logger writes for processor `proc` (an NNP) after `count` messages: its ready
  // message and heartbeats 0.., the last `limit` of them.
  std::vector<std::string> expected_ring(uint32_t proc, uint32_t count, uint32_t limit) {
    std::vector<std::string> lines;
    for (uint32_t n = count > limit ? count - limit : 0; n < count; ++n) {
      lines.push_back(n == 0 ? expected(sim::LogMessage::kLogReady, proc, 0)
                             : expected(sim::LogMessage::kHeartbeat, proc, n, n - 1));
    }
    return lines;
  }
  std::shared_ptr<FwLiveLogger> make_logger(std::vector<std::string> procs, bool ddr) {
    conf_mgmnt::proxy::FwLoggerConfigParams config;
    config.live_logging = true;
    config.ddr_log_en = ddr;
    config.proc_list = std::move(procs);
    return std::make_shared<FwLiveLogger>(
        stack_.io(), "Device_0", config,
        FwLiveLogger::Folders{log_info_, (dir_ / "fw_log").string() + "/"});
  }
  fs::path file_of(const std::string& proc, bool ddr) {
    return dir_ / "fw_log" / "Device_0" / (proc + (ddr ? "_log_ddr.txt" : "_log.txt"));
  }

  LogFileCapture capture_;
  fakes::SimChipStack stack_;
  fs::path dir_;
  std::string log_info_;
  uint64_t commit_ = 0;
};

TEST_F(FwLogStackTest, BootWritesEveryContextWithItsRings) {
  for (int p = 0; p < fwlog::kProcessors; ++p) {
    SCOPED_TRACE(p);
    uint8_t bytes[fwlog::kContextReadSize] = {};
    ASSERT_EQ(stack_.io()->buf_read(fwlog::context_address(p), bytes, sizeof bytes, nullptr), 0);
    const fwlog::LogContext c = fwlog::LogContext::decode(bytes);
    EXPECT_EQ(c.proc_id, static_cast<uint32_t>(p));
    EXPECT_EQ(c.l2.limit, 64u);
    EXPECT_EQ(c.ddr.limit, 65536u);
    EXPECT_GE(c.l2.count, 1u);
    EXPECT_EQ(fwlog::ring_start(c.l2, fwlog::kL2LogArea, fwlog::kL2LogAreaSize),
              fwlog::kL2LogArea + 0x1000ull * p);
    EXPECT_EQ(fwlog::ring_start(c.ddr, fwlog::kDdrLogArea, fwlog::kDdrLogAreaSize),
              fwlog::kDdrLogArea + 0x400000ull * p);
  }
}

// Rings below, exactly at and beyond their limit: every surviving message once, in order, as the
// generated tables format it; then followed; a commit the tables do not know; a power loss.
TEST_F(FwLogStackTest, LoggersDecodeEverySurvivingMessageAndStop) {
  struct Ring {
    const char* proc;
    uint32_t id;
    uint32_t emitted;  // heartbeats after the ready message
  };
  const Ring rings[] = {{"nnp0", 2, 30}, {"nnp1", 3, 63}, {"nnp2", 4, 100}};
  for (const Ring& r : rings) {
    stack_.chip()->blocks().emit_log(r.id, r.emitted);
  }
  ASSERT_TRUE(stack_.chip()->settle());
  auto l2 = make_logger({"nnp0", "nnp1", "nnp2"}, false);
  auto ddr = make_logger({"nnp2"}, true);
  for (const auto& logger : {l2, ddr}) {
    logger->create_logging_tasks();
    logger->start_logging_tasks();
  }
  for (const Ring& r : rings) {
    SCOPED_TRACE(r.proc);
    const auto want = expected_ring(r.id, r.emitted + 1, 64);
    EXPECT_TRUE(eventually([&] { return lines_of(file_of(r.proc, false)).size() >= want.size(); }));
    EXPECT_EQ(lines_of(file_of(r.proc, false)), want);
  }
  // The DDR ring of 65536 slots still holds all 101.
  const auto ddr_want = expected_ring(4, 101, 65536);
  EXPECT_TRUE(eventually([&] { return lines_of(file_of("nnp2", true)).size() >= 101; }));
  EXPECT_EQ(lines_of(file_of("nnp2", true)), ddr_want);

  // Followed: two more heartbeats on nnp1 (its ring laps), one from an unknown build on nnp0.
  stack_.chip()->blocks().emit_log(3, 2);
  // The firmware writes posted messages on its own thread: the armed fault must find only
  // nnp0's message still to come.
  ASSERT_TRUE(stack_.chip()->settle());
  sim::FaultArming arming = sim::FaultArming::times(1);
  arming.args = {0xFEEDFACE};
  stack_.chip()->faults().arm("log.commit", arming);
  stack_.chip()->blocks().emit_log(2, 1);
  ASSERT_TRUE(stack_.chip()->settle());
  auto nnp1 = expected_ring(3, 64, 64);
  nnp1.push_back(expected(sim::LogMessage::kHeartbeat, 3, 64, 0));
  nnp1.push_back(expected(sim::LogMessage::kHeartbeat, 3, 65, 1));
  EXPECT_TRUE(eventually([&] { return lines_of(file_of("nnp1", false)).size() >= 66; }));
  EXPECT_EQ(lines_of(file_of("nnp1", false)), nnp1);
  const std::string unknown = fmt::format(
      "ERROR message not matched ; input version file/ firmware may be out of sync ; file "
      "index read= 0x40 ; line index =0x1 git_commit_file={:#x} git_commit=0xfeedface",
      commit_);
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(file_of("nnp0", false));
    std::string all((std::istreambuf_iterator<char>(in)), {});
    for (char& c : all) {
      if (c == '\n') {
        c = ';';
      }
    }
    return all.find(unknown) != std::string::npos;
  })) << lines_of(file_of("nnp0", false)).back();

  // Power lost while following: the window reads all ones, no line is added.
  const auto before =
      std::vector{lines_of(file_of("nnp0", false)), lines_of(file_of("nnp1", false)),
                  lines_of(file_of("nnp2", false)), lines_of(file_of("nnp2", true))};
  stack_.chip()->power_loss();
  EXPECT_TRUE(eventually([&] { return count_of(capture_.contents(), "invalid log context") >= 4; }))
      << capture_.contents();
  for (const auto& logger : {l2, ddr}) {
    logger->stop_logging_tasks();
  }
  for (const auto& logger : {l2, ddr}) {
    logger->wait_logging_tasks();
  }
  const auto after = std::vector{lines_of(file_of("nnp0", false)), lines_of(file_of("nnp1", false)),
                                 lines_of(file_of("nnp2", false)), lines_of(file_of("nnp2", true))};
  EXPECT_EQ(after, before);
  EXPECT_EQ(count_of(capture_.contents(), "invalid log context"), 4u) << "logged once per task";
}

TEST_F(FwLogStackTest, DumpEqualsDeviceMemoryAreaByArea) {
  stack_.chip()->blocks().emit_log(4, 10);
  ASSERT_TRUE(stack_.chip()->settle());
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto device = std::make_shared<proxy::device_manager::testing::FakeDevice>(0, stack_.io());
  device->set_device_state(proxy::device_manager::ENDPOINT_STATE_WORKING);
  const auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 7h + 8min + 9s;
  const bool dumped =
      FwLogDump(device, std::make_shared<testing::PlainWorkItem>(17), [&] { return when; }).dump();
  fs::current_path(old);
  ASSERT_TRUE(dumped);
  std::ifstream in(dir_ / "fw_log_dev_id_0_flow_id_17_2024-3-5_7-8-9.bin", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(bytes.size(), 0x380E380u);
  struct Area {
    uint64_t offset, address, size;
  };
  for (const Area& a : {Area{0, 0x127FF700, 0x380}, Area{0x380, 0x127F0000, 0xE000},
                        Area{0xE380, 0x80000000, 0x3800000}}) {
    SCOPED_TRACE(a.address);
    std::vector<uint8_t> memory(a.size);
    stack_.chip()->read(a.address, memory.data(), memory.size());
    EXPECT_EQ(std::memcmp(memory.data(), bytes.data() + a.offset, a.size), 0);
  }
  // Processor 2's context at offset 128, naming its L2 ring.
  uint32_t limit = 0;
  std::memcpy(&limit, bytes.data() + 128 + 0x18, 4);
  EXPECT_EQ(limit, 64u);
  uint32_t proc = 0;
  std::memcpy(&proc, bytes.data() + 128 + 0x28, 4);
  EXPECT_EQ(proc, 2u);
  EXPECT_EQ(stack_.chip()->stats().errors(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::oxadevice::oxa2device
