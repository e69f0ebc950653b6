// The chip system API through the whole stack: Oxa2PcieIO, DeviceIoControl, the OxaLink driver in
// the driver host and the simulated chip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging/log_capture.h"
#include "platform/oxa2sim/blocks.h"
#include "sysapi/car.h"
#include "sysapi/hif.h"
#include "sysapi/ipcu.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::sysapi {
namespace {

using fakes::McpBoot;
using fakes::SimChipStack;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SysapiStackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(stack_.init_status(), 0); }
  void TearDown() override {
    if (expect_clean_) {
      EXPECT_EQ(stack_.chip()->stats().errors(), 0u);
    }
  }

  bool mcp_running() {
    MutexLock lock(stack_.chip()->mutex());
    return stack_.chip()->blocks().firmware().mcp_running_locked();
  }

  // Writes `req` on `queue` once the room rule holds (bounded: the queue is expected to drain).
  void write_request(uint32_t queue, const hif_req_t& req) {
    uint32_t depth = 0;
    ASSERT_EQ(hif_get_req_depth(stack_.handle(), queue, &depth), 0);
    bool fits = false;
    for (int tries = 0; tries < 100000 && !fits; ++tries) {
      uint32_t occupancy = 0;
      ASSERT_EQ(hif_get_req_occupancy(stack_.handle(), queue, &occupancy), 0);
      fits = hif_request_fits(occupancy, depth);
    }
    ASSERT_TRUE(fits);
    for (size_t i = 0; i < kHifRequestWords; ++i) {
      sysapi_reg_write(stack_.handle(), hif_req_port(queue), req.word(i));
    }
  }

  // Reads one response from `queue` once the readiness rule holds; false when none came.
  bool read_response(uint32_t queue, hif_rsp_t* rsp) {
    EXPECT_TRUE(stack_.chip()->settle());
    uint32_t occupancy = 0;
    if (hif_get_rsp_occupancy(stack_.handle(), queue, &occupancy) != 0 ||
        !hif_response_ready(occupancy)) {
      return false;
    }
    for (size_t i = 0; i < kHifResponseWords; ++i) {
      rsp->set_word(i, sysapi_reg_read(stack_.handle(), hif_rsp_port(queue)));
    }
    return true;
  }

  logger::testing::LogFileCapture log_;
  SimChipStack stack_;
  bool expect_clean_ = true;
};

TEST_F(SysapiStackTest, ClockFrequenciesAfterInit) {
  fakes::StdoutCapture out;
  uint32_t values[kCarClockCount] = {};
  ASSERT_EQ(car_get_clk_freqs(stack_.handle(), values), 0);
  // The I/O bring-up cleared PLL 2's output-3 bypass, so the PCIe clock is 100.
  const uint32_t expected[kCarClockCount] = {800,  400, 1200, 1200, 600, 600,
                                             1000, 100, 200,  300,  600, 900};
  for (uint32_t i = 0; i < kCarClockCount; ++i) {
    EXPECT_EQ(values[i], expected[i]) << "clock " << i;
  }
  const std::string text = out.text();
  EXPECT_TRUE(contains(text, "[SYSAPI_CAR]: ---------- L2M is using PLL0_OUT3\n")) << text;
  EXPECT_TRUE(contains(text, "[SYSAPI_CAR]: ---------- L2M_CLK FREQUENCY IS 400\n")) << text;
  EXPECT_TRUE(contains(text, "[SYSAPI_CAR]: ---------- DDR is using PLL3_OUT3\n")) << text;
}

TEST_F(SysapiStackTest, McpBootsAndAnswersTheHandshake) {
  McpBoot boot;
  {
    fakes::StdoutCapture out;
    ASSERT_EQ(stack_.boot_mcp(&boot), 0);
    // The MCP's answer waited complete (exactly two words) before the first read of it.
    const std::string text = out.text();
    EXPECT_TRUE(contains(text, "[SYSAPI] que config : 02 \n[SYSAPI_IPCU] ipcu pop que=0 len=0x2\n"))
        << text;
  }
  EXPECT_EQ(boot.answer[0], 0u);
  EXPECT_EQ(boot.answer[1], 0x2210u);
  EXPECT_TRUE(mcp_running());
  EXPECT_EQ(sysapi_reg_read(stack_.handle(), 0x1000724C), 0u);  // IPCU queue 0 drained
}

TEST_F(SysapiStackTest, SilentMcpGivesTheBootMessageBack) {
  stack_.chip()->faults().arm("mcp.silent");
  McpBoot boot;
  fakes::StdoutCapture out;
  EXPECT_EQ(stack_.boot_mcp(&boot), -2);
  EXPECT_EQ(boot.taken_back[0], 1u);
  EXPECT_EQ(boot.taken_back[1], 0u);
  EXPECT_EQ(sysapi_reg_read(stack_.handle(), 0x1000724C + 4 * kIpcuHostToMcp), 0u);
  EXPECT_FALSE(mcp_running());
}

TEST_F(SysapiStackTest, BadImageGivesStatusByteOne) {
  std::vector<uint32_t> words;
  ASSERT_TRUE(fakes::read_hex_words(fakes::mcp_image_path(), &words));
  ASSERT_GT(words.size(), 6u);
  words.back() ^= 1;  // the checksum no longer matches
  McpBoot boot;
  fakes::StdoutCapture out;
  EXPECT_EQ(stack_.boot_mcp(words, &boot), -1);
  EXPECT_EQ(boot.status_byte(), 1u);
  EXPECT_FALSE(mcp_running());
}

TEST_F(SysapiStackTest, PowerOffHaltsARunningMcp) {
  {
    fakes::StdoutCapture out;
    ASSERT_EQ(stack_.boot_mcp(), 0);
  }
  // A throttle request written under the room rule is answered under the readiness rule.
  hif_req_t req = hif_req_mcp_throttle(1, 1000000, 663, 225);
  req.set_cmd_id(kHifCmdIdDirect);
  write_request(kHifServiceQueue, req);
  hif_rsp_t rsp{};
  ASSERT_TRUE(read_response(kHifServiceQueue, &rsp));
  EXPECT_EQ(rsp.cmd_id(), 0xABCA0000u);
  EXPECT_EQ(rsp.u32(16), kHifStatusOk);
  EXPECT_TRUE(hif_response_ok(kHifMcpThrottle, rsp));

  ASSERT_EQ(car_proc_power(stack_.handle(), kCarProcMcp0, 0), 0);
  ASSERT_TRUE(stack_.chip()->settle());
  EXPECT_FALSE(mcp_running());
  write_request(kHifServiceQueue, req);
  ASSERT_TRUE(stack_.chip()->settle());
  uint32_t occupancy = 0;
  ASSERT_EQ(hif_get_req_occupancy(stack_.handle(), kHifServiceQueue, &occupancy), 0);
  EXPECT_EQ(occupancy, 32u);
  EXPECT_FALSE(read_response(kHifServiceQueue, &rsp));
}

}  // namespace
}  // namespace vlt::zeu::sysapi
