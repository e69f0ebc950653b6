// TSE descriptors and dumps of the chip system API ("[SYSAPI_TSE]"): the transfer engine at
// 0x10030000 with 64 descriptor queues, its ready and done registers, the RWCP hold, and a debug
// dump of its queues, contexts and registers into a text file. Results: 0, -1 or -2 a poll that
// ran out, -3 a parameter out of range (with its line on standard output). No state and no
// locking of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sysapi/packet_bytes.h"
#include "sysapi/sysapi_io.h"

namespace vlt::zeu::sysapi {

inline constexpr uint32_t kTseQueueCount = 64;

// A TSE descriptor, as large as the largest type; fields little-endian and unaligned: 0 type,
// 1 queue, 5 u32 packet id, 9 u64 flag (bit 0), 19 u8 value, 20 u64 source, 28 u64 destination,
// 36 u16 source row length - 1, 38 u32 source pitch, 42 u16 source rows - 1, 44 u16 destination
// row length - 1, 46 u32 destination pitch, 50 u16 destination rows - 1.
struct tse_desc_t : PacketBytes<96> {
  [[nodiscard]] uint8_t type() const { return u8(0); }
};

// Queue, packet id, source, destination, bit 0 of `flag` and the 8-bit `value` of a transfer
// descriptor (types 2..5).
[[nodiscard]] int zq_tse_fill_desc_info(const ChipHandle& handle, tse_desc_t* desc, uint32_t queue,
                                        uint32_t packet_id, uint64_t source, uint64_t destination,
                                        uint32_t flag, uint32_t value);
// The 2-D shape: source row length, pitch and rows, destination row length, pitch and rows. Row
// lengths and counts are 1..65536 and both sides move the same number of bytes.
[[nodiscard]] int zq_tse_gen_t1_desc(const ChipHandle& handle, tse_desc_t* desc,
                                     uint32_t src_row_length, uint32_t src_pitch, uint32_t src_rows,
                                     uint32_t dst_row_length, uint32_t dst_pitch,
                                     uint32_t dst_rows);
// 0 for a descriptor of a known type.
[[nodiscard]] int tse_desc_valid(const ChipHandle& handle, const tse_desc_t* desc);
// Writes the descriptor (its type's size) to queue `queue`'s port in pieces of `width` bytes
// (4, 8 or 16).
[[nodiscard]] int zq_tse_push_desc(const ChipHandle& handle, uint32_t width, const tse_desc_t* desc,
                                   uint32_t queue);
// Polls the ready bit: 0 ready, -1 not within polls + 1 reads. polls -1 polls without limit.
[[nodiscard]] int zq_tse_ready(const ChipHandle& handle, int64_t polls);
// Polls queue `queue`'s done packet id (printing three lines per poll) until it is `packet_id`:
// 0, or -2 after polls + 1 polls. polls -1 polls without limit. `unused` is not looked at.
[[nodiscard]] int zq_tse_wait_for_queue_desc_done(const ChipHandle& handle, uint32_t queue,
                                                  uint32_t packet_id, uint32_t unused,
                                                  int64_t polls);
// Holds or releases the RWCP (bit 1 of its control register).
[[nodiscard]] int rwcp_hold(const ChipHandle& handle);
[[nodiscard]] int rwcp_release(const ChipHandle& handle);
// Writes the six sections of the engine's debug dump to `file` (open for writing), announcing
// each on standard output. A null file gives -3.
[[nodiscard]] int tse_dump_debug_info(const ChipHandle& handle, std::FILE* file);

}  // namespace vlt::zeu::sysapi
