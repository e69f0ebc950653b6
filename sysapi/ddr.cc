/*
 * Brings up a DDR memory subsystem through register reads and writes on a chip handle.
 * ddr_config_bin_unified loads a binary register file into the controller space, layers fixed
 * register sets, a board swizzle preset and rank and LPDDR4x options, then starts the PI and
 * controller. It then serves PHY frequency-change requests while waiting, with bounded polls, for
 * DFI initialisation and init-done, and goes on to optional training, a BIST or data test, and
 * automatic low power. The poll bounds sit in one mutex-guarded store that ScopedDdrWaitBounds
 * swaps and restores. Atomic counters number the register dump files.
 */
#include "sysapi/ddr.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "common/base/mutex.h"
#include "sysapi/car.h"

namespace vlt::zeu::sysapi {
namespace {

// Each bank helper takes a 32-bit register index, not a byte offset: ctl(73) is kDdrCtlBase + 292.
// misc() alone takes a byte offset, so misc(0x84) is kDdrMiscBase + 0x84.
constexpr uint32_t ctl(uint32_t n) { return kDdrCtlBase + 4 * n; }
constexpr uint32_t pi(uint32_t n) { return kDdrPiBase + 4 * n; }
constexpr uint32_t phy(uint32_t n) { return kDdrPhyBase + 4 * n; }
constexpr uint32_t misc(uint32_t offset) { return kDdrMiscBase + offset; }
// Register k of PHY data slice s.
constexpr uint32_t slice(uint32_t k, uint32_t s) { return phy(k + 256 * s); }

// Bits read at this offset in this file: bit 2 is a PHY frequency-change request with its type in
// bits 13..9, and bits 1, 3, 4 and 8..7 are the DFS handshake signals that ddr_dfs_freq_change
// waits on.
constexpr uint32_t kMiscRequest = 0x84;
// Bit 1 here acknowledges a PHY frequency-change request and bit 0 acknowledges the controller's
// request during DFS.
constexpr uint32_t kMiscAck = 0x0C;
// Bit 1 of this register is the DFI-initialisation-complete flag polled in step 17 of
// ddr_config_bin_unified.
constexpr uint32_t kMiscDfi = 0x88;
// The data test reaches these addresses through sysapi_buf_read32 and sysapi_buf_write32, not
// through the register helpers. It uses kDataTestWords consecutive 32-bit words.
constexpr uint32_t kDataTestBase = 0x80000000;
constexpr uint32_t kDataTestWords = 1024;
// Register-file offsets are added to the controller base, so an offset of 0 is controller register
// 0.
constexpr uint32_t kRegisterFileBase = kDdrCtlBase;

uint32_t rd(const ChipHandle& h, uint32_t address) { return sysapi_reg_read(h, address); }
void wr(const ChipHandle& h, uint32_t address, uint32_t value) {
  sysapi_reg_write(h, address, value);
}
// R &= and_mask |= or_mask.
void and_or(const ChipHandle& h, uint32_t address, uint32_t and_mask, uint32_t or_mask) {
  // A plain read followed by a write, so it is not atomic against other writers. The AND runs
  // before the OR, which means or_mask bits land even where and_mask keeps the old bit. For
  // example, and_or(x, 0xFF, 0x04400200) keeps the low byte and forces bits 9, 22 and 26 on.
  wr(h, address, (rd(h, address) & and_mask) | or_mask);
}
// R[high:low] := value.
void field(const ChipHandle& h, uint32_t address, uint32_t high, uint32_t low, uint32_t value) {
  // A full 32-bit field is special-cased because 1u << 32 is undefined. The general case requires
  // high >= low. For field(r, 10, 8, 3) the mask is 0x700 and the value written is 0x300. Value
  // bits wider than the field are dropped by the final & mask.
  const uint32_t mask = (high - low == 31) ? 0xFFFFFFFFu : (((1u << (high - low + 1)) - 1) << low);
  wr(h, address, (rd(h, address) & ~mask) | ((value << low) & mask));
}
void set_bit(const ChipHandle& h, uint32_t address, uint32_t k, bool on) {
  field(h, address, k, k, on ? 1 : 0);
}
uint32_t bits(uint32_t value, uint32_t high, uint32_t low) {
  // The field is extracted with the same full-width special case as field(). For example,
  // bits(0x0404, 13, 9) gives 2 and bits(v, 31, 0) gives v.
  return (high - low == 31) ? value : (value >> low) & ((1u << (high - low + 1)) - 1);
}

// ---- Wait bounds ----

struct Bounds {
  // Guards the single DdrWaitBounds shared by every polling loop and by ScopedDdrWaitBounds.
  Mutex mu;
  DdrWaitBounds bounds GUARDED_BY(mu);
};

// A function-local static, so the store is built on first use and its construction is thread-safe
// under C++11.
Bounds& bounds_store() {
  static Bounds store;
  return store;
}

// ---- Board presets ----

struct Preset {
  std::string_view name;
  std::string_view message;
  int (*apply)(const ChipHandle&);  // null: no writes
  // Passed to ddr_training. A value of 1 gives the per-step byte mask 0xFF and any other value
  // gives 0x55.
  uint32_t dual_rank;
  // Passed to ddr_training. A value of 1 adds the extra PHY writes between CA training and write
  // leveling.
  uint32_t quintar;
};

// apply_swizzle consumes these fields. lane_map is written whole to PHY 2650 and pi_flag goes to
// bit 0 of PI 97. map_a and map_b are four 3-bit fields each, spread over PI 97/98 and PI 465/466.
// slice_flags and slice_maps go to registers 45 and 113 of slices 0..7.
struct Swizzle {
  uint32_t lane_map;
  uint32_t pi_flag;
  std::array<uint32_t, 4> map_a;
  std::array<uint32_t, 4> map_b;
  std::array<uint32_t, 8> slice_flags;
  std::array<uint32_t, 8> slice_maps;
};

// Each preset is a set of constant tables that apply_swizzle writes verbatim. The values carry no
// meaning inside this file.
constexpr Swizzle kPelmora = {0x45670132,
                              1,
                              {3, 2, 0, 1},
                              {7, 6, 5, 4},
                              {0, 1, 1, 0, 0, 1, 0, 1},
                              {0x34570612, 0x31542706, 0x56021347, 0x53216470, 0x52761043,
                               0x27035614, 0x26153740, 0x76531402}};
constexpr Swizzle kQ10 = {0x46573021,
                          1,
                          {2, 0, 1, 3},
                          {7, 5, 6, 4},
                          {1, 1, 0, 0, 0, 0, 1, 1},
                          {0x17640523, 0x76043215, 0x43021765, 0x76132450, 0x57130246, 0x13745206,
                           0x73156240, 0x02453761}};
constexpr Swizzle kQ12 = {0x45673201,
                          1,
                          {1, 0, 2, 3},
                          {7, 6, 5, 4},
                          {0, 1, 1, 0, 0, 1, 0, 1},
                          {0x53204167, 0x76043215, 0x27354106, 0x76132450, 0x57130246, 0x63421750,
                           0x31572604, 0x02453761}};
constexpr Swizzle kQuintar = {0x76543210,
                              0,
                              {0, 1, 2, 3},
                              {4, 5, 6, 7},
                              {1, 0, 1, 0, 1, 0, 1, 0},
                              {0x76543210, 0x76543210, 0x76543210, 0x76543210, 0x76543210,
                               0x76543210, 0x76543210, 0x76543210}};
constexpr Swizzle kDravik = {0x30214657,
                             1,
                             {7, 5, 6, 4},
                             {1, 2, 0, 3},
                             {1, 1, 0, 0, 0, 0, 1, 1},
                             {0x26740513, 0x06752314, 0x41027563, 0x76213540, 0x67310245,
                              0x03756214, 0x04167352, 0x53461720}};

// Writes are issued in a fixed order. Each 3-bit field write keeps only the low three bits of its
// table value.
void apply_swizzle(const ChipHandle& h, const Swizzle& s) {
  wr(h, phy(2650), s.lane_map);
  set_bit(h, pi(97), 0, s.pi_flag != 0);
  field(h, pi(97), 10, 8, s.map_a[0]);
  field(h, pi(97), 18, 16, s.map_a[1]);
  field(h, pi(97), 26, 24, s.map_a[2]);
  field(h, pi(98), 2, 0, s.map_a[3]);
  field(h, pi(465), 10, 8, s.map_b[0]);
  field(h, pi(465), 18, 16, s.map_b[1]);
  field(h, pi(465), 26, 24, s.map_b[2]);
  field(h, pi(466), 2, 0, s.map_b[3]);
  for (uint32_t k = 0; k < 8; ++k) {
    set_bit(h, slice(45, k), 0, s.slice_flags[k] != 0);
  }
  for (uint32_t k = 0; k < 8; ++k) {
    wr(h, slice(113, k), s.slice_maps[k]);
  }
}

// Register, high bit, low bit, value: one field write of a list.
struct FieldWrite {
  // Register address, including its bank base, not an index.
  uint32_t address;
  uint32_t high;
  uint32_t low;
  uint32_t value;
};

// Writes run in list order and each one re-reads its register. Entries that share a register
// therefore build on each other, and a later entry for the same bits wins.
void apply_fields(const ChipHandle& h, const FieldWrite* writes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    field(h, writes[i].address, writes[i].high, writes[i].low, writes[i].value);
  }
}

// N is deduced from the array, so callers pass a std::array without repeating its length.
template <std::size_t N>
void apply_fields(const ChipHandle& h, const std::array<FieldWrite, N>& writes) {
  apply_fields(h, writes.data(), N);
}

// One and_or step: the register, the bits to keep, and the bits to force on afterwards.
struct AndOr {
  uint32_t address;
  uint32_t and_mask;
  uint32_t or_mask;
};

// Applied in array order. A register listed twice sees the result of its first change.
template <std::size_t N>
void apply_and_or(const ChipHandle& h, const std::array<AndOr, N>& changes) {
  for (const AndOr& c : changes) {
    and_or(h, c.address, c.and_mask, c.or_mask);
  }
}

// ---- Timing sets ----

constexpr std::array<std::pair<uint32_t, uint32_t>, 7> kPart0Pi = {{
    {pi(84), 0x01000001},
    {pi(153), 0x00000013},
    {pi(155), 0x000002AC},
    {pi(157), 0x0000032B},
    {pi(244), 0x00000014},
    {pi(249), 0x000002B9},
    {pi(254), 0x0100033B},
}};

// The common list: register, value of memory part 0, value of memory part 1.
struct TimingWrite {
  // Register address, including its bank base.
  uint32_t address;
  // Written by ddr_memory_part0_cfg.
  uint32_t part0;
  // Written by ddr_memory_part1_cfg.
  uint32_t part1;
};

// 27 registers whose whole values differ between the two memory parts. Part 0 also writes the
// seven kPart0Pi registers beforehand; part 1 leaves those seven as the register file set them.
constexpr std::array<TimingWrite, 27> kTimings = {{
    {ctl(73), 0x00131003, 0x000E1003},  {ctl(75), 0x000002AC, 0x00000256},
    {ctl(77), 0x0000032B, 0x00000256},  {ctl(80), 0x0005000A, 0x00050007},
    {ctl(81), 0x0156000A, 0x012B0007},  {ctl(82), 0x0001560E, 0x00012B11},
    {ctl(83), 0x00110196, 0x0011012B},  {ctl(84), 0x000A0196, 0x0007012B},
    {ctl(85), 0x00000A05, 0x00000705},  {ctl(86), 0x000E0156, 0x0011012B},
    {ctl(87), 0x01960156, 0x012B012B},  {ctl(88), 0x00019611, 0x00012B11},
    {ctl(97), 0x00140014, 0x000F000F},  {ctl(98), 0x02B902B9, 0x02660266},
    {ctl(99), 0x033B033B, 0x02660266},  {ctl(316), 0x01010101, 0x01010202},
    {ctl(317), 0x1FFF0000, 0x0FFF0000}, {ctl(318), 0x0003FF00, 0x0003FF00},
    {ctl(319), 0x3FFF2000, 0x1FFF1000}, {ctl(320), 0x0003FF00, 0x0003FF00},
    {pi(79), 0x00080100, 0x00080200},   {pi(191), 0x00134812, 0x000E4812},
    {pi(193), 0x0000032B, 0x00000256},  {pi(195), 0x0000032B, 0x00000256},
    {pi(267), 0x00000014, 0x0000000F},  {pi(272), 0x0000033B, 0x00000266},
    {pi(277), 0x0100033B, 0x01000266},
}};

// ---- Training ----

struct TrainingStep {
  // Printed through "%s" when PI 91 bit 12 is seen.
  const char* done;
  // Used as a printf format that takes the PI 91 status read on the 50th poll.
  const char* timeout;
};

constexpr TrainingStep kCaTraining = {"CA training completed \n",
                                      "CA training timed out. pi_int_status = 0x%x \n"};
constexpr TrainingStep kWriteLeveling = {"Write leveling completed \n",
                                         "Write leveling timed out. pi_int_status = 0x%x \n"};
constexpr TrainingStep kReadGate = {"Read gate training completed \n",
                                    "Read gate training timed out. pi_int_status = 0x%x  \n"};
constexpr TrainingStep kReadDq = {"Read DQ training completed \n",
                                  "Read DQ training timed out. pi_int_status = 0x%x \n"};
constexpr TrainingStep kWriteDq = {"Write DQ training completed \n",
                                   "Write DQ training timed out. pi_int_status = 0x%x \n"};
// 50 polls of 100 ms cap each training step, and pad calibration, at roughly five seconds.
constexpr int kTrainingPolls = 50;
constexpr int64_t kTrainingPollMs = 100;

// PI 92 bit k := 1, printed as the register write it is.
void pi92_set(const ChipHandle& h, uint32_t k) {
  // Only bit k is added; every other bit keeps the value just read. For example, PI 92 = 0x1000
  // and k = 24 gives 0x01001000.
  const uint32_t value = rd(h, pi(92)) | (1u << k);
  std::printf("[SYSAPI_DDR]:: DDRREGWR: addr =%lx  Wdata=%lx \n",
              static_cast<unsigned long>(pi(92)), static_cast<unsigned long>(value));
  wr(h, pi(92), value);
}

// Sleeps and reads PI 91 up to 50 times; bit 12 on one of the first 49 reads is the step's
// completion (acknowledged), the 50th read is its time-out whatever it shows.
void training_poll(const ChipHandle& h, const TrainingStep& step) {
  // Nothing is returned, so a caller cannot tell completion from time-out. ddr_training moves on
  // to the next step either way.
  for (int read = 1; read <= kTrainingPolls; ++read) {
    sysapi_sleep_ms(kTrainingPollMs);
    const uint32_t status = rd(h, pi(91));
    if (read == kTrainingPolls) {
      std::printf(step.timeout, status);
      return;
    }
    if ((status & (1u << 12)) != 0) {
      std::printf("%s", step.done);
      pi92_set(h, 12);
      return;
    }
  }
}

// last_newline only chooses whether the PI 93 line ends with a newline, so the next output can
// start on the same line.
void print_pi_interrupts(const ChipHandle& h, bool last_newline) {
  std::printf("\n ROZAVA_PI_91 = 0x%x", rd(h, pi(91)));
  std::printf("\n ROZAVA_PI_92 = 0x%x", rd(h, pi(92)));
  std::printf(last_newline ? "\n ROZAVA_PI_93 = 0x%x\n" : "\n ROZAVA_PI_93 = 0x%x", rd(h, pi(93)));
}

// ---- Frequency-change handshake ----

// Steps 4..6 of a PHY frequency-change request: acknowledge, wait for the request to go, clear.
int acknowledge_freq_change(const ChipHandle& h) {
  // The acknowledge bit is raised before the request is checked. If the request is still up, it is
  // re-read at most freq_ack_reads times. A bound of 0 fails at once, and a bound of 3 succeeds if
  // the request drops on any of those three reads.
  set_bit(h, misc(kMiscAck), 1, true);
  // The bound is read on every call, so a ScopedDdrWaitBounds in force at that moment applies.
  const uint32_t limit = ddr_wait_bounds().freq_ack_reads;
  if ((rd(h, misc(kMiscRequest)) & (1u << 2)) != 0) {
    bool gone = false;
    for (uint32_t read = 0; read < limit && !gone; ++read) {
      std::printf("[SYSAPI_DDR] Reading the DDR PHY FREQ CHANGE REQ  \n");
      gone = (rd(h, misc(kMiscRequest)) & (1u << 2)) == 0;
    }
    if (!gone) {
      std::printf("[SYSAPI_DDR] Error : DDR PHY FREQ CHANGE REQ not cleared after %u reads\n",
                  limit);
      // This return skips the clearing write below, so acknowledge bit 1 stays set.
      return -2;
    }
  }
  set_bit(h, misc(kMiscAck), 1, false);
  std::printf("[SYSAPI_DDR] Clearing DDR PHY Frequency Change ACK  \n");
  return 0;
}

// Steps 1..2: the pending request's type, or -1 when none is pending.
int pending_freq_change(const ChipHandle& h) {
  // A clear bit 2 means no request. Otherwise the type is the five bits 13..9, from 0 to 31. For
  // example, 0x0404 has bit 2 set and yields type 2.
  const uint32_t request = rd(h, misc(kMiscRequest));
  std::printf("POLL FREQ_CHANGE REQ FROM PHY ");
  if ((request & (1u << 2)) == 0) {
    return -1;
  }
  const uint32_t type = bits(request, 13, 9);
  std::printf("[SYSAPI_DDR]  RECIEVED  DDR PHY FREQ CHANGE REQ \n");
  std::printf("[SYSAPI_DDR]   DDR PHY FREQ CHANGE TYPE: %d \n", static_cast<int>(type));
  return static_cast<int>(type);
}

// The DDR clock source (and PLL output) of a PLL option: 0..3, or 255 for the clock select.
struct PllChoice {
  // Clock source number handed to car_clk_sel in step 16 of ddr_config_bin_unified.
  uint32_t source;
  // PLL number and output handed to car_pll_out_set through ddr_phy_freq_change.
  uint32_t pll;
  uint32_t output;
};

// Indexed by pll_no. pll_no 2, for example, gives source 12, PLL 2 and output 2.
constexpr std::array<PllChoice, 4> kPllChoices = {{{4, 0, 2}, {8, 1, 2}, {12, 2, 2}, {17, 3, 3}}};
constexpr int kPllClockSelect = 255;

// A value of 255 serves the request by switching the clock select. Any other value indexes
// kPllChoices directly, so it must lie in 0..3; ddr_config_bin_unified returns before calling this
// with anything else.
int serve_freq_change(const ChipHandle& h, int pll_no) {
  if (pll_no == kPllClockSelect) {
    return ddr_phy_freq_change_clk_sel(h);
  }
  const PllChoice& choice = kPllChoices[static_cast<std::size_t>(pll_no)];
  return ddr_phy_freq_change(h, choice.pll, choice.output);
}

// ---- Dumps ----

std::atomic<int> g_ctl_dumps{0};
// The three counters give each dump file its index. Each one advances only after its file opened,
// and ddr_reset_dump_counters sets them back to 0.
std::atomic<int> g_pi_dumps{0};
std::atomic<int> g_phy_dumps{0};

// Writes registers 0..last of one bank, one formatted line each, with the index and the value at
// base + 4 * index.
void dump_regs(const ChipHandle& h, std::atomic<int>& counter, const char* file_prefix,
               const char* line, uint32_t base, uint32_t last) {
  const int n = counter.load();
  std::printf("[SYSAPI_DDR]: CTEST : FILE INDEX = %d", n);
  char name[64];
  // The name is prefix, index parity, index. The third dump of a bank, index 2, becomes for
  // example ctl_log_0_2. snprintf truncates names past 63 characters.
  std::snprintf(name, sizeof name, "%s_%d_%d", file_prefix, n % 2, n);
  // Opened with "w", so an existing file of the same name is replaced.
  std::FILE* file = std::fopen(name, "w");
  if (file == nullptr) {
    std::printf("[SYSAPI_DDR]: cannot create %s, dump skipped\n", name);
    return;
  }
  for (uint32_t i = 0; i <= last; ++i) {
    std::fprintf(file, line, static_cast<int>(i), rd(h, base + 4 * i));
  }
  counter.fetch_add(1);
  std::fclose(file);
}

// ---- Register file ----

uint32_t le32(const uint8_t* bytes) {
  // Assembled byte by byte, so the file is read as little-endian whatever the host order. Bytes 01
  // 00 00 00 give 1.
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// A freshly seeded generator of values 0..32767 for the data test.
class DataTestValues {
 public:
  // A linear congruential step that wraps modulo 2^32 and returns bits 30..16. The first call
  // moves state from 1 to 1103527590 and returns 16838.
  uint32_t next() {
    state_ = state_ * 1103515245u + 12345u;
    return (state_ >> 16) & 0x7FFF;
  }

 private:
  // Every instance starts from 1, so each data test writes the same sequence.
  uint32_t state_ = 1;
};

}  // namespace

// ---- Register file ----

int ReadBin(const char* path, uint8_t* buffer) {
  // A null path fails with 1, just like a missing file.
  std::FILE* file = path == nullptr ? nullptr : std::fopen(path, "rb");
  if (file == nullptr) {
    std::printf("Error: No file found: %s\n", path == nullptr ? "(null)" : path);
    return 1;
  }
  // Stays -1 when seeking to the end fails, and the size check below then rejects the file.
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    size = std::ftell(file);
  }
  std::printf("ReadBin File Size : %d \n", static_cast<int>(size));
  // The count and its entries must lie inside the file, and the file inside the buffer.
  bool ok =
      size >= 4 && size <= static_cast<long>(kDdrCfgBufferBytes) &&
      std::fseek(file, 0, SEEK_SET) == 0 &&
      std::fread(buffer, 1, static_cast<std::size_t>(size), file) == static_cast<std::size_t>(size);
  if (ok) {
    // Each entry is an 8-byte offset-value pair after the 4-byte count. The sum is done in 64 bits
    // so a huge count cannot wrap. A 20-byte file passes with count 2 (needed 20) and fails with
    // count 3 (needed 28). Bytes beyond the entries are allowed.
    const uint64_t needed = 4 + 8 * uint64_t{le32(buffer)};
    ok = needed <= static_cast<uint64_t>(size);
  }
  std::fclose(file);
  if (!ok) {
    std::printf("Error: bad DDR register file: %s (%d bytes)\n", path, static_cast<int>(size));
    // Every malformed case gives 2. The buffer may already hold part of the file at this point.
    return 2;
  }
  std::printf("ReadBin Done\n");
  return 0;
}

