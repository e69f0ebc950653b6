#include "sysapi/car.h"

#include <array>
#include <cstdio>

namespace vlt::zeu::sysapi {
namespace {

constexpr std::array<uint32_t, 3> kResetRegisters = {0x1C, 0x20, 0x58};
constexpr uint32_t kMaxResetBlock = 70;
constexpr std::array<uint32_t, 4> kPllConfig = {0x00, 0x08, 0x3C, 0x44};
constexpr std::array<uint32_t, 4> kPllControl = {0x04, 0x0C, 0x40, 0x48};
constexpr uint32_t kClockSelect = 0x10;
constexpr uint32_t kBypassedOutput = 25;
constexpr uint32_t kReference = 50;

uint32_t car_address(uint32_t offset) { return kCarBase + offset; }

struct Pll {
  uint32_t vco = 0;
  std::array<uint32_t, 4> out{};
};

Pll read_pll(const ChipHandle& handle, uint32_t pll) {
  const uint32_t config = sysapi_reg_read(handle, car_address(kPllConfig[pll]));
  const uint32_t control = sysapi_reg_read(handle, car_address(kPllControl[pll]));
  const uint32_t m = config & 0x3F;
  const uint32_t n = (config >> 6) & 0x1FF;
  const uint32_t p = (control >> 8) & 0x7;
  const uint32_t divider = p < 1 ? 2 : (1u << p);
  Pll result;
  result.vco = (kReference * (n + 1) / (m + 1)) / divider;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t d = (config >> (15 + 4 * k)) & 0xF;
    const bool bypassed = ((control >> (14 + k)) & 1) != 0;
    result.out[k] = bypassed ? kBypassedOutput : result.vco / (d + 1);
  }
  std::printf("[SYSAPI_CAR]: PLL%d VCO is %d Out0 %d Ou1 %d Out2 %d Out3 %d\n",
              static_cast<int>(pll), static_cast<int>(result.vco), static_cast<int>(result.out[0]),
              static_cast<int>(result.out[1]), static_cast<int>(result.out[2]),
              static_cast<int>(result.out[3]));
  return result;
}

}  // namespace

int car_reset_deassert(const ChipHandle& handle, uint32_t block) {
  if (block > kMaxResetBlock) {
    return kSysapiParamOutOfRange;
  }
  const uint32_t address = car_address(kResetRegisters[block / 32]);
  const uint32_t value = sysapi_reg_read(handle, address);
  sysapi_reg_write(handle, address, value & ~(1u << (block % 32)));
  return 0;
}

int car_pll_out_set(const ChipHandle& handle, uint32_t value, uint32_t pll, uint32_t output) {
  if (pll > 3 || output > 3) {
    return kSysapiParamOutOfRange;
  }
  const uint32_t address = car_address(kPllControl[pll]);
  const uint32_t bit = 1u << (14 + output);
  const uint32_t control = sysapi_reg_read(handle, address);
  sysapi_reg_write(handle, address, (value & 1) != 0 ? (control | bit) : (control & ~bit));
  (void)sysapi_reg_read(handle, address);
  return 0;
}

int car_pll_get_out_state(const ChipHandle& handle, uint32_t* state, uint32_t pll,
                          uint32_t output) {
  if (pll > 3 || output > 3 || state == nullptr) {
    return kSysapiParamOutOfRange;
  }
  *state = (sysapi_reg_read(handle, car_address(kPllControl[pll])) >> (14 + output)) & 1;
  return 0;
}

int car_pll_get(const ChipHandle& handle, uint32_t pll, uint32_t* out0, uint32_t* out1,
                uint32_t* out2, uint32_t* out3) {
  if (pll > 3 || out0 == nullptr || out1 == nullptr || out2 == nullptr || out3 == nullptr) {
    return kSysapiParamOutOfRange;
  }
  const Pll p = read_pll(handle, pll);
  *out0 = p.out[0];
  *out1 = p.out[1];
  *out2 = p.out[2];
  *out3 = p.out[3];
  return 0;
}

int car_get_clk_freqs(const ChipHandle& handle, uint32_t values[kCarClockCount]) {
  if (values == nullptr) {
    return kSysapiParamOutOfRange;
  }
  std::array<Pll, 4> plls;
  for (uint32_t i = 0; i < 4; ++i) {
    plls[i] = read_pll(handle, i);
  }
  const uint32_t select = sysapi_reg_read(handle, car_address(kClockSelect));
  uint32_t ddr = 0;
  switch (select & 0x7) {
    case 0:
      std::printf("[SYSAPI_CAR]: ---------- DDR is using PLL0_OUT2\n");
      ddr = plls[0].out[2];
      break;
    case 1:
      std::printf("[SYSAPI_CAR]: ---------- DDR is using PLL1_OUT2\n");
      ddr = plls[1].out[2];
      break;
    case 2:
      std::printf("[SYSAPI_CAR]: ---------- DDR is using PLL2_OUT2\n");
      ddr = plls[2].out[2];
      break;
    default:
      std::printf("[SYSAPI_CAR]: ---------- DDR is using PLL3_OUT3\n");
      ddr = plls[3].out[3];
      break;
  }
  uint32_t l2m = 0;
  if (((select >> 5) & 0x3) != 0) {
    std::printf("[SYSAPI_CAR]: ---------- L2M is using PLL1_OUT3\n");
    l2m = plls[1].out[3];
  } else {
    std::printf("[SYSAPI_CAR]: ---------- L2M is using PLL0_OUT3\n");
    l2m = plls[0].out[3];
  }
  const uint32_t clocks[kCarClockCount] = {plls[0].out[0], plls[0].out[1], plls[1].out[0],
                                           plls[1].out[0], plls[1].out[1], plls[1].out[1],
                                           plls[2].out[0], plls[2].out[3], plls[3].out[0],
                                           plls[3].out[1], plls[3].out[2], ddr};
  // Printed in this order: sys, usb, mcp, mcp uncore, vpu, vpu uncore, then the rest by index.
  static constexpr const char* kNames[kCarClockCount] = {
      "SYS_CLK", "USB_CLK",  "MCP_CLK", "MCP_UNCORE_CLK", "VPU_CLK", "VPU_UNCORE_CLK",
      "NNP_CLK", "PCIE_CLK", "APB_CLK", "XSPI_CLK",       "SBP_CLK", "DDR_CLK"};
  static constexpr int kPrintOrder[kCarClockCount] = {0, 1, 2, 4, 3, 5, 6, 7, 8, 9, 10, 11};
  for (uint32_t i = 0; i < kCarClockCount; ++i) {
    values[i] = clocks[i];
  }
  for (int k = 0; k < static_cast<int>(kCarClockCount); ++k) {
    std::printf("[SYSAPI_CAR]: ---------- %s FREQUENCY IS %d\n", kNames[k],
                static_cast<int>(clocks[kPrintOrder[k]]));
  }
  std::printf("[SYSAPI_CAR]: ---------- L2M_CLK FREQUENCY IS %d\n", static_cast<int>(l2m));
  return 0;
}

int car_get_clk_freq(const ChipHandle& handle, uint32_t index, uint32_t* value) {
  if (index >= kCarClockCount || value == nullptr) {
    return kSysapiParamOutOfRange;
  }
  uint32_t values[kCarClockCount] = {};
  const int status = car_get_clk_freqs(handle, values);
  if (status == 0) {
    *value = values[index];
  }
  return status;
}

}  // namespace vlt::zeu::sysapi
