/*
 * Models the clock-and-reset register block on top of StorageBlock storage. Ordinary offsets read
 * and write that storage, while the four identification offsets are answered from members and the
 * thermal model. write32 compares MCP power before and after each store and posts kMcpStop when a
 * store turns a powered MCP off. clock_frequencies derives the reported clocks from the stored PLL
 * and clock-select words.
 */
#include "platform/oxa2sim/car.h"

#include <algorithm>

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Power-on values: PLL 0 800/400/800/400, PLL 1 1200/600/400/600, PLL 2 1000/500/500/100 with
// output 3 bypassed (the I/O bring-up's fix-up clears it), PLL 3 200/300/600/900; DDR clocked
// from PLL 3 output 3.
struct ResetValue {
  uint32_t offset;
  uint32_t value;
};
constexpr ResetValue kResetValues[] = {
    {0x00, 0x18988FC0}, {0x04, 0x00000100},                      // PLL 0
    {0x08, 0x09080BC0}, {0x0C, 0x00000100},                      // PLL 1
    {0x3C, 0x488809C0}, {0x40, 0x00020100},                      // PLL 2
    {0x44, 0x092C11C0}, {0x48, 0x00000100},                      // PLL 3
    {0x10, 0x00000004},                                          // clock select
    {0x1C, 0x00FFFFFF}, {0x20, 0x007F6000}, {0x58, 0x00000003},  // NNP, MCP, VPU held
    {0x30, 0x00007FF8}, {0x34, 0x00007FF8},                      // processors off
};

// Clock blocks 16 and 18: mcp_powered needs both set in kEnable0 and both clear in kReset0.
constexpr uint32_t kMcpBlocks = (1u << 16) | (1u << 18);
constexpr uint32_t kMcpAux = 1u << 13;

}  // namespace

Car::Car(const ChipOptions& options, Thermal& thermal, IEventSink& events)
    : thermal_(thermal),
      events_(events),
      boot_status_(options.boot_status),
      fw_version_(options.fw_version),
      sanity_(options.sanity) {}

// The base reset runs first and the table is written after it, so the table values are the last
// stored at their offsets. The identification members are not touched, so they outlast a power
// loss.
void Car::reset() {
  StorageBlock::reset();
  for (const ResetValue& r : kResetValues) {
    store(kBase + r.offset, r.value);
  }
}

uint32_t Car::read32(uint64_t addr) {
  switch (addr - kBase) {
    case kSanity:
      return sanity_;
    case kBootStatus:
      return boot_status_;
    case kThermal:
      return thermal_.register_value();
    case kFwVersion:
      return fw_version_;
    default:
      return stored(addr);
  }
}

void Car::write32(uint64_t addr, uint32_t value) {
  switch (addr - kBase) {
    case kSanity:
    case kBootStatus:
    case kThermal:
    case kFwVersion:
      return;
    default:
      break;
  }
  // Sampled before the store, so only a write that turns a powered MCP off posts kMcpStop. Writes
  // made while it is already off post nothing.
  const bool was_powered = mcp_powered();
  store(addr, value);
  if (was_powered && !mcp_powered()) {
    events_.post_locked({Event::Kind::kMcpStop});
  }
}

bool Car::mcp_powered() const {
  return (reg(kEnable0) & kMcpBlocks) == kMcpBlocks && (reg(kReset0) & kMcpBlocks) == 0 &&
         (reg(kAux0) & kMcpAux) == 0 && (reg(kAux1) & kMcpAux) == 0;
}

std::array<uint32_t, 12> Car::clock_frequencies() const {
  uint32_t out[4][4];
  for (int p = 0; p < 4; ++p) {
    const uint32_t c = reg(kPllConfig[p]);
    const uint32_t k = reg(kPllControl[p]);
    const uint32_t m = c & 0x3F;
    const uint32_t n = (c >> 6) & 0x1FF;
    // Control bits 8 to 10 choose a power-of-two divider with a floor of 2, so field values 0 and
    // 1 both divide by 2.
    const uint32_t divider = std::max(2u, 1u << ((k >> 8) & 0x7));
    // Integer division truncates at each step. For example, m = 0, n = 31 and divider 2 give (50 *
    // 32 / 1) / 2 = 800.
    const uint32_t vco = (50 * (n + 1) / (m + 1)) / divider;
    for (int o = 0; o < 4; ++o) {
      const uint32_t d = (c >> (15 + 4 * o)) & 0xF;
      // Control bit 14 + o bypasses output o at a fixed 25. Otherwise the VCO is divided by the
      // 4-bit field plus one, so VCO 800 with field 1 gives 400.
      out[p][o] = (k >> (14 + o)) & 1u ? 25 : vco / (d + 1);
    }
  }
  const uint32_t sel = reg(kClockSelect) & 0x7;
  // Select values 0 to 2 take output 2 of that PLL. Any other value, 3 to 7, takes PLL 3 output 3.
  const uint32_t ddr = sel == 0   ? out[0][2]
                       : sel == 1 ? out[1][2]
                       : sel == 2 ? out[2][2]
                                  : out[3][3];
  // Positions 2 and 3 both repeat PLL 1 output 0, and positions 4 and 5 both repeat PLL 1 output
  // 1.
  return {out[0][0], out[0][1], out[1][0], out[1][0], out[1][1], out[1][1],
          out[2][0], out[2][3], out[3][0], out[3][1], out[3][2], ddr};
}

}  // namespace vlt::zeu::platform::oxa2sim
