// The firmware log dump over a device: its file name, its layout against device memory, and
// areas whose read fails.
#include "oxadevice/fw_log_dump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "oxadevice/device_test_util.h"
#include "oxadevice/fake_oxa_io.h"
#include "oxadevice/fw_log_layout.h"
#include "proxy/device_manager/fake_device.h"

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

namespace fs = std::filesystem;
using logger::testing::LogFileCapture;
using proxy::device_manager::ENDPOINT_STATE_WORKING;
using proxy::device_manager::testing::FakeDevice;

// The three areas back to back: 0x380 + 0xE000 + 0x3800000 bytes.
constexpr uint64_t kDumpSize = 0x380E380;

using Flow = testing::PlainWorkItem;

// 2024-03-05 07:08:09 UTC.
std::chrono::system_clock::time_point march_fifth() {
  // Used as the injected clock, so every dump in a test gets the same name, ending in
  // "2024-3-5_7-8-9".
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours{7} +
         std::chrono::minutes{8} + std::chrono::seconds{9};
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a missing file gives an empty vector, which then fails the size checks.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs in a fresh working directory, where dumps are written.
class FwLogDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = logger::testing::make_temp_dir();
    // Dumps go to the working directory, so each test switches to a fresh temporary directory, and
    // TearDown switches back before removing it.
    fs::current_path(dir_);
    // The fixture's device is put in the working state; the "device not accessible" case below
    // leaves its own device without it and expects every area zeroed.
    device_->set_device_state(ENDPOINT_STATE_WORKING);
    // Marks through all three areas.
    put(fwlog::kContextArea, "context0");
    // context_address(2) is kContextArea + 128, so this mark appears at file offset 128.
    put(fwlog::context_address(2), "context2");
    put(fwlog::kContextArea + fwlog::kContextAreaSize - 8, "ctx_last");
    put(fwlog::kL2LogArea, "l2 first");
    put(fwlog::kL2LogArea + fwlog::kL2LogAreaSize - 8, "l2 last!");
    // In the file this mark lies 0xE380 bytes further along, at the same distance into the DDR
    // part.
    put(fwlog::kDdrLogArea + 0x400000 * 3 + 64 * 5, "ddr nnp1");
    put(fwlog::kDdrLogArea + fwlog::kDdrLogAreaSize - 8, "ddr last");
    // Just outside: not in the dump.
    put(fwlog::kContextArea - 8, "outside1");
    put(fwlog::kDdrLogArea + fwlog::kDdrLogAreaSize, "outside2");
  }
  void TearDown() override {
    // Switching back before remove_all keeps the process out of the directory being removed.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void put(uint64_t address, const std::string& text) {
    // An ASSERT inside a void helper ends only put, not the test; the later check on that mark
    // then fails.
    ASSERT_EQ(io_->buf_write(address, text.data(), text.size(), nullptr), 0);
  }
  std::string at(const std::vector<uint8_t>& file, uint64_t offset, size_t n = 8) {
    return std::string(reinterpret_cast<const char*>(file.data()) + offset, n);
  }
  static bool all_zero(const std::vector<uint8_t>& file, uint64_t from, uint64_t size) {
    for (uint64_t i = from; i < from + size; ++i) {
      if (file[i] != 0) {
        return false;
      }
    }
    return true;
  }

  fs::path old_;
  fs::path dir_;
  std::shared_ptr<testing::FakeOxaIO> io_ = testing::FakeOxaIO::make();
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>(0, io_);
};

TEST_F(FwLogDumpTest, NameCarriesDeviceWorkIdAndUtcTime) {
  LogFileCapture capture;
  // The name takes the ids passed to dump_file_name, not those of the device or flow.
  FwLogDump dump(device_, std::make_shared<Flow>(17), march_fifth);
  EXPECT_EQ(dump.dump_file_name(0, 17), "fw_log_dev_id_0_flow_id_17_2024-3-5_7-8-9");
  FwLogDump late(device_, std::make_shared<Flow>(1), [] {
    return std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} + std::chrono::hours{23} +
           std::chrono::minutes{59} + std::chrono::seconds{58};
  });
  // The largest uint64_t work id is printed in full, and a two-digit month and day appear as they
  // are.
  EXPECT_EQ(late.dump_file_name(12, 18446744073709551615u),
            "fw_log_dev_id_12_flow_id_18446744073709551615_2026-12-31_23-59-58");
  EXPECT_TRUE(capture.contents().find("Firmware logger instance created") != std::string::npos);
}