// Performs no bounds checks, so the buffer must already have passed ReadBin. Entry i has its
// offset at byte 4 + 8i and its value at byte 8 + 8i; entry 1 therefore uses bytes 12..15 and
// 16..19. Writes happen in file order.
int ddr_apply_cfg_bin(const ChipHandle& handle, const uint8_t* buffer) {
  const uint32_t count = le32(buffer);
  std::printf("[SYSAPI_DDR]: DDR_CFG_BIN_HOST Len : 0x%x\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = le32(buffer + 4 + 8 * std::size_t{i});
    const uint32_t value = le32(buffer + 8 + 8 * std::size_t{i});
    std::printf("[SYSAPI_DDR]: DDR_CFG_BIN_HOST Addr :  0x%08x Data : 0x%08x \n", offset, value);
    wr(handle, kRegisterFileBase + offset, value);
  }
  std::printf("[SYSAPI_DDR]: DDR_CFG_BIN_HOST Done Reg Cnt : %d\n", static_cast<int>(count));
  return 0;
}

// Only bits set in mask change, and value bits outside mask are ignored. For example, mask 0xF0
// with value 0x35 writes 0x30 into bits 7..4.
int ddr_reg_field_write(const ChipHandle& handle, uint32_t address, uint32_t value, uint32_t mask) {
  wr(handle, address, (rd(handle, address) & ~mask) | (value & mask));
  return 0;
}

