/*
 * Tests FlowStateCheckingOxaIOWrapper against FakeOxaIO, whose scratch word, read-failure switch
 * and recorded call list let each test set what the check reads. The recorded calls show which
 * chip operations really happened. take_calls empties the call list, so a test drains it before
 * the step it inspects. Covered are a passing check, the first and the lasting refusal, a wrong or
 * unreadable scratch value, init before and after disallow, and the unchecked operations.
 */
#include "proxy/flows/flow_state_checking_oxa_io_wrapper.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "common/logging/log_capture.h"
#include "oxadevice/fake_oxa_io.h"
#include "proxy/device_manager/device_bringup.h"

namespace vlt::zeu::proxy::flows {
namespace {

using device_manager::kScratchInitialised;
using device_manager::kScratchRegister;
using device_manager::kScratchReinitInProgress;
using logger::testing::LogFileCapture;
using oxadevice::testing::FakeOxaIO;
using Op = FakeOxaIO::Op;

constexpr uint64_t kAddress = 0x10006090;
constexpr const char* kRefusal = "pre check failed, jump out of current txn";
constexpr const char* kResetWarning =
    "scratch register was reset, device was reset/modified, disallow all further access";

// Counts occurrences, overlapping ones included, since each search resumes one character after the
// last match.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class WrapperTest : public ::testing::Test {
 protected:
  // An access's display name, the operation the fake should record for it, and a call that makes
  // it once.
  struct Access {
    const char* name;
    Op op;
    std::function<void(IOxaIO&)> call;
  };
  // The five checked accesses, each once at kAddress.
  static std::vector<Access> accesses() {
    return {
        {"reg_read32", Op::kRegRead, [](IOxaIO& io) { (void)io.reg_read32(kAddress, nullptr); }},
        {"reg_read", Op::kRegRead,
         [](IOxaIO& io) {
           uint32_t value = 0;
           (void)io.reg_read(kAddress, value, nullptr);
         }},
        {"reg_write", Op::kRegWrite,
         [](IOxaIO& io) { (void)io.reg_write(kAddress, 0x55, nullptr); }},
        {"buf_read", Op::kBufRead,
         [](IOxaIO& io) {
           uint32_t word = 0;
           (void)io.buf_read(kAddress, &word, sizeof(word), nullptr);
         }},
        {"buf_write", Op::kBufWrite,
         [](IOxaIO& io) {
           const uint32_t word = 0x66;
           (void)io.buf_write(kAddress, &word, sizeof(word), nullptr);
         }},
    };
  }

  LogFileCapture capture_;
  std::shared_ptr<FakeOxaIO> chip_ = FakeOxaIO::make();
  std::shared_ptr<FlowStateCheckingOxaIOWrapper> io_ =
      std::make_shared<FlowStateCheckingOxaIOWrapper>(chip_, "ExitFlow_1_Reinit_0");
};

TEST_F(WrapperTest, AnAccessGoesOnOnlyWhileTheScratchRegisterHoldsTheMark) {
  for (const auto& access : accesses()) {
    SCOPED_TRACE(access.name);
    // Each access gets a fresh wrapper, so one access's refusal does not carry into the next; the
    // scratch word is first reset to the mark.
    chip_->set_word(kScratchRegister, kScratchReinitInProgress);
    auto wrapper = std::make_shared<FlowStateCheckingOxaIOWrapper>(chip_, "flow");
    (void)chip_->take_calls();
    access.call(*wrapper);
    auto calls = chip_->take_calls();
    // Exactly the check's read of the scratch register, then the access itself.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::kRegRead);  // the check
    EXPECT_EQ(calls[0].address, kScratchRegister);
    EXPECT_EQ(calls[1].op, access.op);
    EXPECT_EQ(calls[1].address, kAddress);

    // The chip was reset again: the check reads something else, the access is not made.
    chip_->set_word(kScratchRegister, 0);
    try {
      access.call(*wrapper);
      ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), kRefusal);
    }
    calls = chip_->take_calls();
    // Only the check's read happened; the refused access never reached the chip.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, kScratchRegister);
    EXPECT_FALSE(wrapper->allowed());

