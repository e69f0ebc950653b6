/*
 * Builds TSE descriptors, pushes them to the engine's queue ports, polls its ready and done
 * registers, sets or clears the RWCP hold bit, and writes a six-section text dump of the engine's
 * registers. A caller first sets the descriptor's type byte. It then fills the transfer fields
 * with zq_tse_fill_desc_info and the 2-D shape with zq_tse_gen_t1_desc, pushes the descriptor with
 * zq_tse_push_desc, and waits on the queue's done packet id. That id is at kDonePacketBase + 4 ×
 * queue, the same word the ROB status section of the dump reports. A parameter error returns
 * kInvalid after one or more lines on standard output, and only the Dump helper holds state, for
 * one call.
 */
#include "sysapi/tse.h"

#include <array>

#include "common/utils/tse_descriptor.h"

namespace vlt::zeu::sysapi {
namespace {

// Returned by every parameter check in this file; it is the -3 the header describes.
constexpr int kInvalid = -3;
// Each queue's push port is 16 bytes above the previous one, so queue 3 writes to 0x10030030.
constexpr uint32_t kQueuePortBase = 0x10030000;
constexpr uint32_t kReady = 0x10030640;
// Done packet ids, one word per queue at +4 × queue. Both the wait loop and the ROB status section
// read them, and kDoneTypeBase holds the matching types laid out the same way.
constexpr uint32_t kDonePacketBase = 0x10030FEC;
constexpr uint32_t kDoneTypeBase = 0x100310EC;
// rwcp_hold and rwcp_release change only the kRwcpHold bit of this word; their read-modify-write
// keeps every other bit.
constexpr uint32_t kRwcpControl = 0x10032788;
constexpr uint32_t kRwcpHold = 1u << 1;
// Row lengths and counts are stored less one in 16-bit fields.
constexpr uint32_t kMaxExtent = 0x10000;
// Printed in every column of a unit whose enable bit is 0, and in place of a head map for head
// types that carry none.
constexpr char kNa[] = "NA";

// Types 2 through 5 inclusive; zq_tse_fill_desc_info refuses a descriptor with any other type
// byte.
bool transfer_type(uint32_t type) { return type >= 2 && type <= 5; }

// Accepts queues 0..63 and prints its own error line otherwise. A caller that also prints a
// function-specific line therefore gives two lines for one bad queue.
bool queue_valid(uint32_t queue) {
  if (queue < kTseQueueCount) {
    return true;
  }
  std::printf("[SYSAPI_TSE]:[TSE_QUEUE_VALID]: ERROR invalid params \n");
  return false;
}

uint32_t rd(const ChipHandle& handle, uint32_t address) { return sysapi_reg_read(handle, address); }

// Bit i of a value that may be a 64-bit queue mask, returned as 0 or 1.
uint32_t bit(uint64_t value, uint32_t i) { return static_cast<uint32_t>((value >> i) & 1); }

// Returns bits high..low inclusive, shifted down to bit 0: bits(0x6005, 14, 13) is 3 and
// bits(0x6005, 12, 0) is 5. The result is 32 bits wide.
uint32_t bits(uint64_t value, uint32_t high, uint32_t low) {
  return static_cast<uint32_t>((value >> low) & ((uint64_t{1} << (high - low + 1)) - 1));
}

// The dump's six sections. Rows of units whose enable bit is 0 read none of their registers.
class Dump {
 public:
  // Keeps a reference to the handle and uses the caller's file without opening or closing it, so
  // the Dump must not outlive the handle.
  Dump(const ChipHandle& handle, std::FILE* file) : handle_(handle), f_(file) {}

