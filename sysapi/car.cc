/*
 * Implements the CAR operations declared in car.h on top of sysapi_reg_read and sysapi_reg_write,
 * addressing each register as kCarBase plus an offset. Block clocks and resets turn a block number
 * into a register from a three-entry table (block / 32) and a bit (block % 32). The processor, DDR
 * and single-block operations are built from those bit setters plus the auxiliary control bits.
 * Clock selection and PLL bypass edit fields of one register each, and the frequency getters
 * decode the four PLLs' divider fields from a reference of 50. The file keeps no state between
 * calls, so each result comes from fresh register reads and each change re-reads its register
 * first.
 */
#include "sysapi/car.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace vlt::zeu::sysapi {
namespace {

// Registers for blocks 0..31, 32..63 and 64..95. set_block_bit picks the entry by block / 32, so a
// block must stay below 96; the limits of 70 below keep it there.
constexpr std::array<uint32_t, 3> kEnableRegisters = {0x14, 0x18, 0x54};
constexpr std::array<uint32_t, 3> kResetRegisters = {0x1C, 0x20, 0x58};
// Clock bits exist for blocks 0..69 (checked with >=) and reset bits for 0..70 (checked with >),
// so block 70 can be held in reset but not clocked.
constexpr uint32_t kClockBlocks = 70;
constexpr uint32_t kMaxResetBlock = 70;
// Auxiliary control registers 0 and 1 with bits 0..14. Processor power and the DDR stages set the
// same bit number in both registers.
constexpr uint32_t kAuxControl0 = 0x30;
constexpr uint32_t kAuxControl1 = 0x34;
constexpr uint32_t kMaxAuxBit = 14;
// Same offset as kResetRegisters[1], the reset register of blocks 32..63, which ddr_car_init
// writes whole.
constexpr uint32_t kDdrResets = 0x20;
constexpr uint32_t kDdrAuxBit = 2;
// The last PLL output source is 2 + 4 * 3 + 3 = 17, so 18 passes this first check and is then
// refused by every selector's own check.
constexpr uint32_t kMaxSource = 18;
// Indexed by PLL 0..3. The configuration word holds M, N and the four output dividers; the control
// word holds P and the four bypass bits.
constexpr std::array<uint32_t, 4> kPllConfig = {0x00, 0x08, 0x3C, 0x44};
constexpr std::array<uint32_t, 4> kPllControl = {0x04, 0x0C, 0x40, 0x48};
constexpr uint32_t kClockSelect = 0x10;
// The frequency a bypassed output reports and the reference that read_pll multiplies, in the same
// unit as every frequency result.
constexpr uint32_t kBypassedOutput = 25;
constexpr uint32_t kReference = 50;

uint32_t car_address(uint32_t offset) { return kCarBase + offset; }

// Bit `bit` of the CAR register at `offset` := `on`, as one read-modify-write.
void set_car_bit(const ChipHandle& handle, uint32_t offset, uint32_t bit, bool on) {
  const uint32_t address = car_address(offset);
  const uint32_t value = sysapi_reg_read(handle, address);
  // bit must be below 32; callers pass block % 32 or a bit already checked against kMaxAuxBit.
  const uint32_t mask = 1u << bit;
  sysapi_reg_write(handle, address, on ? (value | mask) : (value & ~mask));
}

// Always returns 0, so the caller's range check is the only failure. Example: block 45 is
// registers[1], bit 13.
int set_block_bit(const ChipHandle& handle, const std::array<uint32_t, 3>& registers,
                  uint32_t block, bool on) {
  set_car_bit(handle, registers[block / 32], block % 32, on);
  return 0;
}

// The CAR resources of one processor type.
struct Processor {
  // The processor's two blocks; the same numbers index both the enable and the reset tables.
  uint32_t first_block;
  uint32_t second_block;
  // The RWCP entry holds 0 here, but kMaxAuxProcessor keeps type 12 out of every path that reads
  // aux_bit.
  uint32_t aux_bit;  // none for the RWCP
};

// Indexed by processor type. Types 2..9 follow the pattern blocks type - 2 and type + 6, aux bit
// type + 1; for example, type 4 gives 2, 10 and 5.
constexpr std::array<Processor, 13> kProcessors = {{
    {16, 18, 13},  // mcp0
    {17, 19, 14},  // mcp1
    {0, 8, 3},     // nnp0 .. nnp7
    {1, 9, 4},
    {2, 10, 5},
    {3, 11, 6},
    {4, 12, 7},
    {5, 13, 8},
    {6, 14, 9},
    {7, 15, 10},
    {20, 22, 11},  // vpu0
    {21, 23, 12},  // vpu1
    {64, 65, 0},   // rwcp: no auxiliary bit
}};
// The RWCP (type 12) is refused by the auxiliary and power operations but accepted by
// car_proc_clk_enable.
constexpr uint32_t kMaxAuxProcessor = 11;

int aux_set(const ChipHandle& handle, uint32_t offset, uint32_t bit, uint32_t on) {
  // Checked before any register access, so a refused bit leaves the register untouched. Only bit 0
  // of on counts below, so on = 2 clears the bit.
  if (bit > kMaxAuxBit) {
    return kSysapiParamOutOfRange;
  }
  set_car_bit(handle, offset, bit, (on & 1) != 0);
  return 0;
}

int proc_aux_set(const ChipHandle& handle, uint32_t offset, uint32_t type, uint32_t on) {
  if (type > kMaxAuxProcessor) {
    return kSysapiParamOutOfRange;
  }
  // The table's auxiliary bits are 3..14, so aux_set's range check always passes here.
  return aux_set(handle, offset, kProcessors[type].aux_bit, on);
}

int set_block(const ChipHandle& handle, uint32_t block, uint32_t on) {
  // Any non-zero on counts as on. Each call returns 0 or -3, so the OR is -3 if either call
  // failed.
  if (on != 0) {
    return car_clk_enable(handle, block) | car_reset_deassert(handle, block);
  }
  return car_reset_assert(handle, block) | car_clk_disable(handle, block);
}

struct Pll {
  // Zero until read_pll fills it.
  uint32_t vco = 0;
  std::array<uint32_t, 4> out{};
};

// pll must be 0..3. car_pll_get checks this, and car_get_clk_freqs loops over exactly 0..3.
Pll read_pll(const ChipHandle& handle, uint32_t pll) {
  const uint32_t config = sysapi_reg_read(handle, car_address(kPllConfig[pll]));
  const uint32_t control = sysapi_reg_read(handle, car_address(kPllControl[pll]));
  const uint32_t m = config & 0x3F;
  const uint32_t n = (config >> 6) & 0x1FF;
  const uint32_t p = (control >> 8) & 0x7;
  // A P of 0 divides by 2, just as P = 1 does; P = 3 divides by 8.
  const uint32_t divider = p < 1 ? 2 : (1u << p);
  Pll result;
  // Multiplies before each division. Example: M = 0, N = 31, P = 1 gives 50 * 32 / 1 / 2 = 800,
  // while M = 2 truncates 1600 / 3 to 533 before P applies.
  result.vco = (kReference * (n + 1) / (m + 1)) / divider;
  for (uint32_t k = 0; k < 4; ++k) {
    // Output k's divider D sits in configuration bits 15 + 4k .. 18 + 4k and divides the VCO by D
    // + 1, so D = 1 turns 800 into 400.
    const uint32_t d = (config >> (15 + 4 * k)) & 0xF;
    // Control bit 14 + k set means the output reports 25 whatever its divider holds.
    const bool bypassed = ((control >> (14 + k)) & 1) != 0;
    result.out[k] = bypassed ? kBypassedOutput : result.vco / (d + 1);
  }
  // Each decode logs one line, so car_get_clk_freqs prints four PLL lines before its own.
  std::printf("[SYSAPI_CAR]: PLL%d VCO is %d Out0 %d Ou1 %d Out2 %d Out3 %d\n",
              static_cast<int>(pll), static_cast<int>(result.vco), static_cast<int>(result.out[0]),
              static_cast<int>(result.out[1]), static_cast<int>(result.out[2]),
              static_cast<int>(result.out[3]));
  return result;
}

}  // namespace

