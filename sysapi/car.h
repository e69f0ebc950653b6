// Clock-and-reset operations of the chip system API ("[SYSAPI_CAR]"): the CAR block at
// 0x10006000. So far the operations the I/O bring-up uses: reset release, PLL output bypass, PLL
// and clock frequencies. Results: 0, or -3 for a parameter out of range. Log lines go to
// standard output. No state of its own; callers do not run two CAR changes on one chip at once.
#pragma once

#include <cstdint>

#include "sysapi/sysapi_io.h"

namespace vlt::zeu::sysapi {

inline constexpr int kSysapiParamOutOfRange = -3;
inline constexpr uint32_t kCarBase = 0x10006000;
inline constexpr uint32_t kCarClockCount = 12;

// Releases the reset of `block` (0..70).
[[nodiscard]] int car_reset_deassert(const ChipHandle& handle, uint32_t block);
// The bypass bit of `output` (0..3) of `pll` (0..3) := bit 0 of `value`.
[[nodiscard]] int car_pll_out_set(const ChipHandle& handle, uint32_t value, uint32_t pll,
                                  uint32_t output);
// The bypass bit of that output into *state.
[[nodiscard]] int car_pll_get_out_state(const ChipHandle& handle, uint32_t* state, uint32_t pll,
                                        uint32_t output);
// One PLL's four output frequencies (25 for a bypassed output).
[[nodiscard]] int car_pll_get(const ChipHandle& handle, uint32_t pll, uint32_t* out0,
                              uint32_t* out1, uint32_t* out2, uint32_t* out3);
// All twelve clocks: sys, usb, mcp, vpu, mcp uncore, vpu uncore, nnp, pcie, apb, xspi, sbp, ddr.
[[nodiscard]] int car_get_clk_freqs(const ChipHandle& handle, uint32_t values[kCarClockCount]);
// Entry `index` (0..11) of car_get_clk_freqs.
[[nodiscard]] int car_get_clk_freq(const ChipHandle& handle, uint32_t index, uint32_t* value);

}  // namespace vlt::zeu::sysapi