  // All four engines share one burst word, and each engine's active flag is bit i of one register,
  // while its ids come from per-engine words at +4 × i. Enabled rows print the engine number in
  // decimal and disabled rows print it in hex. The stack test compares this text byte for byte
  // with a stored file.
  void prefetch() {
    const uint32_t engines = rd(handle_, 0x10031748);
    const uint32_t queues = rd(handle_, 0x100317A4);
    const uint32_t burst = rd(handle_, 0x10032734);
    std::fprintf(f_, "\nPREFETCH_ENGINE_CONFIG_AND_STATUS\n");
    std::fprintf(f_, "%-15s, %-15s, %-15s, %-15s, %-15s, %-15s\n", "ENGINE", "ENABLE", "MAX_BURST",
                 "ACT_STATUS", "ACT_PKT_ID", "DONE_PKT_ID");
    for (uint32_t i = 0; i < 4; ++i) {
      if (bit(engines, i) == 0) {
        std::fprintf(f_, "0x%08x, 0x%08x, %-15s, %-15s, %-15s, %-15s\n", i, 0u, kNa, kNa, kNa, kNa);
        continue;
      }
      const uint32_t active = bit(rd(handle_, 0x100321E4), i);
      const uint32_t active_id = rd(handle_, 0x10032760 + 4 * i);
      const uint32_t done_id = rd(handle_, 0x10032774 + 4 * i);
      std::fprintf(f_, "%-15d, 0x%-13x, 0x%-13x, 0x%-13x, 0x%-13x, 0x%-13x\n", i, 1u, burst, active,
                   active_id, done_id);
    }
    std::fprintf(
        f_, "\nPREFETCH_QUEUE_CONFIG - ROW = 16B | PTCL = 4B | LO_THR = PTCLS | HI_THR = PTCLS\n");
    std::fprintf(f_, "%-10s, %-10s, %-10s, %-10s, %-10s, %-10s\n", "QUEUE", "ENABLE", "ROW_OFF",
                 "ROW_COUNT", "LO_THR", "HI_THR");
    // Prefetch queue fields keep all 32 bits, because ConfigField's high_bit defaults to 31.
    config_rows(queues, 4, {{{0x1003174C}, {0x1003175C}, {0x1003176C}, {0x1003177C}}});
    std::fprintf(f_, "\nPREFETCH_QUEUE_STATUS - ROW = 16B | PTCL = 4B | OCC_CNT = PTCLS\n");
    std::fprintf(f_, "%-10s, %-10s, %-10s, %-10s, %-10s\n", "QUEUE", "OCC_CNT", "POP_CNT", "AFUL",
                 "AMTY");
    for (uint32_t i = 0; i < 4; ++i) {
      if (bit(queues, i) == 0) {
        std::fprintf(f_, "0x%08x, %-10s, %-10s, %-10s, %-10s\n", i, kNa, kNa, kNa, kNa);
        continue;
      }
      const uint32_t occupancy = rd(handle_, 0x1003178C + 4 * i);
      const uint32_t pops = rd(handle_, 0x100323F4 + 4 * i);
      const uint32_t full = bit(rd(handle_, 0x100317A0), i);
      const uint32_t empty = bit(rd(handle_, 0x1003179C), i);
      std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", i, occupancy, pops, full, empty);
    }
  }