int car_clk_enable(const ChipHandle& handle, uint32_t block) {
  return car_clk_set(handle, block, 1);
}

int car_clk_disable(const ChipHandle& handle, uint32_t block) {
  return car_clk_set(handle, block, 0);
}

// Only bit 0 of on counts. A refused block causes no register access.
int car_clk_set(const ChipHandle& handle, uint32_t block, uint32_t on) {
  if (block >= kClockBlocks) {
    return kSysapiParamOutOfRange;
  }
  return set_block_bit(handle, kEnableRegisters, block, (on & 1) != 0);
}

int car_reset_assert(const ChipHandle& handle, uint32_t block) {
  if (block > kMaxResetBlock) {
    return kSysapiParamOutOfRange;
  }
  return set_block_bit(handle, kResetRegisters, block, true);
}

int car_reset_deassert(const ChipHandle& handle, uint32_t block) {
  if (block > kMaxResetBlock) {
    return kSysapiParamOutOfRange;
  }
  return set_block_bit(handle, kResetRegisters, block, false);
}

// Bits 15:0 of the first reset register are blocks 0..15, all set in one read-modify-write. There
// is no range check, and the result is always 0.
int car_reset_assert_low16(const ChipHandle& handle) {
  const uint32_t address = car_address(kResetRegisters[0]);
  sysapi_reg_write(handle, address, sysapi_reg_read(handle, address) | 0xFFFFu);
  return 0;
}