// ---- Fixed register sets ----

int ddr_default_training_cfg(const ChipHandle& handle) {
  // The first fifteen fields are the same ones ddr_set_training_modes sets, here all set to 1. The
  // 0xFF bytes are the same six fields that ddr_single_rank_cfg later sets to 0x55. The entry
  // therefore applies this list first so that the rank and training choices can override it.
  static constexpr std::array<FieldWrite, 22> kWrites = {{
      {pi(177), 1, 0, 1},     {pi(177), 9, 8, 1},    {pi(177), 17, 16, 1}, {pi(63), 23, 16, 0xFF},
      {pi(159), 17, 16, 1},   {pi(159), 25, 24, 1},  {pi(160), 1, 0, 1},   {pi(33), 31, 24, 0xFF},
      {pi(166), 25, 24, 1},   {pi(167), 9, 8, 1},    {pi(167), 25, 24, 1}, {pi(53), 15, 8, 0xFF},
      {pi(166), 17, 16, 1},   {pi(167), 1, 0, 1},    {pi(167), 17, 16, 1}, {pi(53), 7, 0, 0xFF},
      {pi(204), 9, 8, 1},     {pi(207), 9, 8, 1},    {pi(210), 9, 8, 1},   {pi(73), 31, 24, 0xFF},
      {pi(15), 23, 16, 0xFF}, {ctl(325), 25, 24, 1},
  }};
  apply_fields(handle, kWrites);
  return 0;
}

// The seven PI registers go first, then the common timings. The two lists share no register, so
// their order does not change the result.
int ddr_memory_part0_cfg(const ChipHandle& handle) {
  for (const auto& [address, value] : kPart0Pi) {
    wr(handle, address, value);
  }
  for (const TimingWrite& t : kTimings) {
    wr(handle, t.address, t.part0);
  }
  return 0;
}

// Only the common timings are written, so the seven kPart0Pi registers keep their earlier values.
int ddr_memory_part1_cfg(const ChipHandle& handle) {
  for (const TimingWrite& t : kTimings) {
    wr(handle, t.address, t.part1);
  }
  return 0;
}

// Sets bits 25..24 to 1 in controller 325 and in register 5 of all eight slices. It then writes
// 0x55 to the byte fields that ddr_default_training_cfg filled with 0xFF; 0x55 is also the mask
// ddr_training picks when dual_rank is not 1.
int ddr_single_rank_cfg(const ChipHandle& handle) {
  field(handle, ctl(325), 25, 24, 1);
  for (uint32_t s = 0; s < 8; ++s) {
    field(handle, slice(5, s), 25, 24, 1);
  }
  static constexpr std::array<FieldWrite, 7> kMasks = {{
      {phy(2574), 7, 0, 0x55},
      {pi(15), 23, 16, 0x55},
      {pi(33), 31, 24, 0x55},
      {pi(53), 7, 0, 0x55},
      {pi(53), 15, 8, 0x55},
      {pi(63), 23, 16, 0x55},
      {pi(73), 31, 24, 0x55},
  }};
  apply_fields(handle, kMasks);
  return 0;
}

// Each board wrapper only forwards its table and always returns 0.
int ddr_swizzle_pelmora(const ChipHandle& handle) {
  apply_swizzle(handle, kPelmora);
  return 0;
}