  // Descriptor queues use the 64-bit mask from desc_mask. The status loop also records which
  // enabled queues hold entries, and only those queues get their head registers read in the third
  // table.
  void desc_queues() {
    const uint64_t enabled = desc_mask();
    std::fprintf(
        f_, "\nDESC_QUEUE_CONFIG - ROW = 96B | PTCL = 32B | LO_THR = PTCLS | HI_THR = PTCLS\n");
    std::fprintf(f_, "%-10s, %-10s, %-10s, %-10s, %-10s, %-10s\n", "QUEUE", "ENABLE", "ROW_OFFSET",
                 "ROW_COUNT", "LO_THR", "HI_THR");
    // The high bits 7, 8, 12 and 12 mask each word to bits high..0, so a row offset word of 0x1FF
    // prints as 0x000000ff.
    config_rows(enabled, kTseQueueCount,
                {{{0x10030644, 7}, {0x10030744, 8}, {0x10030844, 12}, {0x10030944, 12}}});
    std::fprintf(f_, "\nDESC_QUEUE_STATUS - ROW = 96B | PTCL = 32B | OCC_COUNT = PTCLS\n");
    std::fprintf(f_, "%-10s, %-10s, %-10s, %-10s, %-10s, %-10s, %-10s, %-10s, %-10s\n", "QUEUE",
                 "ENABLE", "OCC_COUNT", "POP_COUNT", "DONE_COUNT", "AFUL", "AMTY", "POP_PKT_ID",
                 "POP_TYPE");
    uint64_t occupied = 0;
    for (uint32_t i = 0; i < kTseQueueCount; ++i) {
      if (bit(enabled, i) == 0) {
        std::fprintf(f_, "0x%08x, 0x%08x, %-10s, %-10s, %-10s, %-10s, %-10s, %-10s, %-10s\n", i, 0u,
                     kNa, kNa, kNa, kNa, kNa, kNa, kNa);
        continue;
      }
      // Full and empty flags for queues 0..31 are in one word, and those for queues 32..63 are in
      // the word 4 bytes above, at bit i % 32. For example, queue 40 reads bit 8 of 0x10030D50 and
      // of 0x10030D48.
      const uint32_t high_half = i < 32 ? 0 : 4;
      // Occupancy keeps bits 12:0 of the queue's word.
      const uint32_t occupancy = bits(rd(handle_, 0x10030A44 + 4 * i), 12, 0);
      const uint32_t pops = rd(handle_, 0x100321F4 + 4 * i);
      const uint32_t dones = rd(handle_, 0x100322F4 + 4 * i);
      const uint32_t full = bit(rd(handle_, 0x10030D4C + high_half), i % 32);
      const uint32_t empty = bit(rd(handle_, 0x10030D44 + high_half), i % 32);
      const uint32_t pop_id = rd(handle_, 0x100317A8 + 4 * i);
      const uint32_t pop_type = rd(handle_, 0x100318A8 + 4 * i);
      std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x\n",
                   i, 1u, occupancy, pops, dones, full, empty, pop_id, pop_type);
      // A nonzero count marks the queue for the head table below.
      if (occupancy != 0) {
        occupied |= uint64_t{1} << i;
      }
    }
    std::fprintf(f_, "\nDESC_QUEUE_HEAD\n");
    std::fprintf(f_, "%-10s, %-10s, %-10s, %-10s, %-18s\n", "queue", "hvld", "htype", "hdscid",
                 "hmap");
    for (uint32_t i = 0; i < kTseQueueCount; ++i) {
      // A disabled or empty queue prints NA without touching the select register.
      if (bit(occupied & enabled, i) == 0) {
        std::fprintf(f_, "0x%08x, %-10s, %-10s, %-10s, %-18s\n", i, kNa, kNa, kNa, kNa);
        continue;
      }
      // The head registers show the field that the select register's bits 14:13 name.
      std::array<uint32_t, 4> head{};
      // Each select value is written by a read-modify-write of bits 14:13 only, and then the head
      // word is read. After the loop the select is left at 3.
      for (uint32_t select = 0; select < 4; ++select) {
        const uint32_t value = rd(handle_, 0x100316AC);
        sysapi_reg_write(handle_, 0x100316AC, (value & ~(0x3u << 13)) | (select << 13));
        head[select] = rd(handle_, 0x100325AC + 4 * i);
      }
      const uint32_t type = head[0];
      // Only head types 8 and 10 carry a map, built from head[2] as the low 32 bits and head[3] as
      // the high 32 bits.
      if (type == 8 || type == 10) {
        const unsigned long long map = head[2] | (static_cast<unsigned long long>(head[3]) << 32);
        std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%016llx\n", i, 1u, type, head[1], map);
      } else {
        std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, %-18s\n", i, 1u, type, head[1], kNa);
      }
    }
  }

