// TSE copies and DDR bring-up through the whole stack: Oxa2PcieIO, DeviceIoControl, the OxaLink
// driver in the driver host and the simulated chip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "platform/oxa2sim/faults.h"
#include "sysapi/ddr.h"
#include "sysapi/file_text_test_util.h"
#include "sysapi/tse.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::sysapi {
namespace {

using platform::oxa2sim::FaultArming;

// True when part occurs anywhere in text, so an empty part always matches.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// SetUp ends the test if the stack did not start. TearDown then checks that the simulated chip
// counted no errors, unless a test clears expect_clean_.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(stack_.init_status(), 0); }
  void TearDown() override {
    if (expect_clean_) {
      EXPECT_EQ(stack_.chip()->stats().errors(), 0u);
    }
  }

  // Declared before stack_, so it is constructed before the stack and destroyed after it.
  logger::testing::LogFileCapture log_;
  fakes::SimChipStack stack_;
  bool expect_clean_ = true;
};

using TseStackTest = StackTest;

// An image of `n` bytes that differs from byte to byte and from one seed to the next.
std::vector<uint32_t> image(size_t n, uint32_t seed) {
  // Uses n / 4 words, so any n that is not a multiple of 4 loses its remainder. Each word mixes
  // the seed with its index.
  std::vector<uint32_t> words(n / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = seed * 0x9E3779B9u + static_cast<uint32_t>(i) * 0x01000193u;
  }
  return words;
}

TEST_F(TseStackTest, StagedImagesCopiedIntoProcessorMemory) {
  const ChipHandle chip = stack_.handle();
  struct Copy {
    uint64_t destination;
    std::vector<uint32_t> words;
  };
  // Two images of 0x2000 and 0x3000 bytes, each staged in turn at 0x12200000 and copied to its own
  // destination.
  const Copy copies[] = {{0x40000, image(0x2000, 1)}, {0x60000, image(0x3000, 2)}};
  fakes::StdoutCapture out;
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.destination);
    const auto bytes = static_cast<uint32_t>(c.words.size() * 4);
    sysapi_bulk_write(chip, 0x12200000, c.words.data(), bytes);
    tse_desc_t desc{};
    // The type byte must be a transfer type before fill, which refuses others.
    desc.set_u8(0, 2);
    ASSERT_EQ(zq_tse_fill_desc_info(chip, &desc, 0, 0x12341234, 0x12200000, c.destination, 0, 255),
              0);
    // One row on each side, whose length and pitch are the whole image.
    ASSERT_EQ(zq_tse_gen_t1_desc(chip, &desc, bytes, bytes, 1, bytes, bytes, 1), 0);
    ASSERT_EQ(zq_tse_push_desc(chip, 4, &desc, 0), 0);
    // With -1 there is no poll limit, so a copy that never finishes would hang the test instead of
    // failing it.
    ASSERT_EQ(zq_tse_wait_for_queue_desc_done(chip, 0, 0x12341234, 4, -1), 0);
    std::vector<uint32_t> copied(c.words.size());
    stack_.chip()->read(c.destination, copied.data(), bytes);
    EXPECT_EQ(copied, c.words);
  }
  // After both copies, queue 0's done word holds the shared packet id.
  EXPECT_EQ(sysapi_reg_read(chip, 0x10030FEC), 0x12341234u);

  // A new descriptor clears the done id at its first word: an unfinished copy does not read as
  // the last one.
  stack_.chip()->faults().arm("tse.no_done");
  tse_desc_t desc{};
  desc.set_u8(0, 2);
  ASSERT_EQ(zq_tse_fill_desc_info(chip, &desc, 0, 0x12341234, 0x12200000, 0x40000, 0, 255), 0);
  ASSERT_EQ(zq_tse_gen_t1_desc(chip, &desc, 64, 64, 1, 64, 64, 1), 0);
  ASSERT_EQ(zq_tse_push_desc(chip, 16, &desc, 0), 0);
  EXPECT_EQ(sysapi_reg_read(chip, 0x10030FEC), 0u);
  // 20 polls means 21 reads of 0, so the result is -2.
  EXPECT_EQ(zq_tse_wait_for_queue_desc_done(chip, 0, 0x12341234, 4, 20), -2);

  // 5 polls allows up to 6 reads of the ready bit.
  EXPECT_EQ(zq_tse_ready(chip, 5), 0);
  stack_.chip()->faults().arm("tse.not_ready");
  EXPECT_EQ(zq_tse_ready(chip, 5), -1);
}