int ddr_swizzle_q10(const ChipHandle& handle) {
  apply_swizzle(handle, kQ10);
  return 0;
}

int ddr_swizzle_q12(const ChipHandle& handle) {
  apply_swizzle(handle, kQ12);
  return 0;
}

int ddr_swizzle_quintar(const ChipHandle& handle) {
  apply_swizzle(handle, kQuintar);
  return 0;
}

// The entry also uses this for the "q14" preset. After the common swizzle it writes 24 five-bit PI
// fields in list order and then a few fixed PHY values.
int ddr_swizzle_dravik(const ChipHandle& handle) {
  apply_swizzle(handle, kDravik);
  static constexpr std::array<FieldWrite, 24> kMap = {{
      {pi(289), 12, 8, 0},  {pi(289), 20, 16, 1},  {pi(289), 28, 24, 2},  {pi(290), 4, 0, 3},
      {pi(524), 4, 0, 4},   {pi(524), 12, 8, 5},   {pi(524), 20, 16, 6},  {pi(524), 28, 24, 7},
      {pi(287), 12, 8, 9},  {pi(287), 20, 16, 14}, {pi(287), 28, 24, 10}, {pi(288), 4, 0, 15},
      {pi(523), 4, 0, 8},   {pi(523), 12, 8, 13},  {pi(523), 20, 16, 11}, {pi(523), 28, 24, 12},
      {pi(286), 12, 8, 16}, {pi(286), 20, 16, 17}, {pi(286), 28, 24, 18}, {pi(287), 4, 0, 19},
      {pi(524), 4, 0, 20},  {pi(524), 12, 8, 21},  {pi(524), 20, 16, 22}, {pi(524), 28, 24, 23},
  }};
  apply_fields(handle, kMap);
  set_bit(handle, pi(94), 16, true);
  and_or(handle, phy(2593), 0x000000FF, 0x04400200);
  wr(handle, phy(2594), 0x08200180);
  field(handle, phy(2595), 7, 0, 0x10);
  field(handle, phy(2328), 19, 0, 0x33);
  field(handle, phy(2329), 19, 0, 0x0C);
  return 0;
}

// Each of the five values fills three 2-bit fields, and only its low two bits survive. For
// example, ca = 3 sets bits 1..0, 9..8 and 17..16 of PI 177 to 3. ddr_training passes 2 for all
// five; the CA-only setup passes 3, 0, 0, 0, 0.
int ddr_set_training_modes(const ChipHandle& handle, uint32_t ca, uint32_t wrlvl, uint32_t rdgate,
                           uint32_t rddq, uint32_t wrdq) {
  const std::array<FieldWrite, 15> writes = {{
      {pi(177), 1, 0, ca},
      {pi(177), 9, 8, ca},
      {pi(177), 17, 16, ca},
      {pi(159), 17, 16, wrlvl},
      {pi(159), 25, 24, wrlvl},
      {pi(160), 1, 0, wrlvl},
      {pi(166), 25, 24, rdgate},
      {pi(167), 9, 8, rdgate},
      {pi(167), 25, 24, rdgate},
      {pi(166), 17, 16, rddq},
      {pi(167), 1, 0, rddq},
      {pi(167), 17, 16, rddq},
      {pi(204), 9, 8, wrdq},
      {pi(207), 9, 8, wrdq},
      {pi(210), 9, 8, wrdq},
  }};
  apply_fields(handle, writes);
  return 0;
}

// The field list is written first. PHY 2639 bits 22..0 are then cleared; ddr_training later sets
// bit 22 there before pad calibration.
int ddr_phy_cal_init_cfg(const ChipHandle& handle) {
  static constexpr std::array<FieldWrite, 10> kFields = {{
      {phy(2624), 12, 0, 0x65},
      {phy(2610), 17, 0, 0x24FFF},
      {phy(2611), 16, 0, 0x4FFF},
      {phy(2612), 16, 0, 0x4FFF},
      {phy(2613), 17, 0, 0x4FFF},
      {phy(2614), 17, 0, 0x4FFF},
      {phy(2616), 17, 0, 0x4FFF},
      {phy(2617), 17, 0, 0x4FFF},
      {phy(2618), 17, 0, 0x4FFF},
      {phy(2619), 17, 0, 0x4FFF},
  }};
  apply_fields(handle, kFields);
  field(handle, phy(2639), 22, 0, 0);
  // Clears bit 0 and sets bits 1 and 2.
  and_or(handle, phy(2704), 0xFFFFFFFE, 6);
  // Clears bit 2 and sets bits 0 and 1.
  and_or(handle, phy(2665), 0xFFFFFFFB, 3);
  return 0;
}

// Applies only to slices and groups 0..3. Training modes come first, so the PI 207 and PI 210
// writes below add bits 3..0 on top of what that call left.
int ddr_ca_only_init_cfg(const ChipHandle& handle) {
  std::printf("Disabling IO calibration and enabling only CA training during initialization \n");
  (void)ddr_set_training_modes(handle, 3, 0, 0, 0, 0);
  (void)ddr_phy_cal_init_cfg(handle);
  for (uint32_t s = 0; s < 4; ++s) {
    // 0xFF83FFFF clears bits 22..18, and the OR then sets bits 17 and 16.
    and_or(handle, slice(88, s), 0xFF83FFFF, 0x00030000);
  }
  for (uint32_t k = 0; k < 4; ++k) {
    // phy(2088 + 256 * k) equals slice(2088, k), the same register one slice apart for k = 0..3.
    field(handle, phy(2088 + 256 * k), 26, 16, 3);
  }
  and_or(handle, phy(2666), 0xFFFFFFFB, 3);
  and_or(handle, pi(207), 0xFFFFFFFF, 0xF);
  and_or(handle, pi(210), 0xFFFFFFFF, 0xF);
  for (uint32_t s = 0; s < 4; ++s) {
    // Clears bit 25 and sets bits 24 and 26.
    and_or(handle, slice(80, s), 0xFDFFFFFF, 0x05000000);
  }
  return 0;
}

// The four registers lose bits 16..8 on every call, even when on is not 1. The remaining writes
// happen only when on equals 1.
int ddr_lpddr4x_cfg(const ChipHandle& handle, uint32_t on) {
  for (const uint32_t n : {2691u, 2699u, 2701u, 2697u}) {
    and_or(handle, phy(n), 0xFFFE00FF, 0);
  }
  if (on != 1) {
    return 0;
  }
  std::printf("Enabling LPDDR4x \n");
  static constexpr std::array<AndOr, 7> kFirst = {{
      {phy(2688), 0xFFFFFE7F, 0x240},
      {phy(2689), 0xFFFFFE7F, 0x240},
      {phy(2690), 0xFFFE7FFF, 0x24000},
      {phy(2692), 0xFFFDFFFF, 0x1C000},
      {phy(2700), 0xFFFE7FFF, 0x24000},
      {phy(2696), 0xFFFDBFFF, 0x18000},
      {phy(2698), 0xFFFDBFFF, 0x18000},
  }};
  apply_and_or(handle, kFirst);
  for (uint32_t s = 0; s < 8; ++s) {
    and_or(handle, slice(97, s), 0xFFFFF9FF, 0x900);
  }
  // PHY 2624 and PHY 2665 each appear twice; the second change builds on the first. The last two
  // rows clear bits 24..21 of registers that were already cleared at the start.
  static constexpr std::array<AndOr, 7> kRest = {{
      {phy(2624), 0xFFFFFF9F, 0x90},
      {phy(2624), 0xFFFFEDFF, 0xC00},
      {phy(2636), 0xFFFFFF06, 0x6},
      {phy(2665), 0xFFFD0FFF, 0x10000},
      {phy(2665), 0xFFFFF43F, 0x400},
      {phy(2699), 0xFE1FFFFF, 0},
      {phy(2697), 0xFE1FFFFF, 0},
  }};
  apply_and_or(handle, kRest);
  return 0;
}

// The message prints whatever on is. All eight slices keep their low 16 bits of register 137 and
// receive 0x0F0F or 0xF0F0 as their high half. Any nonzero on picks 0x0F0F, but the later writes
// need on to equal 1, so on = 2 only changes the slice registers.
int ddr_lpddr4x_addon_cfg(const ChipHandle& handle, uint32_t on) {
  std::printf("Enabling lpddr4x_addon \n");
  for (uint32_t s = 0; s < 8; ++s) {
    const uint32_t address = slice(137, s);
    wr(handle, address, (rd(handle, address) & 0xFFFF) | (on != 0 ? 0x0F0F0000u : 0xF0F00000u));
  }
  if (on != 1) {
    return 0;
  }
  and_or(handle, phy(2624), 0xFFFFE065, 0x65);
  and_or(handle, phy(2636), 0xFFFFFF06, 0x6);
  for (uint32_t s = 0; s < 4; ++s) {
    and_or(handle, slice(88, s), 0xFF82FFFF, 0x20000);
  }
  and_or(handle, phy(2088), 0xF802FFFF, 0x20000);
  and_or(handle, phy(2344), 0xF802FFFF, 0x20000);
  and_or(handle, phy(2665), 0xFFFD0404, 0x10404);
  and_or(handle, phy(2666), 0xFFF00002, 0x2);
  return 0;
}