  // ROB queues use the same enable mask as the descriptor queues.
  void rob_queues() {
    const uint64_t enabled = desc_mask();
    std::fprintf(f_, "\nROB_QUEUE_CONFIG - ROW = 16B | PTCLS = 16B\n");
    std::fprintf(f_, "%-10s, %-10s, %-10s, %-10s, %-10s\n", "QUEUE", "ROW_OFF", "ROW_COUNT",
                 "PUSH_THR", "POP_THR");
    for (uint32_t i = 0; i < kTseQueueCount; ++i) {
      if (bit(enabled, i) == 0) {
        std::fprintf(f_, "0x%08x, %-10s, %-10s, %-10s, %-10s\n", i, kNa, kNa, kNa, kNa);
        continue;
      }
      const uint32_t offset = rd(handle_, 0x10030B44 + 4 * i);
      const uint32_t count = rd(handle_, 0x10030C44 + 4 * i);
      // The same threshold word is read for every queue: the push threshold is bits 7:0 and the
      // pop threshold is bits 15:8.
      const uint32_t thresholds = rd(handle_, 0x10031744);
      std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", i, offset, count,
                   bits(thresholds, 7, 0), bits(thresholds, 15, 8));
    }
    std::fprintf(f_, "\nROB_QUEUE_STATUS - ROW = 16B | PTCLS = 16B\n");
    std::fprintf(f_, "%-15s, %-15s, %-15s, %-15s, %-15s, %-15s\n", "QUEUE", "OCC_COUNT", "PKT_ID",
                 "PKT_TYPE", "POP_PKT_ID", "POP_PKT_TYPE");
    for (uint32_t i = 0; i < kTseQueueCount; ++i) {
      if (bit(enabled, i) == 0) {
        std::fprintf(f_, "0x%08x, %-15s, %-15s, %-15s, %-15s, %-15s\n", i, kNa, kNa, kNa, kNa, kNa);
        continue;
      }
      // Two queues share an occupancy word: even queues the low half, odd ones the high half.
      const uint32_t pair = rd(handle_, 0x100316BC + 4 * (i / 2));
      // Queue 32 reads word 16 and takes its low half, so 0x00070005 gives 5; queue 33 would take
      // the high half and get 7.
      const uint32_t occupancy = (i % 2 == 0) ? bits(pair, 15, 0) : bits(pair, 31, 16);
      // These are the same done id and type words that zq_tse_wait_for_queue_desc_done polls.
      const uint32_t id = rd(handle_, kDonePacketBase + 4 * i);
      const uint32_t type = rd(handle_, kDoneTypeBase + 4 * i);
      const uint32_t pop_id = rd(handle_, 0x100319B0 + 4 * i);
      const uint32_t pop_type = rd(handle_, 0x10031AB0 + 4 * i);
      std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", i, occupancy, id, type,
                   pop_id, pop_type);
    }
  }

  // Processor queues: 32 of them, a 32-bit enable mask, and configuration words kept whole.
  void proc_queues() {
    const uint32_t enabled = rd(handle_, 0x100311FC);
    std::fprintf(f_,
                 "\nPROC_QUEUE_CONFIG - ROW = 40B | PTCL = 4B | LO_THR = PTCLS | HI_THR = PTCLS\n");
    std::fprintf(f_, "%-10s, %-10s, %-10s, %-10s, %-10s, %-10s\n", "QUEUE", "ENABLE", "ROW_OFF",
                 "ROW_CNT", "LOW_THR", "HI_THR");
    config_rows(enabled, 32, {{{0x10030D64}, {0x10030DE4}, {0x10030E64}, {0x10030EE4}}});
    // A single pending-status word is read once, and queue i's flag is its bit i. It is printed
    // beside the queue's own pending word.
    const uint32_t pending_status = rd(handle_, 0x10032438);
    std::fprintf(f_, "\nPROC_QUEUE_STATUS - ROW = 40B | PTCL = 4B | OCC_CNT = PTCLS\n");
    std::fprintf(f_, "%-10s, %-10s, %-20s, %-20s, %-10s, %-10s, %-10s\n", "QUEUE", "ENABLE",
                 "CMD_PENDING_STATUS", "CMD_PENDING", "OCC_CNT", "AFUL", "AMTY");
    for (uint32_t i = 0; i < 32; ++i) {
      if (bit(enabled, i) == 0) {
        std::fprintf(f_, "0x%08x, 0x%08x, %-20s, %-20s, %-10s, %-10s, %-10s\n", i, 0u, kNa, kNa,
                     kNa, kNa, kNa);
        continue;
      }
      const uint32_t pending = rd(handle_, 0x10031200 + 4 * i);
      const uint32_t occupancy = rd(handle_, 0x10030F64 + 4 * i);
      const uint32_t full = bit(rd(handle_, 0x100311F8), i);
      const uint32_t empty = bit(rd(handle_, 0x100311F4), i);
      std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", i, 1u,
                   bit(pending_status, i), pending, occupancy, full, empty);
    }
  }

  // Covers contexts 0..7. Burst keeps bits 3:0 of its word, and the context-active, source-active
  // and target-active flags are bit i of three words read once before both loops.
  void contexts() {
    const uint32_t enabled = rd(handle_, 0x100319A8);
    const uint32_t burst = bits(rd(handle_, 0x10032858), 3, 0);
    const uint32_t active = rd(handle_, 0x10032404);
    const uint32_t source_active = rd(handle_, 0x10032870);
    const uint32_t target_active = rd(handle_, 0x10032874);
    std::fprintf(f_, "\nCTX_CONFIG_AND_STATUS\n");
    std::fprintf(f_,
                 "%-10s, %-10s, %-10s, %-10s, %-10s, %-10s, %-15s, %-10s, %-15s, %-10s, %15s, "
                 "%-10s, %-15s\n",
                 "CTX", "ENABLE", "MAX_BURST", "CTX_ACT", "CTX_ACT_ID", "SRC_ACT", "SRC_ACT_PKT_ID",
                 "DST_ACT", "DST_ACT_PKT_ID", "SRC_DONE", "SRC_DONE_PKT_ID", "DST_DONE",
                 "DST_DONE_PKT_ID");
    for (uint32_t i = 0; i < 8; ++i) {
      if (bit(enabled, i) == 0) {
        std::fprintf(f_,
                     "0x%-8x, 0x%-8x, %-10s, %-10s, %-10s, %-10s, %-15s, %-10s, %-15s, %-10s, "
                     "%-15s, %-10s, %-15s\n",
                     i, 0u, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa);
        continue;
      }
      const uint32_t active_id = rd(handle_, 0x100327FC + 4 * i);
      const uint32_t source_id = rd(handle_, 0x10032878 + 4 * i);
      const uint32_t target_id = rd(handle_, 0x10032898 + 4 * i);
      const uint32_t source_done = bit(rd(handle_, 0x10032D28), i);
      const uint32_t source_done_id = rd(handle_, 0x10032CE8 + 4 * i);
      const uint32_t target_done = bit(rd(handle_, 0x10032D2C), i);
      const uint32_t target_done_id = rd(handle_, 0x10032D08 + 4 * i);
      std::fprintf(f_,
                   "0x%-8x, 0x%-8x, 0x%-8x, 0x%-8x, 0x%-8x, 0x%-8x, 0x%-13x, 0x%-8x, 0x%-13x, "
                   "0x%-8x, 0x%-13x, 0x%-8x, 0x%-13x\n",
                   i, 1u, burst, bit(active, i), active_id, bit(source_active, i), source_id,
                   bit(target_active, i), target_id, source_done, source_done_id, target_done,
                   target_done_id);
    }
    std::fprintf(f_, "\nCTX_COUNTS\n");
    std::fprintf(f_,
                 "%-10s, %-10s, %-10s, %-10s, %-15s, %-15s, %-15s, %-15s, %-15s, %-15s, %-20s, "
                 "%-20s, %-20s, %-20s, %-20s, %-20s, %-20s, %-20s, %-20s, %-20s, %-20s, %-20s\n",
                 "CTX", "XPOS_CNT", "FREE_CNT", "WR_CNT", "DBG_RD_COUNT", "DBG_WR_CNT",
                 "DBG_RC_CNT", "DBG_WC_CNT", "DBG_RCD_CNT", "DBG_WCD_CNT", "SRC_CNT_CNT[0]",
                 "SRC_CNT_CNT[1]", "SRC_CNT_CNT[2]", "SRC_CNT_CNT[3]", "SRC_CNT_CNT_X[0]",
                 "SRC_CNT_CNT_X[1]", "SRC_CNT_CNT_X[2]", "SRC_CNT_CNT_X[3]", "DST_CNT_CNT[0]",
                 "DST_CNT_CNT[1]", "DST_CNT_CNT[2]", "DST_CNT_CNT[3]");
    for (uint32_t i = 0; i < 8; ++i) {
      std::array<uint64_t, 8> w{};
      const bool on = bit(enabled, i) != 0;
      if (on) {
        // Writes context i into bits 18:16 and sets bit 15, keeping the other bits, before the 16
        // counter words are read. The select is left at the last enabled context.
        const uint32_t select = rd(handle_, 0x1003283C);
        sysapi_reg_write(handle_, 0x1003283C, (select & ~(0x7u << 16)) | (i << 16) | (1u << 15));
        for (uint32_t k = 0; k < 16; ++k) {
          // Word k fills half of w[k / 2]: even k gives the low 32 bits and odd k the high ones.
          // So k = 14 holding 0x6005 makes w[7] = 0x6005, which prints as XPOS 3 and FREE 5.
          w[k / 2] |= static_cast<uint64_t>(rd(handle_, 0x100328B8 + 4 * k)) << (32 * (k % 2));
        }
      }
      // Counters of an enabled but idle context are still read above, yet its row prints NA when
      // none of its three active flags is set.
      if (!on || (bit(active, i) | bit(source_active, i) | bit(target_active, i)) == 0) {
        std::fprintf(f_,
                     "0x%-8x, 0x%-8s, 0x%-8s, 0x%-8s, 0x%-13s, 0x%-13s, 0x%-13s, 0x%-13s, "
                     "0x%-13s, 0x%-13s, 0x%-18s, 0x%-18s, 0x%-18s, 0x%-18s, 0x%-18s, 0x%-18s, "
                     "0x%-18s, 0x%-18s, 0x%-18s, 0x%-18s, 0x%-18s, 0x%-18s\n",
                     i, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa, kNa,
                     kNa, kNa, kNa, kNa, kNa, kNa);
        continue;
      }
      // w[0] through w[3] each hold three 17-bit counts at bits 16:0, 33:17 and 50:34. w[4]
      // through w[6] hold 24-bit pairs, and w[6] also holds a 13-bit write count at bits 60:48.
      std::fprintf(f_,
                   "0x%-8x, 0x%-8x, 0x%-8x, 0x%-8x, 0x%-13x, 0x%-13x, 0x%-13x, 0x%-13x, 0x%-13x, "
                   "0x%-13x, 0x%-18x, 0x%-18x, 0x%-18x, 0x%-18x, 0x%-18x, 0x%-18x, 0x%-18x, "
                   "0x%-18x, 0x%-18x, 0x%-18x, 0x%-18x, 0x%-18x\n",
                   i, bits(w[7], 14, 13), bits(w[7], 12, 0), bits(w[6], 60, 48), bits(w[6], 47, 24),
                   bits(w[6], 23, 0), bits(w[5], 47, 24), bits(w[5], 23, 0), bits(w[4], 47, 24),
                   bits(w[4], 23, 0), bits(w[0], 16, 0), bits(w[0], 33, 17), bits(w[0], 50, 34),
                   bits(w[1], 16, 0), bits(w[1], 33, 17), bits(w[1], 50, 34), bits(w[2], 16, 0),
                   bits(w[2], 33, 17), bits(w[2], 50, 34), bits(w[3], 16, 0), bits(w[3], 33, 17),
                   bits(w[3], 50, 34));
    }
  }

  // A single row with no enable gate: all four words are read and printed whatever their values.
  void registers() {
    std::fprintf(f_, "\nREG_DESC_CONFIG_AND_STATUS\n");
    std::fprintf(f_, "%-10s, %-20s, %-20s, %-20s\n", "ENABLE", "REG_ACT_STATUS", "REG_ACT_PKT_ID",
                 "REG_DONE_PKT_ID");
    const uint32_t enable = rd(handle_, 0x100321E8);
    const uint32_t active = rd(handle_, 0x100321F0);
    const uint32_t active_id = rd(handle_, 0x10032770);
    const uint32_t done_id = rd(handle_, 0x10032784);
    std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x\n", enable, active, active_id, done_id);
  }

 private:
  // A queue's configuration register: its first address (queue 0) and the highest bit it keeps.
  struct ConfigField {
    // Address of queue 0's word; queue i's word is 4 × i above it.
    uint32_t base;
    // Highest bit kept; the default of 31 keeps the whole word.
    uint32_t high_bit = 31;
  };

  // The rows of a queue configuration table: for each of `count` queues its number and enable
  // bit, then its row offset, row count, low and high threshold (NA while disabled).
  void config_rows(uint64_t enabled, uint32_t count, const std::array<ConfigField, 4>& fields) {
    // count is at most 64, the width of the enable mask.
    for (uint32_t i = 0; i < count; ++i) {
      if (bit(enabled, i) == 0) {
        std::fprintf(f_, "0x%08x, 0x%08x, %-10s, %-10s, %-10s, %-10s\n", i, 0u, kNa, kNa, kNa, kNa);
        continue;
      }
      std::array<uint32_t, 4> v{};
      for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = bits(rd(handle_, fields[k].base + 4 * i), fields[k].high_bit, 0);
      }
      std::fprintf(f_, "0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", i, 1u, v[0], v[1], v[2],
                   v[3]);
    }
  }

  // Queues 0..31 come from the low word and 32..63 from the high word, so the stack test writes 1
  // to 0x10030D60 to enable queue 32 alone.
  uint64_t desc_mask() {
    const uint64_t low = rd(handle_, 0x10030D5C);
    return low | (static_cast<uint64_t>(rd(handle_, 0x10030D60)) << 32);
  }

  // A reference, so the handle must outlive this object.
  const ChipHandle& handle_;
  std::FILE* f_;
};

}  // namespace

