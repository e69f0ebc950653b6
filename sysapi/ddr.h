// DDR bring-up of the chip system API ("[SYSAPI_DDR]"): the DDR controller (CTL n at 0x10010000
// + 4n), its training interface (PI n at 0x10012000 + 4n), the PHY (PHY n at 0x10014000 + 4n)
// and the DDR misc block (0x10018000). The entry ddr_config_bin_unified takes them from reset to
// a trained memory: clock and reset release, the register file, fixed settings, a timing set, a
// board preset, controller start, the PHY's frequency handshake, training and a memory test.
// Results: 0; -1 a memory test or BIST failed; -2 a hardware handshake ran out of reads; -3 a
// parameter out of range; 2 the register file cannot be used; 5 no working buffer; 6 an unknown
// board preset. Lines go to standard output; register dumps to files in the working directory.
// Runs on the thread that brings the device up; the only shared state is the dump counters and
// the wait bounds (both process-wide, atomic).
#pragma once

#include <cstdint>

#include "sysapi/sysapi_io.h"

namespace vlt::zeu::sysapi {

inline constexpr uint32_t kDdrCtlBase = 0x10010000;
inline constexpr uint32_t kDdrPiBase = 0x10012000;
inline constexpr uint32_t kDdrPhyBase = 0x10014000;
inline constexpr uint32_t kDdrMiscBase = 0x10018000;
// Largest register file: the working buffer it is read into.
inline constexpr uint32_t kDdrCfgBufferBytes = 0x100000;

// The entry. Arguments 3-7 and 9-10 (`unused*`) carry nothing; device bring-up passes 0, 255,
// 255, 29, 0 and 0, 600. `rank` 1 applies the one-rank settings; `training` 1 the CA-only
// initialisation and the training sequence; `pll_no` the DDR clock source (0..3 or 255);
// `dump_regs` non-zero writes register dumps before start and after the test. A failed data test
// or BIST and training time-outs leave the result 0 (the caller checks the memory itself).
[[nodiscard]] int ddr_config_bin_unified(const ChipHandle& handle, const char* cfg_bin,
                                         const char* board, int unused3, int unused4, int unused5,
                                         int unused6, int unused7, int bisten, int unused9,
                                         int unused10, int rank, int training, int pll_no,
                                         int autolp, int lpddr4x, int lpddrpad4x, int memory_part,
                                         int dump_regs);

// Reads the register file at `path` whole into `buffer` (kDdrCfgBufferBytes bytes). 1 when it
// cannot be opened; 2 when it is over the buffer, shorter than its count or its entries need.
[[nodiscard]] int ReadBin(const char* path, uint8_t* buffer);
// Writes the entries of a buffer that ReadBin accepted.
[[nodiscard]] int ddr_apply_cfg_bin(const ChipHandle& handle, const uint8_t* buffer);
// register := (register & ~mask) | (value & mask).
[[nodiscard]] int ddr_reg_field_write(const ChipHandle& handle, uint32_t address, uint32_t value,
                                      uint32_t mask);

// Fixed register sets.
[[nodiscard]] int ddr_default_training_cfg(const ChipHandle& handle);
[[nodiscard]] int ddr_memory_part0_cfg(const ChipHandle& handle);
[[nodiscard]] int ddr_memory_part1_cfg(const ChipHandle& handle);
[[nodiscard]] int ddr_single_rank_cfg(const ChipHandle& handle);
[[nodiscard]] int ddr_swizzle_pelmora(const ChipHandle& handle);
[[nodiscard]] int ddr_swizzle_q10(const ChipHandle& handle);
[[nodiscard]] int ddr_swizzle_q12(const ChipHandle& handle);
[[nodiscard]] int ddr_swizzle_quintar(const ChipHandle& handle);
[[nodiscard]] int ddr_swizzle_dravik(const ChipHandle& handle);
[[nodiscard]] int ddr_ca_only_init_cfg(const ChipHandle& handle);
[[nodiscard]] int ddr_phy_cal_init_cfg(const ChipHandle& handle);
[[nodiscard]] int ddr_set_training_modes(const ChipHandle& handle, uint32_t ca, uint32_t wrlvl,
                                         uint32_t rdgate, uint32_t rddq, uint32_t wrdq);
[[nodiscard]] int ddr_lpddr4x_cfg(const ChipHandle& handle, uint32_t on);
[[nodiscard]] int ddr_lpddr4x_addon_cfg(const ChipHandle& handle, uint32_t on);

// Start bits: when the low byte of `flag` is non-zero, bit 0 := bit 0 of *value.
[[nodiscard]] int ddr_pi_start(const ChipHandle& handle, uint32_t flag, const uint32_t* value);
[[nodiscard]] int ddr_ctl_start(const ChipHandle& handle, uint32_t flag, const uint32_t* value);

// Serves one PHY frequency-change request: type 0 bypasses the PLL output, 2 un-bypasses it, 1
// is refused (-3), other types change nothing; then the acknowledge handshake (-2 when the
// request does not go away within the freq-ack bound). No request: 0 after one read.
[[nodiscard]] int ddr_phy_freq_change(const ChipHandle& handle, uint32_t pll, uint32_t output);
// The same, switching the DDR clock select instead (types 0, 1, 2: sources 4, 8, 12).
[[nodiscard]] int ddr_phy_freq_change_clk_sel(const ChipHandle& handle);

// Pad calibration and the five training steps; time-outs are printed, the result is 0.
[[nodiscard]] int ddr_training(const ChipHandle& handle, uint32_t dual_rank, uint32_t quintar);
// Optional DFS, then the BISTs (`bisten` 1) or the data test: 0 pass, -1 fail, -2 a BIST that
// never finished.
[[nodiscard]] int ddr_post_init_test(const ChipHandle& handle, uint32_t dfs, uint32_t freq_nu,
                                     uint32_t pll_no, uint32_t bisten);
// Controller-driven frequency change; -2 when a wait sees no change within `count` reads.
[[nodiscard]] int ddr_dfs_freq_change(const ChipHandle& handle, uint32_t freq_nu, uint32_t pll_no,
                                      uint32_t count);
// Controller BIST: results through `result` and `errors`; -2 when it never finishes.
[[nodiscard]] int ddr_ctl_bist(const ChipHandle& handle, uint32_t test_mode, uint32_t address_space,
                               uint32_t c, uint32_t d, const uint32_t pattern[8], uint32_t e,
                               const uint32_t mask[4], uint32_t* result, uint32_t* errors);
// PI BIST: results through `data_result`, `address_result` and `errors`; -2 when it never
// finishes.
[[nodiscard]] int ddr_pi_bist(const ChipHandle& handle, uint32_t a, uint32_t address_space,
                              uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g,
                              const uint32_t pattern[8], uint32_t pattern_number, uint32_t l,
                              const uint32_t mask[4], uint32_t* data_result,
                              uint32_t* address_result, uint32_t* errors);

[[nodiscard]] int ddr_autolp_cfg(const ChipHandle& handle, uint32_t a, uint32_t b, uint32_t c,
                                 uint32_t d);
[[nodiscard]] int ddr_autolp_cfg_en(const ChipHandle& handle, uint32_t a, uint32_t b, uint32_t c);
[[nodiscard]] int ddr_autolp_status(const ChipHandle& handle);

// Register dumps into "ctl_log_<n % 2>_<n>", "pi_log_..." and "phy_log_..." in the working
// directory, n counting each kind's dumps; a file that cannot be created is skipped.
[[nodiscard]] int ddr_dump_ctl_regs(const ChipHandle& handle);
[[nodiscard]] int ddr_dump_pi_regs(const ChipHandle& handle);
[[nodiscard]] int ddr_dump_phy_regs(const ChipHandle& handle);
[[nodiscard]] int ddr_dump_all_regs(const ChipHandle& handle);
// Test support: the three dump counters back to 0.
void ddr_reset_dump_counters();

// Read bounds of the hardware waits that the chip may never satisfy: DFI initialisation (reads
// 500 ms apart), initialisation done (50 ms apart), the PHY frequency-change acknowledge
// (unpaused; each read a driver round trip) and BIST done (1000 ms apart). Each ends the entry
// with -2 when used up. The defaults give a chip minutes where it needs well under a second.
struct DdrWaitBounds {
  uint32_t dfi_polls = 240;
  uint32_t init_done_polls = 2400;
  uint32_t freq_ack_reads = 1000000;
  uint32_t bist_polls = 120;
};
[[nodiscard]] DdrWaitBounds ddr_wait_bounds();
// Test support: other bounds for the override's life.
class ScopedDdrWaitBounds {
 public:
  explicit ScopedDdrWaitBounds(const DdrWaitBounds& bounds);
  ~ScopedDdrWaitBounds();
  ScopedDdrWaitBounds(const ScopedDdrWaitBounds&) = delete;
  ScopedDdrWaitBounds& operator=(const ScopedDdrWaitBounds&) = delete;

 private:
  DdrWaitBounds saved_;
};

}  // namespace vlt::zeu::sysapi