TEST_F(FwLogDumpTest, DumpHoldsTheThreeAreasAsInDeviceMemory) {
  LogFileCapture capture;
  // Device id 3 gives the "dev_id_3" part of the expected file name.
  auto device = std::make_shared<FakeDevice>(3, io_);
  device->set_device_state(ENDPOINT_STATE_WORKING);
  FwLogDump dump(device, std::make_shared<Flow>(17), march_fifth);
  ASSERT_TRUE(dump.dump());
  const fs::path file = dir_ / "fw_log_dev_id_3_flow_id_17_2024-3-5_7-8-9.bin";
  const std::vector<uint8_t> bytes = read_file(file);
  ASSERT_EQ(bytes.size(), kDumpSize);
  EXPECT_EQ(at(bytes, 0), "context0");
  EXPECT_EQ(at(bytes, 128), "context2");  // processor 2's context
  // The context area ends at 0x380 (896 bytes), where the L2 area begins.
  EXPECT_EQ(at(bytes, 0x380 - 8), "ctx_last");
  EXPECT_EQ(at(bytes, 0x380), "l2 first");
  EXPECT_EQ(at(bytes, 0xE380 - 8), "l2 last!");
  // The DDR mark's distance into the DDR area, shifted by the 0xE380 bytes that come before it.
  EXPECT_EQ(at(bytes, 0xE380 + 0x400000 * 3 + 64 * 5), "ddr nnp1");
  EXPECT_EQ(at(bytes, kDumpSize - 8), "ddr last");
  // Area by area equal to device memory.
  struct Area {
    uint64_t offset, address, size;
  };
  // These offsets and sizes repeat the layout set by kAreas; reordering kAreas breaks them.
  for (const Area& a : {Area{0, fwlog::kContextArea, 0x380}, Area{0x380, fwlog::kL2LogArea, 0xE000},
                        Area{0xE380, fwlog::kDdrLogArea, 0x3800000}}) {
    SCOPED_TRACE(a.address);
    std::vector<uint8_t> memory(a.size);
    ASSERT_EQ(io_->buf_read(a.address, memory.data(), memory.size(), nullptr), 0);
    EXPECT_EQ(std::memcmp(memory.data(), bytes.data() + a.offset, a.size), 0);
  }
  const std::string log = capture.contents();
  // The area label's own trailing blank gives two blanks before the size; 58720256 is 0x3800000.
  EXPECT_TRUE(log.find("size of l2_ctx_area  896") != std::string::npos) << log;
  EXPECT_TRUE(log.find("ddr_log_data_buf 58720256") != std::string::npos) << log;

  // A second dump in the same second appends to the same file.
  ASSERT_TRUE(dump.dump());
  // Same clock, so same name, and append mode makes the file twice as long.
  EXPECT_EQ(fs::file_size(file), 2 * kDumpSize);
}

TEST_F(FwLogDumpTest, FailedAreaReadsAreZerosWithAnErrorLine) {
  struct Case {
    const char* what;
    uint64_t fail_from, fail_size;  // the chip I/O's failing range (size 0: none)
    bool accessible;
    std::vector<bool> zeroed;  // per area
  };
  const Case cases[] = {
      {"L2 log area", fwlog::kL2LogArea + 0x100, 1, true, {false, true, false}},
      {"DDR buffer", fwlog::kDdrLogArea + 0x3000000, 64, true, {false, false, true}},
      {"device not accessible", 0, 0, false, {true, true, true}},
  };
  const uint64_t offsets[] = {0, 0x380, 0xE380};
  const uint64_t sizes[] = {0x380, 0xE000, 0x3800000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogFileCapture capture;
    auto io = testing::FakeOxaIO::make();
    // One mark per area, so an area read successfully is never all zeros and all_zero separates
    // good reads from failed ones.
    for (uint64_t a : {fwlog::kContextArea, fwlog::kL2LogArea + 0x80, fwlog::kDdrLogArea + 0x40}) {
      const std::string mark = "not zero";
      ASSERT_EQ(io->buf_write(a, mark.data(), mark.size(), nullptr), 0);
    }
    // A fail size of 0 means no failing range.
    if (c.fail_size != 0) {
      io->fail_reads(c.fail_from, c.fail_size);
    }
    auto device = std::make_shared<FakeDevice>(1, io);
    if (c.accessible) {
      device->set_device_state(ENDPOINT_STATE_WORKING);
    }
    // dump is still true, since only opening the file decides its result.
    ASSERT_TRUE(FwLogDump(device, std::make_shared<Flow>(5), march_fifth).dump());
    const fs::path file = dir_ / "fw_log_dev_id_1_flow_id_5_2024-3-5_7-8-9.bin";
    const std::vector<uint8_t> bytes = read_file(file);
    ASSERT_EQ(bytes.size(), kDumpSize);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(all_zero(bytes, offsets[i], sizes[i]), c.zeroed[i]);
    }
    EXPECT_TRUE(capture.contents().find("written as zeros") != std::string::npos)
        << capture.contents();
    // Every case uses the same device, work id and clock, so the file is removed to keep append
    // mode from adding to it.
    fs::remove(file);
  }
}

TEST_F(FwLogDumpTest, FileThatCannotBeOpenedGivesFalse) {
  LogFileCapture capture;
  // A directory under the dump's name makes the file open fail.
  fs::create_directory(dir_ / "fw_log_dev_id_0_flow_id_2_2024-3-5_7-8-9.bin");
  EXPECT_FALSE(FwLogDump(device_, std::make_shared<Flow>(2), march_fifth).dump());
}

}  // namespace
}  // namespace vlt::zeu::oxadevice::oxa2device