// Nothing is written to the descriptor unless every check passes. A bad or null descriptor prints
// TSE_DESC_DMA_VALID, a bad queue prints queue_valid's line, and either failure then prints
// FILL_DESC_INFO. A value above 0xFF prints only the last line.
int zq_tse_fill_desc_info(const ChipHandle&, tse_desc_t* desc, uint32_t queue, uint32_t packet_id,
                          uint64_t source, uint64_t destination, uint32_t flag, uint32_t value) {
  bool ok = desc != nullptr && transfer_type(desc->type());
  if (!ok) {
    std::printf("[SYSAPI_TSE]:[TSE_DESC_DMA_VALID]: ERROR invalid params \n");
  }
  // queue_valid stays on the left of && so that it runs, and prints, even when ok is already
  // false.
  ok = queue_valid(queue) && ok;
  if (!ok || value > 0xFF) {
    std::printf("[SYSAPI_TSE]:[FILL_DESC_INFO]: ERROR invalid params \n");
    return kInvalid;
  }
  desc->set_u64(28, destination);
  // value is at most 0xFF here, so the cast keeps it whole.
  desc->set_u8(19, static_cast<uint8_t>(value));
  // Only bit 0 of the u64 at offset 9 is replaced, with bit 0 of flag; the other 63 bits keep
  // whatever the caller set.
  desc->set_u64(9, (desc->u64(9) & ~uint64_t{1}) | (flag & 1));
  desc->set_u32(5, packet_id);
  desc->set_u8(1, static_cast<uint8_t>(queue));
  desc->set_u64(20, source);
  return 0;
}

