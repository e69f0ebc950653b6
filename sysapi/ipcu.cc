/*
 * Drives the inter-processor control unit through register reads and writes. It sets boot
 * addresses and run-stall bits for processor ids 0..11, and moves words through per-queue FIFO
 * ports one word at a time. The control registers of ids 0..9 and 10..11 lie in two blocks that
 * control_address joins. Bit changes use a read-modify-write that keeps the other bits. A bad id
 * or queue prints a "[SYSAPI_IPCU]" line and returns -3; a size mismatch returns -1.
 */
#include "sysapi/ipcu.h"

#include <cstdio>

namespace vlt::zeu::sysapi {
namespace {

constexpr uint32_t kControlBase = 0x10007020;  // ids 0..9
constexpr uint32_t kVpuControlBase = 0x10007A78;
constexpr uint32_t kNnpBootBase = 0x10007000;
constexpr uint32_t kMcpBootBase = 0x10007A80;
constexpr uint32_t kVpuBootBase = 0x10007A90;
constexpr uint32_t kQueueSizeBase = 0x100070CC;
constexpr uint32_t kQueueOccupancyBase = 0x1000724C;
constexpr uint32_t kQueuePortBase = 0x100072CC;
constexpr uint32_t kBootSet = 1u << 0;
constexpr uint32_t kRunStall = 1u << 1;
constexpr uint32_t kFirstVpu = 10;
constexpr uint32_t kMaxProcessor = 11;
constexpr uint32_t kNnpCount = 8;
constexpr int kInvalid = -3;

// Ids 0..9 map to 0x10007020 + 4 * id, and ids 10 and 11 to 0x10007A78 and 0x10007A7C. Every
// caller rejects ids above 11 before calling this.
uint32_t control_address(uint32_t id) {
  return id >= kFirstVpu ? kVpuControlBase + 4 * (id - kFirstVpu) : kControlBase + 4 * id;
}

void set_bits(const ChipHandle& handle, uint32_t address, uint32_t bits) {
  sysapi_reg_write(handle, address, sysapi_reg_read(handle, address) | bits);
}

void clear_bits(const ChipHandle& handle, uint32_t address, uint32_t bits) {
  sysapi_reg_write(handle, address, sysapi_reg_read(handle, address) & ~bits);
}

// Low and high words of a 64-bit boot address, then the control register's boot bit.
void set_wide_boot_addr(const ChipHandle& handle, uint32_t boot_register, uint64_t address,
                        uint32_t control) {
  // CP 1 writes 0x10007A88 then 0x10007A8C and sets bit 0 of id 1's control register. VPU 1 uses
  // 0x10007A98 and 0x10007A9C with id 11's register.
  sysapi_reg_write(handle, boot_register, static_cast<uint32_t>(address));
  sysapi_reg_write(handle, boot_register + 4, static_cast<uint32_t>(address >> 32));
  set_bits(handle, control, kBootSet);
}

int invalid_processor(uint32_t id) {
  std::printf("[SYSAPI_IPCU] ERROR: Invalid prid: %u\n", id);
  return kInvalid;
}

int invalid_queue(uint32_t queue) {
  std::printf("[SYSAPI_IPCU] ERROR: Invalid qid: %u\n", queue);
  return kInvalid;
}

uint32_t read_occupancy(const ChipHandle& handle, uint32_t queue) {
  const uint32_t occupancy = sysapi_reg_read(handle, kQueueOccupancyBase + 4 * queue);
  std::printf("[SYSAPI] que config : 0%d \n", static_cast<int>(occupancy));
  return occupancy;
}

}  // namespace

int ipcu_set_cp_boot_addr(const ChipHandle& handle, uint64_t address, uint32_t mcp) {
  // Only CPs 0 and 1 are accepted, and their control registers are those of ids 0 and 1.
  if (mcp > 1) {
    std::printf("[SYSAPI_IPCU] ERROR: Invalid CP number : %u\n", mcp);
    return kInvalid;
  }
  set_wide_boot_addr(handle, kMcpBootBase + 8 * mcp, address, control_address(mcp));
  return 0;
}

int ipcu_set_vpu_boot_addr(const ChipHandle& handle, uint64_t address, uint32_t vpu) {
  if (vpu > 1) {
    std::printf("[SYSAPI_IPCU] ERROR: Invalid VPU number : %u\n", vpu);
    return kInvalid;
  }
  set_wide_boot_addr(handle, kVpuBootBase + 8 * vpu, address, control_address(kFirstVpu + vpu));
  return 0;
}

int ipcu_set_boot_addr(const ChipHandle& handle, uint32_t id, uint64_t address) {
  // Ids 0 and 1 are CPs and 10 and 11 are VPUs (VPU index id - 10); anything above 11 is refused.
  // Ids 2..9 are left for the NNPs, which take only the low 32 bits of the address.
  if (id <= 1) {
    return ipcu_set_cp_boot_addr(handle, address, id);
  }
  if (id >= kFirstVpu && id <= kMaxProcessor) {
    return ipcu_set_vpu_boot_addr(handle, address, id - kFirstVpu);
  }
  if (id > kMaxProcessor) {
    return invalid_processor(id);
  }
  // An NNP's boot-address register sits 0x28 below its control register.
  sysapi_reg_write(handle, kNnpBootBase + 4 * (id - 2), static_cast<uint32_t>(address));
  set_bits(handle, control_address(id), kBootSet);
  return 0;
}

int ipcu_runstall_enable(const ChipHandle& handle, uint32_t id) {
  if (id > kMaxProcessor) {
    return invalid_processor(id);
  }
  set_bits(handle, control_address(id), kRunStall);
  return 0;
}

int ipcu_runstall_disable(const ChipHandle& handle, uint32_t id) {
  if (id > kMaxProcessor) {
    return invalid_processor(id);
  }
  clear_bits(handle, control_address(id), kRunStall);
  return 0;
}

int ipcu_nnp_runstall_enable(const ChipHandle& handle, uint32_t nnp) {
  // NNP n is processor id 2 + n, so NNPs 0..7 cover ids 2..9.
  if (nnp >= kNnpCount) {
    std::printf("[SYSAPI_IPCU] ERROR: Invalid NNP number : %u\n", nnp);
    return kInvalid;
  }
  set_bits(handle, control_address(2 + nnp), kRunStall);
  return 0;
}

int ipcu_put_msg(const ChipHandle& handle, uint32_t queue, uint32_t length, const uint32_t* words) {
  if (queue >= kIpcuQueueCount) {
    return invalid_queue(queue);
  }
  // Size and occupancy are read, and the occupancy printed, before any other check. A length of 0
  // always passes the room test and writes nothing, without touching `words`.
  const uint32_t size = sysapi_reg_read(handle, kQueueSizeBase + 4 * queue);
  const uint32_t occupancy = read_occupancy(handle, queue);
  // Unsigned: a queue reporting more words than it holds leaves plenty of "room".
  if (size - occupancy < length) {
    std::printf(
        "[SYSAPI_IPCU] ERROR: bad Put message  size ... qid: %0d, size: %0d, occ: %0d, len: "
        "%0d\n",
        static_cast<int>(queue), static_cast<int>(size), static_cast<int>(occupancy),
        static_cast<int>(length));
    return -1;
  }
  if (words == nullptr && length != 0) {
    return kInvalid;
  }
  const uint32_t port = kQueuePortBase + 4 * queue;
  std::printf("[SYSAPI_IPCU] ipcu push que=%d len=0x%0x\n", static_cast<int>(queue), length);
  // Every word goes to the same port address, which pushes it into the queue, and each write is
  // logged first.
  for (uint32_t i = 0; i < length; ++i) {
    std::printf("[SYSAPI_IPCU] ipcu_put_msg write addr=0x%0x data=0x%0x\n", port, words[i]);
    sysapi_reg_write(handle, port, words[i]);
  }
  return 0;
}

int ipcu_get_msg(const ChipHandle& handle, uint32_t queue, uint32_t length, uint32_t* words) {
  if (queue >= kIpcuQueueCount) {
    return invalid_queue(queue);
  }
  const uint32_t occupancy = read_occupancy(handle, queue);
  // Fewer waiting words than asked for gives -1 before anything is popped, so a message is never
  // read in part.
  if (occupancy < length) {
    std::printf("[SYSAPI_IPCU] ERROR: bad Get message size ... Len[%0d],OCC[%0d] \n",
                static_cast<int>(length), static_cast<int>(occupancy));
    return -1;
  }
  if (words == nullptr && length != 0) {
    return kInvalid;
  }
  std::printf("[SYSAPI_IPCU] ipcu pop que=%d len=0x%0x\n", static_cast<int>(queue), length);
  const uint32_t port = kQueuePortBase + 4 * queue;
  // Each read of the one port pops the next word into words[i].
  for (uint32_t i = 0; i < length; ++i) {
    words[i] = sysapi_reg_read(handle, port);
  }
  return 0;
}

int ipcu_wait_occupancy(const ChipHandle& handle, uint32_t queue, uint32_t expected,
                        uint32_t count) {
  // Polls `count` times with no delay and succeeds only on an exact match; a count of 0 returns -2
  // at once. An out-of-range queue prints its error on every poll.
  for (uint32_t poll = 0; poll < count; ++poll) {
    uint32_t occupancy = 0;
    if (queue < kIpcuQueueCount) {
      occupancy = read_occupancy(handle, queue);
    } else {
      (void)invalid_queue(queue);
    }
    if (occupancy == expected) {
      return 0;
    }
  }
  return -2;
}

}  // namespace vlt::zeu::sysapi