int car_reset_deassert_low16(const ChipHandle& handle) {
  const uint32_t address = car_address(kResetRegisters[0]);
  sysapi_reg_write(handle, address, sysapi_reg_read(handle, address) & ~0xFFFFu);
  return 0;
}

int car_proc_clk_enable(const ChipHandle& handle, uint32_t type, uint32_t on) {
  // Unlike the other processor operations, this accepts all 13 types. Every table block is below
  // 70, so the two car_clk_set calls cannot fail, and their results are ORed.
  if (type >= kProcessors.size()) {
    return kSysapiParamOutOfRange;
  }
  return car_clk_set(handle, kProcessors[type].first_block, on) |
         car_clk_set(handle, kProcessors[type].second_block, on);
}

int car_aux_ctrl0_set(const ChipHandle& handle, uint32_t bit, uint32_t on) {
  return aux_set(handle, kAuxControl0, bit, on);
}

int car_aux_ctrl1_set(const ChipHandle& handle, uint32_t bit, uint32_t on) {
  return aux_set(handle, kAuxControl1, bit, on);
}

int car_proc_aux_ctrl0_set(const ChipHandle& handle, uint32_t type, uint32_t on) {
  return proc_aux_set(handle, kAuxControl0, type, on);
}

int car_proc_aux_ctrl1_set(const ChipHandle& handle, uint32_t type, uint32_t on) {
  return proc_aux_set(handle, kAuxControl1, type, on);
}

int car_proc_power(const ChipHandle& handle, uint32_t type, uint32_t on) {
  // Checked once here, which also covers the table lookup and the auxiliary calls below.
  if (type > kMaxAuxProcessor) {
    return kSysapiParamOutOfRange;
  }
  const Processor& p = kProcessors[type];
  // The auxiliary bits and clocks are handled before the resets are released. The reset results
  // are dropped because every table block passes the reset range check.
  if (on != 0) {
    const int status = car_proc_aux_ctrl0_set(handle, type, 0) |
                       car_proc_aux_ctrl1_set(handle, type, 0) |
                       car_proc_clk_enable(handle, type, 1);
    (void)car_reset_deassert(handle, p.first_block);
    (void)car_reset_deassert(handle, p.second_block);
    return status;
  }
  (void)car_reset_assert(handle, p.first_block);
  (void)car_reset_assert(handle, p.second_block);
  return car_proc_clk_enable(handle, type, 0) | car_proc_aux_ctrl1_set(handle, type, 1) |
         car_proc_aux_ctrl0_set(handle, type, 1);
}

// Block 35 is bit 3 of the second enable and reset registers, and block 36 is bit 4.
int car_set_block35(const ChipHandle& handle, uint32_t on) { return set_block(handle, 35, on); }

int car_set_block36(const ChipHandle& handle, uint32_t on) { return set_block(handle, 36, on); }

int ddr_car_init(const ChipHandle& handle, uint32_t stage) {
  // This overwrites the whole reset word of blocks 32..63 instead of editing bits, so any earlier
  // reset state of blocks 32..63 is replaced.
  if (stage == 0) {
    // Blocks 46 and 48..54 stay in reset; the rest of blocks 32..63 are released.
    sysapi_reg_write(handle, car_address(kDdrResets), 0x007F4000);
    set_car_bit(handle, kAuxControl1, kDdrAuxBit, true);
    set_car_bit(handle, kAuxControl0, kDdrAuxBit, true);
    return 0;
  }
  // Undoes stage 0 in reverse order, and the 0 write releases every block 32..63. Any stage other
  // than 0 or 1 returns -3 with no access.
  if (stage == 1) {
    set_car_bit(handle, kAuxControl0, kDdrAuxBit, false);
    set_car_bit(handle, kAuxControl1, kDdrAuxBit, false);
    sysapi_reg_write(handle, car_address(kDdrResets), 0);
    return 0;
  }
  return kSysapiParamOutOfRange;
}