// ---- Start and handshakes ----

int ddr_pi_start(const ChipHandle& handle, uint32_t flag, const uint32_t* value) {
  // Writes bit 0 of PI 0 from bit 0 of *value, but only when the low byte of flag is nonzero and
  // value is not null. Otherwise it only prints. The return is always 0.
  if ((flag & 0xFF) != 0 && value != nullptr) {
    set_bit(handle, pi(0), 0, (*value & 1) != 0);
  }
  std::printf("[SYSAPI_DDR]: CTEST pi started val \n");
  return 0;
}

int ddr_ctl_start(const ChipHandle& handle, uint32_t flag, const uint32_t* value) {
  // Mirrors ddr_pi_start on controller register 0, then prints bit 0 read back.
  if ((flag & 0xFF) != 0 && value != nullptr) {
    set_bit(handle, ctl(0), 0, (*value & 1) != 0);
  }
  std::printf("[SYSAPI_DDR]: CTEST CONTROLLER_ID & DRAM_CLASS] started val 0x%x \n",
              rd(handle, ctl(0)) & 1);
  return 0;
}

// With nothing pending it returns 0 without acknowledging. Type 1 returns kSysapiParamOutOfRange
// and also leaves the request unacknowledged. Types 0 and 2 set the PLL output, and every other
// type is acknowledged with no clock change. The result of car_pll_out_set is ignored.
int ddr_phy_freq_change(const ChipHandle& handle, uint32_t pll, uint32_t output) {
  const int type = pending_freq_change(handle);
  if (type < 0) {
    return 0;
  }
  if (type == 1) {
    std::printf("[SYSAPI_DDR] Error :  Only F0 & F2 options are supported with this api\n");
    return kSysapiParamOutOfRange;
  }
  if (type == 0 || type == 2) {
    // Type 0 runs the DDR clock at the reference (bypass on), type 2 at the PLL (bypass off).
    (void)car_pll_out_set(handle, type == 0 ? 1 : 0, pll, output);
  }
  return acknowledge_freq_change(handle);
}

// Types 0, 1 and 2 select clock sources 4, 8 and 12, the first three kPllChoices sources. Higher
// types are acknowledged with no switch. Unlike ddr_phy_freq_change, type 1 is accepted here.
int ddr_phy_freq_change_clk_sel(const ChipHandle& handle) {
  const int type = pending_freq_change(handle);
  if (type < 0) {
    return 0;
  }
  static constexpr std::array<uint32_t, 3> kSources = {4, 8, 12};
  if (type <= 2) {
    (void)car_clk_sel(handle, 0, kSources[static_cast<std::size_t>(type)]);
  }
  return acknowledge_freq_change(handle);
}

// ---- Training ----

int ddr_training(const ChipHandle& handle, uint32_t dual_rank, uint32_t quintar) {
  // Each training step writes this byte before it sets its trigger bit. The pelmora preset, whose
  // dual_rank is 0, therefore trains with 0x55.
  const uint32_t mask = dual_rank == 1 ? 0xFF : 0x55;
  // Bits 22..0 become 0x400000, so bit 22 is the only bit set. The loop below then waits for PHY
  // 2627 bit 23.
  field(handle, phy(2639), 22, 0, 0x400000);
  field(handle, phy(2624), 12, 0, 0x67);
  wr(handle, phy(2625), 0x1000);
  set_bit(handle, phy(2624), 24, true);
  // Pad calibration: up to 49 reads, 100 ms apart.
  for (int sleep = 1; sleep <= kTrainingPolls; ++sleep) {
    sysapi_sleep_ms(kTrainingPollMs);
    if (sleep == kTrainingPolls) {
      std::printf("Pad calibration failed \n");
      break;
    }
    if ((rd(handle, phy(2627)) & (1u << 23)) != 0) {
      std::printf("Pad calibration completed \n");
      // Runs only on success. After a failure this bit stays as it was and training still
      // continues.
      set_bit(handle, phy(2580), 0, true);
      break;
    }
  }
  // The status is read again after the loop, so the codes print even when calibration failed. Bits
  // 5..0, 11..6 and 17..12 are shown as pvtp, pvtn and pvtr.
  const uint32_t cal = rd(handle, phy(2627));
  std::printf(
      "[SYSAPI_DDR]: CTEST PHY CALIBRATION DONE:0x%x pad_cal_pvtp:0x%x pad_cal_pvtn: 0x%x  "
      "pad_cal_pvtr:0x%x\n",
      bits(cal, 23, 23), bits(cal, 5, 0), bits(cal, 11, 6), bits(cal, 17, 12));
  pi92_set(handle, 12);
  pi92_set(handle, 24);
  pi92_set(handle, 10);
  (void)ddr_set_training_modes(handle, 2, 2, 2, 2, 2);
  std::printf("\ndualRank = 0x%x", dual_rank);
  print_pi_interrupts(handle, true);
  // PI 92 is overwritten with only bit 24, which drops bits 12 and 10 that pi92_set set just
  // above.
  wr(handle, pi(93), 0);
  wr(handle, pi(92), 0x01000000);
  std::printf("\n cleared all interrupts \n");

  // Each step follows the same pattern: the mask goes into a byte field, a trigger bit is set, and
  // PI 91 bit 12 is polled. Read gate and read DQ share the PI 41 field but trigger on PI 40 bits
  // 24 and 16.
  field(handle, pi(60), 31, 24, mask);
  set_bit(handle, pi(60), 16, true);
  training_poll(handle, kCaTraining);
  print_pi_interrupts(handle, false);

  // Only quintar == 1 applies this block. It sits between CA training and write leveling and ends
  // by setting PHY 2567 bit 0.
  if (quintar == 1) {
    static constexpr std::array<AndOr, 6> kQuintar = {{
        {phy(2089), 0xFAFCFFFF, 0x02FC0000},
        {phy(2090), 0xFFFB00FF, 0x00030000},
        {phy(2091), 0xFFFFFB58, 0x358},
        {phy(2092), 0xFFFFFB0C, 0x30C},
        {phy(2093), 0xFFFFFB28, 0x328},
        {phy(2094), 0xFFFFFB2C, 0x32C},
    }};
    apply_and_or(handle, kQuintar);
    set_bit(handle, phy(2567), 0, true);
  }

  field(handle, pi(31), 15, 8, mask);
  set_bit(handle, pi(31), 0, true);
  training_poll(handle, kWriteLeveling);

  field(handle, pi(41), 7, 0, mask);
  set_bit(handle, pi(40), 24, true);
  training_poll(handle, kReadGate);

  field(handle, pi(41), 7, 0, mask);
  set_bit(handle, pi(40), 16, true);
  training_poll(handle, kReadDq);

  field(handle, pi(75), 7, 0, mask);
  set_bit(handle, pi(74), 24, true);
  training_poll(handle, kWriteDq);
  // Returns 0 even if every step timed out.
  return 0;
}

// ---- Checks after initialisation ----

namespace {

// Prints and judges a BIST data check: 0 fails, 1 passes, anything else passes silently.
bool data_check_passed(uint32_t result, const uint32_t mask[4]) {
  if (result == 0) {
    std::printf("mask:%x,%x,%x,%x, data check fail\n", mask[0], mask[1], mask[2], mask[3]);
    return false;
  }
  if (result == 1) {
    std::printf("mask:%x,%x,%x,%x, data check pass\n", mask[0], mask[1], mask[2], mask[3]);
  }
  return true;
}

// Expected data and fail data are each read as eight consecutive registers from their base. The
// fail address is a single register.
void print_bist_data(const ChipHandle& h, uint32_t expected, uint32_t fail_address,
                     uint32_t fail_data) {
  for (uint32_t i = 0; i < 8; ++i) {
    std::printf("[SYSAPI_DDR]: BIST Expected data:0x%x\n", rd(h, expected + 4 * i));
  }
  std::printf("[SYSAPI_DDR]: BIST Fail address:0x%x\n", rd(h, fail_address));
  for (uint32_t i = 0; i < 8; ++i) {
    std::printf("[SYSAPI_DDR]: BIST Fail data:0x%x\n", rd(h, fail_data + 4 * i));
  }
}

// Reads `address` until bit `k` is set, printing `text` and sleeping `ms` after each clear read;
// false when the BIST bound ran out.
bool wait_bist(const ChipHandle& h, uint32_t address, uint32_t k, const char* text) {
  // A bound of 0 fails without reading at all. Each clear read costs one second, so bist_polls = 5
  // waits about five seconds.
  const uint32_t limit = ddr_wait_bounds().bist_polls;
  for (uint32_t read = 0; read < limit; ++read) {
    if ((rd(h, address) & (1u << k)) != 0) {
      return true;
    }
    std::printf("%s", text);
    sysapi_sleep_ms(1000);
  }
  std::printf("[SYSAPI_DDR]: Error : bist not done after %u polls\n", limit);
  return false;
}

}  // namespace