    // Even with the mark back, nothing is read or written any more.
    chip_->set_word(kScratchRegister, kScratchReinitInProgress);
    EXPECT_THROW(access.call(*wrapper), std::runtime_error);
    // The flag is already off, so the check throws before reading the scratch register and the
    // chip sees no call at all.
    EXPECT_TRUE(chip_->take_calls().empty());
  }
  // One warning per wrapper, with the expected and the read value.
  const std::string log = capture_.contents();
  // Each wrapper's later refusals log nothing more: five wrappers, five warnings.
  EXPECT_EQ(count(log, kResetWarning), accesses().size());
  EXPECT_NE(log.find(std::string(kResetWarning) + "  1d1efab0 0"), std::string::npos) << log;
}

TEST_F(WrapperTest, AnUnreadableScratchRegisterOrTheSentinelRefuses) {
  struct Case {
    const char* name;
    uint32_t scratch;
    bool reads_fail;
  };
  // A scratch value other than the mark refuses, and so does a failed read even while the word
  // holds the mark.
  const Case cases[] = {{"sentinel", kScratchInitialised, false},
                        {"read fails", kScratchReinitInProgress, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chip_->set_word(kScratchRegister, c.scratch);
    chip_->fail_register_reads(c.reads_fail);
    auto wrapper = std::make_shared<FlowStateCheckingOxaIOWrapper>(chip_, "flow");
    EXPECT_THROW((void)wrapper->reg_write(kAddress, 1, nullptr), std::runtime_error);
    // The word at kAddress is still zero, so the refused write never reached the chip.
    EXPECT_EQ(chip_->word(kAddress), 0u);
    // Switched back, so the next case reads normally.
    chip_->fail_register_reads(false);
  }
}

TEST_F(WrapperTest, InitWritesTheMarkUntilAccessIsDisallowed) {
  EXPECT_EQ(io_->init(), 0);
  EXPECT_EQ(chip_->word(kScratchRegister), kScratchReinitInProgress);
  uint32_t value = 0;
  EXPECT_EQ(io_->reg_read(kAddress, value, nullptr), 0);  // the mark lets accesses through

  io_->disallow();
  EXPECT_TRUE(capture_.contents().find("disallow access for all further transactions") !=
              std::string::npos);
  chip_->set_word(kScratchRegister, 0);
  (void)chip_->take_calls();
  // After disallow, init returns at once and does not write the mark; the scratch word stays 0.
  EXPECT_EQ(io_->init(), ZQ_ENDPOINT_NOT_REACHABLE);
  EXPECT_EQ(chip_->word(kScratchRegister), 0u);
  EXPECT_THROW((void)io_->reg_read(kAddress, value, nullptr), std::runtime_error);
  // The refusal comes from the flag alone, before any chip read.
  EXPECT_TRUE(chip_->take_calls().empty());
  // Aborted access is no chip reset: no reset warning.
  EXPECT_EQ(capture_.contents().find(kResetWarning), std::string::npos);
}

TEST_F(WrapperTest, NameAndTheOperationsThatAreNotChecked) {
  EXPECT_EQ(io_->get_name(), "FlowStateCheckingOxaIOWrapper_FakeOxaIO");
  EXPECT_EQ(io_->record_driver_version(), nullptr);
  EXPECT_NE(capture_.contents().find(
                "[ExitFlow_1_Reinit_0] api record_driver_version not implemented for device "
                "reinitialization flow"),
            std::string::npos)
      << capture_.contents();
  // Questions about the chip are answered even after access was disallowed.
  io_->disallow();
  // These forward without the check, so they still answer after disallow; the values are the
  // fake's own.
  EXPECT_EQ(io_->set_pcie_interface(), 0);
  ASSERT_NE(io_->get_device_info(), nullptr);
  EXPECT_EQ(io_->get_device_info(), chip_->get_device_info());
  EXPECT_EQ(io_->get_thermal_state(nullptr), 4);
  EXPECT_EQ(io_->get_temperature(0, nullptr), 0u);
  EXPECT_EQ(io_->reserved(), 0);
  EXPECT_EQ(io_->run(), 0);
  EXPECT_EQ(io_->exit(), 0);
  EXPECT_TRUE(chip_->take_calls().empty());
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