TEST_F(TseStackTest, DumpOfStoredMasksAndValues) {
  // The engine's status registers are plain storage in the simulated chip: the dump shows what
  // was stored, for the enabled units only.
  const auto put = [&](uint32_t address, uint32_t value) {
    stack_.chip()->write32(address, value);
  };
  // Mask bit 1 enables engine 1, so its ids are read from 0x10032760 + 4 and 0x10032774 + 4.
  put(0x10031748, 0x2);  // prefetch engine 1
  put(0x10032734, 0x10);
  put(0x100321E4, 0x2);
  put(0x10032764, 0x55);
  put(0x10032778, 0x66);
  put(0x100317A4, 0x1);  // prefetch queue 0
  put(0x1003174C, 0x100);
  put(0x1003178C, 0x3);
  // Bit 0 of the high mask word enables descriptor queue 32.
  put(0x10030D60, 0x1);  // descriptor queue 32
  // Masked to bits 7:0, this dumps as 0x000000ff.
  put(0x10030644 + 4 * 32, 0x1FF);
  put(0x10030A44 + 4 * 32, 0x2);
  put(0x100325AC + 4 * 32, 0x8);
  put(0x10030FEC + 4 * 32, 0xABC);
  // Word 16 serves queues 32 and 33; queue 32 takes the low half, 5.
  put(0x100316BC + 4 * 16, 0x00070005);
  put(0x100311FC, 0x80000000);  // processor queue 31
  put(0x10032438, 0x80000000);
  put(0x100319A8, 0x4);  // context 2, active
  put(0x10032858, 0x1F);
  put(0x10032404, 0x4);
  put(0x100328B8 + 4 * 14, 0x6005);  // W7: XPOS 3, FREE 5
  put(0x100321E8, 0x1);
  // The dump writes here; read_back_and_close reads the text and closes the file.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    fakes::StdoutCapture out;
    ASSERT_EQ(tse_dump_debug_info(stack_.handle(), file), 0);
  }
  const std::string text = read_back_and_close(file);
  std::ifstream golden_file(std::string(OXA_SOURCE_DIR) + "/sysapi/testdata/tse_dump.txt",
                            std::ios::binary);
  ASSERT_TRUE(golden_file.good());
  const std::string golden((std::istreambuf_iterator<char>(golden_file)),
                           std::istreambuf_iterator<char>());
  // A byte-for-byte comparison, so any change to Dump's formats must also change tse_dump.txt.
  EXPECT_EQ(text, golden);
}

// The DDR entry with the device's arguments.
class DdrStackTest : public StackTest {
 protected:
  // Captures standard output into out_ for the checks and passes a fixed argument list; returns
  // the bring-up's status.
  int bring_up(const std::string& file) {
    fakes::StdoutCapture out;
    const int status = ddr_config_bin_unified(stack_.handle(), file.c_str(), "dravik", 0, 255, 255,
                                              29, 0, 0, 0, 600, 1, 1, 3, 0, 0, 0, 0, 0);
    out_ = out.text();
    return status;
  }
  static std::string data(const std::string& name) {
    return fakes::sim_data_dir() + "/ddr/" + name;
  }
  // The device's check after the entry.
  uint32_t check_word() {
    // The tests expect this word back when the memory works and 0xBAD0BAD0 when it does not.
    sysapi_buf_write32(stack_.handle(), 0x84100000, 0x00FABFAB);
    return sysapi_buf_read32(stack_.handle(), 0x84100000);
  }

  // Records the sleeps the bring-up asks for; the tests compare them as a list.
  ScopedSleepOverride sleeps_;
  std::string out_;
};

TEST_F(DdrStackTest, GeneratedRegisterFileTrainsTheMemory) {
  ASSERT_EQ(bring_up(data("ddr_cfg.bin")), 0);
  // The expected sleeps in order for a full bring-up from the generated file.
  EXPECT_EQ(sleeps_.sleeps(), (std::vector<int64_t>{50, 100, 100, 100, 100, 100, 100, 50}));
  EXPECT_TRUE(contains(out_, "\nDATA TEST PASSED")) << out_;
  EXPECT_TRUE(contains(out_, "Pad calibration completed \n"));
  EXPECT_TRUE(contains(out_, "Write DQ training completed \n"));
  EXPECT_EQ(check_word(), 0x00FABFABu);
}