int ddr_ctl_bist(const ChipHandle& handle, uint32_t test_mode, uint32_t address_space, uint32_t c,
                 uint32_t d, const uint32_t pattern[8], uint32_t e, const uint32_t mask[4],
                 uint32_t* result, uint32_t* errors) {
  // Sets controller 367 bit 16 and controller 358 bit 16 before programming, then shows controller
  // 349 bit 16, which is the done flag polled below.
  set_bit(handle, ctl(367), 16, true);
  set_bit(handle, ctl(358), 16, true);
  std::printf("[SYSAPI_DDR]: ctlr bist_int_status:%x\n", bits(rd(handle, ctl(349)), 16, 16));
  wr(handle, ctl(227), test_mode);
  field(handle, ctl(228), 3, 0, 0);
  // address_space has six bits here, so the value 29 used by ddr_post_init_test fits, while 64
  // would wrap to 0.
  field(handle, ctl(225), 29, 24, address_space);
  set_bit(handle, ctl(226), 0, (c & 1) != 0);
  field(handle, ctl(326), 17, 16, 0);
  field(handle, ctl(233), 2, 0, d);
  // pattern must point to eight words and mask to four.
  for (uint32_t i = 0; i < 8; ++i) {
    wr(handle, ctl(234 + i), pattern[i]);
  }
  field(handle, ctl(242), 19, 8, e);
  for (uint32_t i = 0; i < 4; ++i) {
    wr(handle, ctl(229 + i), mask[i]);
  }
  // Bit 8 of controller 225 starts the run. It is cleared only on the success path.
  set_bit(handle, ctl(225), 8, true);
  if (!wait_bist(handle, ctl(349), 16, "[SYSAPI_DDR]: Polling for ctl bist done....\n")) {
    // On a time-out, *result and *errors stay unwritten and controller 225 bit 8 stays set.
    return -2;
  }
  std::printf("[SYSAPI_DDR]: bist completed\n");
  // The pass flag is controller 225 bit 16, and the error count is bits 11..0 of controller 243.
  const uint32_t passed = bits(rd(handle, ctl(225)), 16, 16);
  const uint32_t count = bits(rd(handle, ctl(243)), 11, 0);
  std::printf("[SYSAPI_DDR]: bist_result:%s bist_err_cnt:%d \n", passed == 1 ? "PASS" : "FAIL",
              static_cast<int>(count));
  if (result != nullptr) {
    *result = passed;
  }
  if (errors != nullptr) {
    *errors = count;
  }
  print_bist_data(handle, ctl(373), ctl(389), ctl(381));
  set_bit(handle, ctl(225), 8, false);
  set_bit(handle, ctl(367), 16, true);
  return 0;
}

int ddr_pi_bist(const ChipHandle& handle, uint32_t a, uint32_t address_space, uint32_t c,
                uint32_t d, uint32_t e, uint32_t f, uint32_t g, const uint32_t pattern[8],
                uint32_t pattern_number, uint32_t l, const uint32_t mask[4], uint32_t* data_result,
                uint32_t* address_result, uint32_t* errors) {
  // PI 92 bit 13 is set before programming and cleared after a completed run. After starting, PI
  // 93 bits 13 and 28 are cleared.
  set_bit(handle, pi(92), 13, true);
  std::printf("[SYSAPI_DDR]: bist_int_status:%x\n", rd(handle, pi(91)));
  wr(handle, pi(468), a);
  field(handle, pi(469), 3, 0, 0);
  field(handle, pi(467), 7, 0, address_space);
  set_bit(handle, pi(467), 8, (c & 1) != 0);
  set_bit(handle, pi(467), 16, (d & 1) != 0);
  field(handle, pi(494), 10, 8, e);
  field(handle, pi(494), 17, 16, f);
  field(handle, pi(494), 25, 24, g);
  for (uint32_t i = 0; i < 8; ++i) {
    wr(handle, pi(495 + i), pattern[i]);
  }
  // pattern_number has eight bits. l goes into bits 27..16 of PI 474, the same register whose bits
  // 11..0 later give the error count.
  field(handle, pi(503), 7, 0, pattern_number);
  field(handle, pi(474), 27, 16, l);
  for (uint32_t i = 0; i < 4; ++i) {
    wr(handle, pi(470 + i), mask[i]);
  }
  set_bit(handle, pi(466), 8, true);
  and_or(handle, pi(93), ~((1u << 13) | (1u << 28)), 0);
  if (!wait_bist(handle, pi(91), 13, "[SYSAPI_DDR]: Polling for bist done....\n")) {
    return -2;
  }
  std::printf("[SYSAPI_DDR]: bist completed\n");
  const uint32_t status = rd(handle, pi(466));
  // PI 466 bit 16 is the data check and bit 17 the address check. Only the data check is judged by
  // ddr_post_init_test.
  const uint32_t data = bits(status, 16, 16);
  const uint32_t address = bits(status, 17, 17);
  std::printf("[SYSAPI_DDR]: BIST result data_check:%d addr_check:%d \n", static_cast<int>(data),
              static_cast<int>(address));
  const uint32_t count = bits(rd(handle, pi(474)), 11, 0);
  std::printf("[SYSAPI_DDR]: BIST result bist_err_cnt:%d \n", static_cast<int>(count));
  if (data_result != nullptr) {
    *data_result = data;
  }
  if (address_result != nullptr) {
    *address_result = address;
  }
  if (errors != nullptr) {
    *errors = count;
  }
  print_bist_data(handle, pi(448), pi(464), pi(456));
  set_bit(handle, pi(466), 8, false);
  set_bit(handle, pi(92), 13, false);
  return 0;
}

// With dfs nonzero it runs a DFS switch bounded by 0xFFFFFFFF reads per wait and ignores the
// outcome. bisten == 1 runs the controller BIST and then the PI BIST; any other value runs the
// data test. It returns -2 only when a BIST times out, and -1 when a check fails.
int ddr_post_init_test(const ChipHandle& handle, uint32_t dfs, uint32_t freq_nu, uint32_t pll_no,
                       uint32_t bisten) {
  std::printf("\n\n\n");
  if (dfs != 0) {
    std::printf("\n ***Request DFS ***   dfs= %d, freq_nu= %d, pllNo= %d, bisten= %d",
                static_cast<int>(dfs), static_cast<int>(freq_nu), static_cast<int>(pll_no),
                static_cast<int>(bisten));
    (void)ddr_dfs_freq_change(handle, freq_nu, pll_no, 0xFFFFFFFF);
  }
  if (bisten == 1) {
    // Bits 27..24 of controller 163 are zeroed before BIST. This is the same field
    // ddr_autolp_cfg_en later fills.
    field(handle, ctl(163), 27, 24, 0);
    std::printf("\n[SYSAPI_DDR]: CTEST DDR ctlr LP Auto Entry Enable val 0x%x \n",
                bits(rd(handle, ctl(163)), 27, 24));
    const uint32_t pattern[8] = {};
    const uint32_t mask[4] = {};
    std::printf("CTL BIST iteration testmode:%d bist_addr_space:%x\n", 0, 29u);
    uint32_t result = 0;
    uint32_t errors = 0;
    // Both runs use address space 29 with an all-zero pattern and mask. The PI run reuses errors,
    // so the controller count is overwritten.
    if (ddr_ctl_bist(handle, 0, 29, 1, 0, pattern, 1, mask, &result, &errors) != 0) {
      return -2;
    }
    const bool ctl_passed = data_check_passed(result, mask);
    std::printf("CTL BIST %s\n", ctl_passed ? "PASS" : "FAIL");
    std::printf("BIST iteration bm:%d pn:%d bist_addr_space:%x\n", 0, 9, 29u);
    uint32_t data = 0;
    uint32_t address = 0;
    if (ddr_pi_bist(handle, 0, 29, 1, 0, 0, 0, 0, pattern, 9, 1, mask, &data, &address, &errors) !=
        0) {
      return -2;
    }
    const bool pi_passed = data_check_passed(data, mask);
    std::printf("PI BIST %s\n", pi_passed ? "PASS" : "FAIL");
    if (!ctl_passed || !pi_passed) {
      std::printf("\n BIST TEST FAILED");
      return -1;
    }
    return 0;
  }
  // Writes 1024 words from a freshly seeded generator, then reads them all back. Any mismatch
  // fails the test; for example, one bad word out of 1024 gives -1.
  DataTestValues values;
  std::array<uint32_t, kDataTestWords> written{};
  for (uint32_t i = 0; i < kDataTestWords; ++i) {
    written[i] = values.next();
    sysapi_buf_write32(handle, kDataTestBase + 4 * i, written[i]);
  }
  uint32_t mismatches = 0;
  for (uint32_t i = 0; i < kDataTestWords; ++i) {
    if (sysapi_buf_read32(handle, kDataTestBase + 4 * i) != written[i]) {
      ++mismatches;
    }
  }
  if (mismatches == 0) {
    std::printf("\nDATA TEST PASSED");
    return 0;
  }
  std::printf("\nDATA TEST FAILED");
  return -1;
}