// Each extent must be 1..65536 because it is stored less one in a 16-bit field: 65536 becomes
// 0xFFFF and 64 becomes 63. The byte totals are compared in 64 bits so that 65536 × 65536 does not
// wrap to 0. Pitches are taken as given, and a one-row copy of 0x3000 bytes passes 0x3000 and 1 on
// both sides.
int zq_tse_gen_t1_desc(const ChipHandle&, tse_desc_t* desc, uint32_t src_row_length,
                       uint32_t src_pitch, uint32_t src_rows, uint32_t dst_row_length,
                       uint32_t dst_pitch, uint32_t dst_rows) {
  const auto extent_ok = [](uint32_t n) { return n != 0 && n <= kMaxExtent; };
  if (desc == nullptr || !extent_ok(src_row_length) || !extent_ok(src_rows) ||
      !extent_ok(dst_row_length) || !extent_ok(dst_rows) ||
      uint64_t{src_row_length} * src_rows != uint64_t{dst_row_length} * dst_rows) {
    std::printf("[SYSAPI_TSE]:[GEN_T1_DESC]: ERROR invalid params \n");
    return kInvalid;
  }
  desc->set_u32(46, dst_pitch);
  desc->set_u16(36, static_cast<uint16_t>(src_row_length - 1));
  desc->set_u16(42, static_cast<uint16_t>(src_rows - 1));
  desc->set_u16(44, static_cast<uint16_t>(dst_row_length - 1));
  desc->set_u16(50, static_cast<uint16_t>(dst_rows - 1));
  desc->set_u32(38, src_pitch);
  return 0;
}

