// Inter-processor messages of the chip system API ("[SYSAPI_IPCU]"): the IPCU block at
// 0x10007000 with the processors' run-stall and boot-address controls and 32 message queues
// between the processors and the host. Results: 0, -1 a message that does not fit or is not
// there, -2 a wait that ran out, -3 a parameter out of range; lines go to standard output. No
// state and no locking of its own; the device runs these sequences from one thread.
#pragma once

#include <cstdint>

#include "sysapi/sysapi_io.h"

namespace vlt::zeu::sysapi {

inline constexpr uint32_t kIpcuQueueCount = 32;
// The MCP boot: the host's message goes on queue 16, the MCP answers on queue 0.
inline constexpr uint32_t kIpcuHostToMcp = 16;
inline constexpr uint32_t kIpcuMcpToHost = 0;

// Boot address of mcp n (0..1) or vpu n (0..1), low word then high word, then bit 0 of the
// processor's control register.
[[nodiscard]] int ipcu_set_cp_boot_addr(const ChipHandle& handle, uint64_t address, uint32_t mcp);
[[nodiscard]] int ipcu_set_vpu_boot_addr(const ChipHandle& handle, uint64_t address, uint32_t vpu);
// Boot address of processor `id` (0, 1 MCPs; 2..9 NNPs, low 32 bits; 10, 11 VPUs).
[[nodiscard]] int ipcu_set_boot_addr(const ChipHandle& handle, uint32_t id, uint64_t address);
// Holds (run-stall set) or releases processor `id` (0..11).
[[nodiscard]] int ipcu_runstall_enable(const ChipHandle& handle, uint32_t id);
[[nodiscard]] int ipcu_runstall_disable(const ChipHandle& handle, uint32_t id);
// Holds nnp n (0..7).
[[nodiscard]] int ipcu_nnp_runstall_enable(const ChipHandle& handle, uint32_t nnp);
// Puts `length` words into queue `queue` when they fit (-1 and nothing written otherwise).
[[nodiscard]] int ipcu_put_msg(const ChipHandle& handle, uint32_t queue, uint32_t length,
                               const uint32_t* words);
// Takes `length` words from queue `queue` into `words` when that many wait (-1 and nothing read
// otherwise).
[[nodiscard]] int ipcu_get_msg(const ChipHandle& handle, uint32_t queue, uint32_t length,
                               uint32_t* words);
// Reads the queue's occupancy up to `count` times, without pause, until it equals `expected`:
// 0, or -2 when it never did (count 0 reads nothing).
[[nodiscard]] int ipcu_wait_occupancy(const ChipHandle& handle, uint32_t queue, uint32_t expected,
                                      uint32_t count);

}  // namespace vlt::zeu::sysapi