int car_clk_sel(const ChipHandle& handle, uint32_t selector, uint32_t source) {
  const uint32_t address = car_address(kClockSelect);
  // The read and both log lines come before validation, so even a refused call does one read and
  // prints two lines.
  const uint32_t value = sysapi_reg_read(handle, address);
  std::printf("[SYSAPI_CAR]: Reading car_clk_sel addr: 0x%x, data: 0x%x\n", address, value);
  std::printf("[SYSAPI_CAR]: In car_clk_sel: sel: %0d, src: %0d\n", static_cast<int>(selector),
              static_cast<int>(source));
  // These two checks print no error line; only the per-selector checks below do.
  if (source > kMaxSource || selector > 3) {
    return kSysapiParamOutOfRange;
  }
  uint32_t updated = value;
  switch (selector) {
    case 0: {
      // PLL 0, 1 and 2 output 2 and PLL 3 output 3.
      static constexpr std::array<std::pair<uint32_t, uint32_t>, 4> kDdr = {
          {{4, 0}, {8, 1}, {12, 2}, {17, 4}}};
      const auto* it = std::find_if(kDdr.begin(), kDdr.end(),
                                    [&](const auto& entry) { return entry.first == source; });
      if (it == kDdr.end()) {
        std::printf("[SYSAPI_CAR]: ERROR invalid DDR_SCLK");
        return kSysapiParamOutOfRange;
      }
      // Example: 0x7FB with source 17 gives 0x7F8 | 4 = 0x7FC.
      updated = (value & ~0x7u) | it->second;
      break;
    }
    case 1:
      if (source > 1) {
        std::printf("[SYSAPI_CAR]: ERROR invalid ACLK_SCLK");
        return kSysapiParamOutOfRange;
      }
      // ACLK copies source 0 or 1 into bit 4; source 0 turns 0x7FB into 0x7EB.
      updated = (value & ~(1u << 4)) | (source << 4);
      break;
    case 2:
      // PLL 0, 1 and 2 output 3.
      if (source != 5 && source != 9 && source != 13) {
        std::printf("[SYSAPI_CAR]: ERROR invalid L2M_SCLK");
        return kSysapiParamOutOfRange;
      }
      // Sources 5, 9 and 13 become 0, 1 and 2 in bits 6:5. For 13, (13 - 5) / 4 = 2, so 0x7FB
      // becomes 0x79B | 0x40 = 0x7DB.
      updated = (value & ~(0x3u << 5)) | (((source - 5) / 4) << 5);
      break;
    default:
      // Stores source - 2 in bits 11:8, covering every PLL output 2..17. Source 17 stores 15,
      // turning 0x7FB into 0xFFB.
      if (source < 2 || source > 17) {
        std::printf("[SYSAPI_CAR]: ERROR invalid CLK_SOUT");
        return kSysapiParamOutOfRange;
      }
      updated = (value & ~(0xFu << 8)) | ((source - 2) << 8);
      break;
  }
  std::printf("[SYSAPI_CAR]: Writing car_clk_sel addr: 0x%x, data: 0x%x\n", address, updated);
  sysapi_reg_write(handle, address, updated);
  (void)sysapi_reg_read(handle, address);
  return 0;
}

int car_pll_out_set(const ChipHandle& handle, uint32_t value, uint32_t pll, uint32_t output) {
  if (pll > 3 || output > 3) {
    return kSysapiParamOutOfRange;
  }
  const uint32_t address = car_address(kPllControl[pll]);
  // Output 0 of any PLL is control bit 14; for example, value 1 on PLL 0 output 0 sets 0x4000.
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
  // All four pointers must be non-null. A refused call writes none of them and reads no register.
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
  // Checked before any read. Each successful call reads all four PLLs and prints the whole table.
  if (values == nullptr) {
    return kSysapiParamOutOfRange;
  }
  std::array<Pll, 4> plls;
  for (uint32_t i = 0; i < 4; ++i) {
    plls[i] = read_pll(handle, i);
  }
  const uint32_t select = sysapi_reg_read(handle, car_address(kClockSelect));
  uint32_t ddr = 0;
  // DDR field bits 2:0: values 0..2 select output 2 of PLL 0..2. Every other value, including the
  // 4 that car_clk_sel writes for source 17, reads PLL3 output 3.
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
  // Returned order: mcp and vpu both read PLL1 output 0, and both uncore clocks read PLL1 output
  // 1. L2M is only printed, not returned.
  const uint32_t clocks[kCarClockCount] = {plls[0].out[0], plls[0].out[1], plls[1].out[0],
                                           plls[1].out[0], plls[1].out[1], plls[1].out[1],
                                           plls[2].out[0], plls[2].out[3], plls[3].out[0],
                                           plls[3].out[1], plls[3].out[2], ddr};
  // Printed in this order: sys, usb, mcp, mcp uncore, vpu, vpu uncore, then the rest by index.
  static constexpr const char* kNames[kCarClockCount] = {
      "SYS_CLK", "USB_CLK",  "MCP_CLK", "MCP_UNCORE_CLK", "VPU_CLK", "VPU_UNCORE_CLK",
      "NNP_CLK", "PCIE_CLK", "APB_CLK", "XSPI_CLK",       "SBP_CLK", "DDR_CLK"};
  // kNames is in print order and kPrintOrder maps each name to its index in clocks, so
  // MCP_UNCORE_CLK (name 3) prints clocks[4] and VPU_CLK (name 4) prints clocks[3].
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
  // Checked before any register access. *value is left unchanged on failure.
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