namespace {

// Reads DDR misc + 0x84 until (value & mask) == want, printing `text` (with the value when it
// holds a conversion) after each read; false after `count` reads without it.
bool wait_misc(const ChipHandle& h, uint32_t mask, uint32_t want, uint32_t count, const char* text,
               uint32_t shown_high, uint32_t shown_low) {
  // A count of 0 fails without reading. The format always receives the selected bits; with 31..0
  // that is the whole value.
  for (uint32_t read = 0; read < count; ++read) {
    const uint32_t value = rd(h, misc(kMiscRequest));
    std::printf(text, bits(value, shown_high, shown_low));
    if ((value & mask) == want) {
      return true;
    }
  }
  return false;
}

// The DDR clock source of a DFS switch to frequency `freq_nu`, or 0 for none.
uint32_t dfs_source(uint32_t freq_nu, uint32_t pll_no) {
  // pll_no 1..3 picks its source directly. A two-digit pll_no from 11 to 33 with units digit 1..3
  // gives the tens digit for freq_nu 1 and the units digit otherwise. For pll_no 23, freq_nu 1
  // gives source 12 and freq_nu 2 gives 17. Any other pll_no, or any freq_nu besides 1 and 2,
  // gives 0.
  uint32_t digit = 0;
  if (pll_no >= 1 && pll_no <= 3) {
    digit = pll_no;
  } else if (pll_no >= 11 && pll_no <= 33 && pll_no % 10 >= 1 && pll_no % 10 <= 3) {
    digit = freq_nu == 1 ? pll_no / 10 : pll_no % 10;
  }
  if (freq_nu != 1 && freq_nu != 2) {
    return 0;
  }
  static constexpr std::array<uint32_t, 4> kSources = {0, 8, 12, 17};
  return digit <= 3 ? kSources[digit] : 0;
}

}  // namespace

// The steps run in a fixed order: enable, request, wait bit 4, wait bit 1 high, switch the clock,
// acknowledge with bit 0, wait bit 1 low, wait bit 3, then drop the request and the
// acknowledgement. Each wait is bounded by count. A time-out returns -2 at once, without those
// closing writes.
int ddr_dfs_freq_change(const ChipHandle& handle, uint32_t freq_nu, uint32_t pll_no,
                        uint32_t count) {
  set_bit(handle, ctl(221), 24, true);
  set_bit(handle, ctl(222), 0, true);
  set_bit(handle, ctl(222), 8, true);
  wr(handle, misc(0x04), freq_nu);
  wr(handle, misc(0x08), 4);
  wr(handle, misc(0x00), 1);
  if (!wait_misc(handle, 1u << 4, 1u << 4, count, "\n misc_rd_data = 0x%x", 31, 0)) {
    return -2;
  }
  std::printf("\nGOT LP_EXT_ACK ");
  wr(handle, misc(0x08), 4);
  std::printf("\n LP EXT DONE :lp_ext_done = 0x%x", bits(rd(handle, misc(kMiscRequest)), 3, 3));
  std::printf("\nWaiting for cntrl_freq_change_req ");
  if (!wait_misc(handle, 1u << 1, 1u << 1, count, "\n Waiting for cntrl_freq_change_req ", 31, 0)) {
    return -2;
  }
  std::printf("\n cntrl_freq_change_req high");
  // A zero source, from an unsupported pll_no or freq_nu, skips the clock switch but still
  // completes the handshake.
  if (const uint32_t source = dfs_source(freq_nu, pll_no); source != 0) {
    (void)car_clk_sel(handle, 0, source);
  }
  std::printf("\n Freq change done  ");
  set_bit(handle, misc(kMiscAck), 0, true);
  std::printf("Waiting for cntrl_freq_change_req go low \n");
  if (!wait_misc(handle, 1u << 1, 0, count, "Waiting for cntrl_freq_change_req \n", 31, 0)) {
    return -2;
  }
  std::printf("cntrl_freq_change_req Gone low \n");
  if (!wait_misc(handle, 1u << 3, 1u << 3, count, "\n LP EXT DONE :lp_ext_done = 0x%x", 3, 3)) {
    return -2;
  }
  std::printf("\nGOT LP_EXT_DONE RESPONSE");
  // Bits 8..7 nonzero mark an invalid response. This is only printed; the function still returns
  // 0.
  std::fputs(bits(rd(handle, misc(kMiscRequest)), 8, 7) != 0 ? "\nLP INVALID  RESPONSE"
                                                             : "\nLP VALID  RESPONSE",
             stdout);
  wr(handle, misc(0x00), 0);
  std::printf("\nPULL DOWN LP EXT REQ");
  set_bit(handle, misc(kMiscAck), 0, false);
  std::printf("\nRemove cntl_freq_change_ack");
  return 0;
}

// ---- Automatic low power ----

namespace {

void print_read(const ChipHandle& h, uint32_t address) {
  std::printf("[SYSAPI_DDR]:: DDRREGRD: addr =%llx  Wdata=%08x \n",
              static_cast<unsigned long long>(address), rd(h, address));
}

}  // namespace

// Controller 170 bit 8 is cleared before the fields are written. a and b keep 12 bits, and c and d
// keep 8. The entry passes 255, 1023, 255 and 255, which all fit; 1023 becomes 0x3FF.
int ddr_autolp_cfg(const ChipHandle& handle, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  set_bit(handle, ctl(170), 8, false);
  field(handle, ctl(164), 27, 16, a);
  field(handle, ctl(165), 11, 0, b);
  field(handle, ctl(165), 23, 16, c);
  field(handle, ctl(165), 31, 24, d);
  std::printf("[SYSAPI_DDR]:: ddr_autolp_cfg\n");
  print_read(handle, ctl(170));
  print_read(handle, ctl(164));
  print_read(handle, ctl(165));
  return 0;
}

// a keeps 4 bits, b keeps 3 and c keeps 4. The entry's 15, 7 and 15 fill each field with ones.
int ddr_autolp_cfg_en(const ChipHandle& handle, uint32_t a, uint32_t b, uint32_t c) {
  field(handle, ctl(164), 3, 0, a);
  field(handle, ctl(164), 10, 8, b);
  field(handle, ctl(163), 27, 24, c);
  std::printf("[SYSAPI_DDR]:: ddr_autolp_cfg_en\n");
  print_read(handle, ctl(163));
  print_read(handle, ctl(164));
  return 0;
}

int ddr_autolp_status(const ChipHandle& handle) {
  std::printf("[SYSAPI_DDR]:: ddr_autolp_status\n");
  // Bits 14..8 and 22..16 of this register are printed as the two low-power states.
  const uint32_t value = rd(handle, ctl(163));
  std::printf("[SYSAPI_DDR]:: DDRREGWR: addr =%x  Wdata=%08x \n", ctl(163), value);
  std::printf("[SYSAPI_DDR]:: lp_state_cs0 = 0x%x \n", bits(value, 14, 8));
  std::printf("[SYSAPI_DDR]:: lp_state_cs1 = 0x%x \n", bits(value, 22, 16));
  return 0;
}

// ---- Dumps ----

int ddr_dump_ctl_regs(const ChipHandle& handle) {
  // Registers 0..797 are dumped, which is 798 lines.
  dump_regs(handle, g_ctl_dumps, "ctl_log", "CTL %d=0x%x\n", kDdrCtlBase, 797);
  return 0;
}

int ddr_dump_pi_regs(const ChipHandle& handle) {
  dump_regs(handle, g_pi_dumps, "pi_log", "PI %d=0x%x\n", kDdrPiBase, 563);
  return 0;
}

int ddr_dump_phy_regs(const ChipHandle& handle) {
  dump_regs(handle, g_phy_dumps, "phy_log", "PHY %d=0x%x\n", kDdrPhyBase, 2712);
  return 0;
}

// The first set of dumps runs with PHY 2561 bits 8, 16 and 17 clear, and the second with only bit
// 16 set. The call ends with bits 8 and 16 set and bit 17 clear. When every file opens, each call
// advances each counter by two, so one call writes a _0_ file and a _1_ file per bank.
int ddr_dump_all_regs(const ChipHandle& handle) {
  const auto dump_three = [&] {
    (void)ddr_dump_ctl_regs(handle);
    (void)ddr_dump_pi_regs(handle);
    (void)ddr_dump_phy_regs(handle);
  };
  and_or(handle, phy(2561), 0xFFFCFEFF, 0);
  dump_three();
  and_or(handle, phy(2561), 0xFFFDFEFF, 0x10000);
  dump_three();
  and_or(handle, phy(2561), 0xFFFDFFFF, 0x10100);
  return 0;
}

// After a reset, the next dumps reuse index 0 and replace the files named for it.
void ddr_reset_dump_counters() {
  g_ctl_dumps.store(0);
  g_pi_dumps.store(0);
  g_phy_dumps.store(0);
}

// ---- Wait bounds ----

DdrWaitBounds ddr_wait_bounds() {
  // Returns a copy taken under the lock. Loops that snapshot it once keep their bounds even if the
  // store changes mid-wait.
  Bounds& store = bounds_store();
  MutexLock lock(store.mu);
  return store.bounds;
}

// Installs new bounds and keeps the old ones in saved_ for the destructor. Nested scopes restore
// correctly when destroyed in reverse order.
ScopedDdrWaitBounds::ScopedDdrWaitBounds(const DdrWaitBounds& bounds) {
  Bounds& store = bounds_store();
  MutexLock lock(store.mu);
  saved_ = store.bounds;
  store.bounds = bounds;
}

ScopedDdrWaitBounds::~ScopedDdrWaitBounds() {
  Bounds& store = bounds_store();
  MutexLock lock(store.mu);
  store.bounds = saved_;
}