int tse_desc_valid(const ChipHandle&, const tse_desc_t* desc) {
  // A type for which utils::tse_descriptor_size gives 0 counts as unknown.
  if (desc == nullptr || utils::tse_descriptor_size(desc->type()) == 0) {
    std::printf("[SYSAPI_TSE]:[TSE_DESC_VALID]: ERROR invalid params \n");
    return kInvalid;
  }
  return 0;
}

// All three checks are evaluated even after one fails, so a bad descriptor and a bad queue each
// print their own line before PUSH_DESC.
int zq_tse_push_desc(const ChipHandle& handle, uint32_t width, const tse_desc_t* desc,
                     uint32_t queue) {
  bool ok = width == 4 || width == 8 || width == 16;
  ok = tse_desc_valid(handle, desc) == 0 && ok;
  ok = queue_valid(queue) && ok;
  if (!ok) {
    std::printf("[SYSAPI_TSE]:[PUSH_DESC]: ERROR invalid params \n");
    return kInvalid;
  }
  const std::size_t size = utils::tse_descriptor_size(desc->type());
  // Every piece goes to this same port address; the address does not advance with the offset.
  const uint32_t port = kQueuePortBase + 16 * queue;
  // The descriptor goes out in pieces of width bytes, so a size of 32 would take 2 writes of 16 or
  // 8 writes of 4.
  for (std::size_t at = 0; at < size; at += width) {
    // Zero-filled; only the first width / 4 words are set, and only width bytes are written.
    std::array<uint32_t, 4> piece{};
    for (std::size_t k = 0; k < width / 4; ++k) {
      piece[k] = desc->word(at / 4 + k);
    }
    sysapi_bulk_write(handle, port, piece.data(), width);
  }
  return 0;
}