TEST_F(DdrStackTest, FilesWithoutTheProfileLeaveTheMemoryUnusable) {
  // Both files still return 0; the failure shows only in the printed data test and in the check
  // word.
  for (const char* name : {"ddr_cfg_no_profile.bin", "ddr_cfg_empty.bin"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(bring_up(data(name)), 0);
    EXPECT_TRUE(contains(out_, "\nDATA TEST FAILED"));
    EXPECT_EQ(check_word(), 0xBAD0BAD0u);
  }
  // The done count of 0 is expected in the output of the files without the profile.
  EXPECT_TRUE(contains(out_, "[SYSAPI_DDR]: DDR_CFG_BIN_HOST Done Reg Cnt : 0\n"));
}

TEST_F(DdrStackTest, FrequencyChangeRequests) {
  FaultArming type1;
  type1.args = {1};
  stack_.chip()->faults().arm("ddr.phy_fc", type1);
  // Type 1 fails with -3 and stops after the first sleep of 50.
  EXPECT_EQ(bring_up(data("ddr_cfg.bin")), -3);
  EXPECT_TRUE(contains(out_, "Only F0 & F2 options are supported with this api\n"));
  EXPECT_EQ(sleeps_.sleeps(), std::vector<int64_t>{50});  // stopped after the start

  FaultArming type3;
  type3.args = {3};
  stack_.chip()->faults().arm("ddr.phy_fc", type3);
  // Read before the bring-up to show that type 3 leaves this word unchanged.
  const uint32_t pll3_control = sysapi_reg_read(stack_.handle(), 0x10006048);
  EXPECT_EQ(bring_up(data("ddr_cfg.bin")), 0);
  EXPECT_TRUE(contains(out_, "[SYSAPI_DDR]   DDR PHY FREQ CHANGE TYPE: 3 \n"));
  EXPECT_TRUE(contains(out_, "[SYSAPI_DDR] Clearing DDR PHY Frequency Change ACK  \n"));
  EXPECT_EQ(sysapi_reg_read(stack_.handle(), 0x10006048), pll3_control);
  EXPECT_EQ(check_word(), 0x00FABFABu);
}

TEST_F(DdrStackTest, FailedTrainingStepIsReportedAndBringUpGoesOn) {
  FaultArming step;
  // Code 2 makes write leveling time out, yet the bring-up still returns 0 and later steps run.
  step.code = 2;
  stack_.chip()->faults().arm("ddr.train_fail", step);
  ASSERT_EQ(bring_up(data("ddr_cfg.bin")), 0);
  EXPECT_TRUE(contains(out_, "Write leveling timed out. pi_int_status = 0x")) << out_;
  EXPECT_TRUE(contains(out_, "Read gate training completed \n"));
  EXPECT_EQ(check_word(), 0x00FABFABu);
}

TEST_F(DdrStackTest, DfiThatNeverCompletesEndsAtTheBound) {
  ScopedDdrWaitBounds bounds({4, 10, 100, 3});
  stack_.chip()->faults().arm("ddr.no_dfi");
  // -2 is the bring-up's result when the DFI wait runs out under these bounds.
  EXPECT_EQ(bring_up(data("ddr_cfg.bin")), -2);
  EXPECT_EQ(sleeps_.sleeps(), (std::vector<int64_t>{50, 500, 500, 500}));
  EXPECT_TRUE(contains(out_, "[SYSAPI_DDR]: Error : DFI INIT not completed after 4 reads\n"));
}

TEST_F(DdrStackTest, MalformedFilesWriteNoDdrRegister) {
  char pattern[] = "/tmp/oxa_ddr_stack_XXXXXX";
  // mkdtemp fills in the X's in place; the directory is removed at the end.
  const std::string dir = ::mkdtemp(pattern);
  const auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
    return dir + "/" + name;
  };
  // Four bytes larger than the buffer the bring-up reads into.
  std::vector<uint8_t> big(kDdrCfgBufferBytes + 4, 0);
  const std::string files[] = {
      write("big.bin", big),
      write("short.bin", {1, 0}),
      write("count.bin", {2, 0, 0, 0, 0x74, 0x0C, 0, 0, 0x11, 0x51, 0x2D, 0x0A}),
  };
  // A register the generated file sets, and the start bit.
  const uint32_t before = sysapi_reg_read(stack_.handle(), 0x10010C74);
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Each malformed file returns 2 and leaves the sample register and start bit 0 of 0x10010000
    // as they were.
    EXPECT_EQ(bring_up(file), 2);
    EXPECT_EQ(sysapi_reg_read(stack_.handle(), 0x10010C74), before);
    EXPECT_EQ(sysapi_reg_read(stack_.handle(), 0x10010000) & 1, 0u);
  }
  // Reached whenever no ASSERT failed, since EXPECT failures let the loop go on.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vlt::zeu::sysapi
