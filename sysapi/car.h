// Clock-and-reset operations of the chip system API ("[SYSAPI_CAR]"): the CAR block at
// 0x10006000: block clocks and resets, processor power, the clock selector, PLL output bypass and
// the PLL and clock frequencies. Results: 0, or -3 for a parameter out of range (a log line only
// from car_clk_sel). Log lines go to standard output. No state of its own; each change is an
// unlocked read-modify-write, so callers do not run two CAR changes on one chip at once.
#pragma once

#include <cstdint>

#include "sysapi/sysapi_io.h"

namespace vlt::zeu::sysapi {

inline constexpr int kSysapiParamOutOfRange = -3;
inline constexpr uint32_t kCarBase = 0x10006000;
inline constexpr uint32_t kCarClockCount = 12;

// Processor types (the chip's processor ids) that the processor operations take.
inline constexpr uint32_t kCarProcMcp0 = 0;
inline constexpr uint32_t kCarProcRwcp = 12;

// The clock-enable bit of `block` (0..69): set, clear, or set to bit 0 of `on`.
[[nodiscard]] int car_clk_enable(const ChipHandle& handle, uint32_t block);
[[nodiscard]] int car_clk_disable(const ChipHandle& handle, uint32_t block);
[[nodiscard]] int car_clk_set(const ChipHandle& handle, uint32_t block, uint32_t on);
// Holds `block` (0..70) in reset, or releases it.
[[nodiscard]] int car_reset_assert(const ChipHandle& handle, uint32_t block);
[[nodiscard]] int car_reset_deassert(const ChipHandle& handle, uint32_t block);
// Blocks 0..15 (bits 15:0 of the first reset register) into reset or out of it at once.
[[nodiscard]] int car_reset_assert_low16(const ChipHandle& handle);
[[nodiscard]] int car_reset_deassert_low16(const ChipHandle& handle);
// Both clock blocks of processor `type` (0..12) on or off.
[[nodiscard]] int car_proc_clk_enable(const ChipHandle& handle, uint32_t type, uint32_t on);
// Bit `bit` (0..14) of auxiliary control register 0 or 1 := bit 0 of `on`.
[[nodiscard]] int car_aux_ctrl0_set(const ChipHandle& handle, uint32_t bit, uint32_t on);
[[nodiscard]] int car_aux_ctrl1_set(const ChipHandle& handle, uint32_t bit, uint32_t on);
// The auxiliary bit of processor `type` (0..11) in register 0 or 1.
[[nodiscard]] int car_proc_aux_ctrl0_set(const ChipHandle& handle, uint32_t type, uint32_t on);
[[nodiscard]] int car_proc_aux_ctrl1_set(const ChipHandle& handle, uint32_t type, uint32_t on);
// Powers processor `type` (0..11) on (auxiliary bits cleared, clocks on, resets released) or
// off (resets held, clocks off, auxiliary bits set). Powering the MCP off halts it.
[[nodiscard]] int car_proc_power(const ChipHandle& handle, uint32_t type, uint32_t on);
// Block 35 or 36: clock on then reset released, or reset held then clock off.
[[nodiscard]] int car_set_block35(const ChipHandle& handle, uint32_t on);
[[nodiscard]] int car_set_block36(const ChipHandle& handle, uint32_t on);
// DDR clock and reset stage 0 (controller held, DDR auxiliary bits set) or 1 (all released).
[[nodiscard]] int ddr_car_init(const ChipHandle& handle, uint32_t stage);
// Programs the clock-select field of `selector` (0 DDR, 1 ACLK, 2 L2M, 3 CLK_SOUT) for clock
// source `source` (0..18: 0 and 1 the ACLK choices, 2 + 4 * pll + output a PLL output). A source
// the selector cannot take prints its error line and gives -3.
[[nodiscard]] int car_clk_sel(const ChipHandle& handle, uint32_t selector, uint32_t source);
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