// Counts below -1 are refused. -1 and larger counts go unchanged to sysapi_reg_poll with kReady,
// and its result is returned as is.
int zq_tse_ready(const ChipHandle& handle, int64_t polls) {
  if (polls < -1) {
    std::printf("[SYSAPI_TSE]:[TSE_READY]: ERROR invalid params \n");
    return kInvalid;
  }
  return sysapi_reg_poll(handle, kReady, 1, 1, polls);
}

int zq_tse_wait_for_queue_desc_done(const ChipHandle& handle, uint32_t queue, uint32_t packet_id,
                                    uint32_t /*unused*/, int64_t polls) {
  bool ok = queue_valid(queue);
  if (polls < -1) {
    std::printf("[SYSAPI_TSE]:[TSE_MAX_POLL_VALID]: ERROR invalid params \n");
    ok = false;
  }
  if (!ok) {
    std::printf("[SYSAPI_TSE]:[WAIT_FOR_QUEUE_DESC_DONE]: ERROR invalid params \n");
    return kInvalid;
  }
  const uint32_t id_address = kDonePacketBase + 4 * queue;
  const uint32_t type_address = kDoneTypeBase + 4 * queue;
  // made runs from 0 through polls, so polls 20 gives 21 reads before -2 and polls 0 still reads
  // once. With -1 the loop stops only on a match.
  for (int64_t made = 0; polls == -1 || made <= polls; ++made) {
    const uint32_t id = sysapi_reg_read(handle, id_address);
    std::printf("PKTID : rdAddr : 0x%x, rdData : 0x%x \n", id_address, id);
    const uint32_t type = sysapi_reg_read(handle, type_address);
    std::printf("rdAddr : 0x%x, rdData : 0x%x \n", type_address, type);
    // Only the low 8 bits of the type are printed, and the type plays no part in the match.
    std::printf("descId :0x%x,descType :0x%x, descIdout :0x%x \n", id, type & 0xFF, packet_id);
    if (id == packet_id) {
      return 0;
    }
  }
  return -2;
}

int rwcp_hold(const ChipHandle& handle) {
  // Sets bit 1 and keeps the rest; there is no check and the result is always 0.
  sysapi_reg_write(handle, kRwcpControl, sysapi_reg_read(handle, kRwcpControl) | kRwcpHold);
  return 0;
}

int rwcp_release(const ChipHandle& handle) {
  // Clears bit 1 and keeps the rest; the result is always 0.
  sysapi_reg_write(handle, kRwcpControl, sysapi_reg_read(handle, kRwcpControl) & ~kRwcpHold);
  return 0;
}

int tse_dump_debug_info(const ChipHandle& handle, std::FILE* file) {
  if (file == nullptr) {
    std::printf("[SYSAPI_TSE]:[TSE_DUMP_DEBUG_INFO]: ERROR invalid params \n");
    return kInvalid;
  }
  // Each section writes its own header to the file, and this function announces each section on
  // standard output first. The file is neither flushed nor closed here.
  Dump dump(handle, file);
  std::printf("DUMPING PREFETCH INFO\n");
  dump.prefetch();
  std::printf("DUMPING DESC QUEUE DEBUG INFO\n");
  dump.desc_queues();
  std::printf("DUMPING ROB QUEUE DEBUG INFO\n");
  dump.rob_queues();
  std::printf("DUMPING PROC QUEUE DEBUG INFO\n");
  dump.proc_queues();
  std::printf("DUMPING CTX DEBUG INFO\n");
  dump.contexts();
  std::printf("DUMPING REG DEBUG INFO\n");
  dump.registers();
  return 0;
}

}  // namespace vlt::zeu::sysapi