// ---- The entry ----

int ddr_config_bin_unified(const ChipHandle& handle, const char* cfg_bin, const char* board,
                           int /*unused3*/, int /*unused4*/, int /*unused5*/, int /*unused6*/,
                           int /*unused7*/, int bisten, int /*unused9*/, int /*unused10*/, int rank,
                           int training, int pll_no, int autolp, int lpddr4x, int lpddrpad4x,
                           int memory_part, int dump_regs) {
  // Step 1: DDR clock and reset.
  (void)ddr_car_init(handle, 0);
  // The two ddr_car_init calls around this message run with 0 and then 1, and their results are
  // ignored.
  std::printf("SELECT DDR CAR INIT \n");
  (void)ddr_car_init(handle, 1);

  // Steps 2-4: the register file, refused whole when malformed, before any DDR register moves.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDdrCfgBufferBytes]);
  // std::nothrow turns an allocation failure into null, which gives 5. The buffer is released
  // before any other DDR step, and the unique_ptr also frees it on the early return.
  if (buffer == nullptr) {
    std::printf("[CTEST]: Cannot Malloc 1mb\n");
    return 5;
  }
  // Both ReadBin failures, a missing file or a malformed one, come back here as 2.
  if (ReadBin(cfg_bin, buffer.get()) != 0) {
    return 2;
  }
  (void)ddr_apply_cfg_bin(handle, buffer.get());
  buffer.reset();

  // Steps 5-6: fixed settings and the timing set.
  (void)ddr_default_training_cfg(handle);
  // Any memory_part other than 0 or 1 writes no timing set.
  if (memory_part == 0) {
    (void)ddr_memory_part0_cfg(handle);
  } else if (memory_part == 1) {
    (void)ddr_memory_part1_cfg(handle);
  }

  // Step 7: the board preset, by its whole name.
  static constexpr std::array<Preset, 7> kPresets = {{
      {"pelmora", "loading pelmora swizzling \n", ddr_swizzle_pelmora, 0, 0},
      {"q10", "loading q10 swizzling \n", ddr_swizzle_q10, 0, 0},
      {"q12", "loading q12 swizzling \n", ddr_swizzle_q12, 0, 0},
      {"quintar", "loading quintar swizzling\n", ddr_swizzle_quintar, 0, 1},
      {"dravik", "loading dravik swizzling \n", ddr_swizzle_dravik, 1, 0},
      {"q14", "loading q14 swizzling \n", ddr_swizzle_dravik, 1, 0},
      {"none", "skipping swap/swizzle config\n", nullptr, 0, 0},
  }};
  // Names must match exactly, and a null board never matches, which gives 6. "none" is a valid
  // choice that writes nothing. "q14" shares the dravik writes and flags.
  const Preset* preset = nullptr;
  for (const Preset& p : kPresets) {
    if (board != nullptr && p.name == board) {
      preset = &p;
    }
  }
  if (preset == nullptr) {
    std::printf(" error in loading board config \n");
    return 6;
  }
  // The message is a string_view, so it is printed with an explicit length instead of relying on a
  // terminator.
  std::printf("%.*s", static_cast<int>(preset->message.size()), preset->message.data());
  if (preset->apply != nullptr) {
    (void)preset->apply(handle);
  }

  // Step 8: boot frequency.
  std::printf("[SYSAPI_DDR]:: PHY ASKING THE SOC TO BOOT FROM BOOT FRQUENCY");
  // PI 440 bit 0 is set here and again at step 13.
  set_bit(handle, pi(440), 0, true);
  set_bit(handle, pi(105), 8, true);

  // Steps 9-12: CA-only initialisation, rank, LPDDR4x options.
  if (training == 1) {
    (void)ddr_ca_only_init_cfg(handle);
  }
  // A rank of 1 selects the single-rank set. Every other value sets controller 325 bits 25..24 to
  // 3, replacing the 1 from the default set.
  if (rank == 1) {
    (void)ddr_single_rank_cfg(handle);
  } else {
    field(handle, ctl(325), 25, 24, 3);
  }
  // Only the value 1 enables each option, so any other value leaves the PHY registers that
  // ddr_lpddr4x_cfg would clear untouched.
  if (lpddr4x == 1) {
    (void)ddr_lpddr4x_cfg(handle, 1);
  }
  if (lpddrpad4x == 1) {
    (void)ddr_lpddr4x_addon_cfg(handle, 1);
  }

  // Step 13: frequencies.
  set_bit(handle, pi(440), 0, true);
  std::printf("\ndfs work freq");
  field(handle, pi(12), 12, 8, 2);
  std::printf("\nctl init freq [1:0]");
  field(handle, ctl(175), 1, 0, 2);
  std::printf("\ndfs freq map");
  wr(handle, pi(13), 5);
  // Controller 88 was written whole by the timing set. This field write comes after it and must
  // stay after it.
  field(handle, ctl(88), 27, 24, 1);

  // Steps 14-15: dumps, then start.
  if (dump_regs != 0) {
    (void)ddr_dump_all_regs(handle);
  }
  // Waits 50 ms, then starts the PI before the controller. Both starts set bit 0 from value 1 with
  // a flag of 1.
  sysapi_sleep_ms(50);
  const uint32_t start = 1;
  (void)ddr_pi_start(handle, 1, &start);
  (void)ddr_ctl_start(handle, 1, &start);
  std::fflush(stdout);

  // Step 16: the DDR clock source and one frequency-change request.
  if (pll_no >= 0 && pll_no <= 3) {
    (void)car_clk_sel(handle, 0, kPllChoices[static_cast<std::size_t>(pll_no)].source);
  } else if (pll_no != kPllClockSelect) {
    // Only 0..3, which sets the clock source from kPllChoices, or 255, which sets no source here,
    // gets past this point. Any other value fails before a request is served.
    std::printf("Error! Invalid PLL option\n");
    return kSysapiParamOutOfRange;
  }
  // One pending request is served before DFI polling. Nothing pending returns 0 and continues.
  if (const int status = serve_freq_change(handle, pll_no); status != 0) {
    return status;
  }

  // Step 17: DFI initialisation, bounded.
  const DdrWaitBounds bounds = ddr_wait_bounds();
  // The counter rises on every clear read, and a bound of n allows n reads. With dfi_polls = 3,
  // the third clear read fails, after two 500 ms sleeps, each followed by serving a request. A
  // bound of 0 or 1 fails on the first clear read.
  uint32_t dfi_reads = 0;
  while ((rd(handle, misc(kMiscDfi)) & (1u << 1)) == 0) {
    if (++dfi_reads >= bounds.dfi_polls) {
      std::printf("[SYSAPI_DDR]: Error : DFI INIT not completed after %u reads\n",
                  bounds.dfi_polls);
      return -2;
    }
    std::printf("[SYSAPI_DDR]: DFI INIT NOT COMPLETED\n");
    sysapi_sleep_ms(500);
    std::printf("[SYSAPI_DDR]: CTEST PI 105 status   val 0x%x \n", rd(handle, misc(kMiscRequest)));
    std::fflush(stdout);
    if (const int status = serve_freq_change(handle, pll_no); status != 0) {
      return status;
    }
  }
  std::printf("[SYSAPI_DDR]: DFI INIT COMPLETED\n");

  // Step 18: initialisation done, bounded.
  uint32_t init_reads = 0;
  // This uses the same read counting as the DFI loop, with 50 ms sleeps, on controller 350 bit 25.
  while ((rd(handle, ctl(350)) & (1u << 25)) == 0) {
    if (++init_reads >= bounds.init_done_polls) {
      std::printf("[SYSAPI_DDR]: Error : ddr_init_done not set after %u reads\n",
                  bounds.init_done_polls);
      return -2;
    }
    sysapi_sleep_ms(50);
  }
  std::printf("[CTEST]: ddr_init_done completed\n");

  // Steps 19-25: training, the test, low power.
  if (training == 1) {
    (void)ddr_training(handle, preset->dual_rank, preset->quintar);
  }
  // The call uses dfs 0, so no DFS switch runs. Only a BIST time-out (-2) stops the entry; a
  // failed check (-1) is printed and the sequence continues.
  if (ddr_post_init_test(handle, 0, 1, static_cast<uint32_t>(pll_no),
                         static_cast<uint32_t>(bisten)) == -2) {
    return -2;
  }
  // Bits 21..16 of controller 161 become 8 after the test, whatever its outcome.
  field(handle, ctl(161), 21, 16, 8);
  if (dump_regs != 0) {
    (void)ddr_dump_all_regs(handle);
  }
  (void)ddr_autolp_status(handle);
  // Only autolp == 1 programs automatic low power. The status prints before and after it show its
  // effect.
  if (autolp == 1) {
    std::printf("\nEnable AUTO LOW POWER ");
    (void)ddr_autolp_cfg(handle, 255, 1023, 255, 255);
    (void)ddr_autolp_cfg_en(handle, 15, 7, 15);
  }
  sysapi_sleep_ms(50);
  (void)ddr_autolp_status(handle);
  // Returns 0 even when training steps timed out or the post-init test reported -1.
  return 0;
}

}  // namespace vlt::zeu::sysapi
