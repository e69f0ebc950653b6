/*
 * Decodes a processor's log context, finds the first slot of the ring it describes and checks that
 * ring lies inside its area. It also maps processor ids to names and to message table files
 * through a single name table indexed by id.
 */
#include "oxadevice/fw_log_layout.h"

#include <array>
#include <cstring>

namespace vlt::zeu::oxadevice::oxa2device::fwlog {
namespace {

// The index is the processor id: mcp0 is 0, mcp1 is 1, nnp0 to nnp7 are 2 to 9, vpu0 and vpu1 are
// 10 and 11, rwcp is 12 and sbp is 13.
constexpr std::array<const char*, kProcessors> kNames = {"mcp0", "mcp1", "nnp0", "nnp1", "nnp2",
                                                         "nnp3", "nnp4", "nnp5", "nnp6", "nnp7",
                                                         "vpu0", "vpu1", "rwcp", "sbp"};

// Like get64, memcpy reads unaligned bytes in host order.
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

uint64_t get64(const uint8_t* bytes) {
  uint64_t v = 0;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

LogContext LogContext::decode(const uint8_t* bytes) {
  LogContext c;
  // Only the low 32 bits of the write pointers name a chip address.
  c.l2.write_pointer = get64(bytes + 0x00) & 0xFFFFFFFFu;
  c.ddr.write_pointer = get64(bytes + 0x08) & 0xFFFFFFFFu;
  c.l2.count = get32(bytes + 0x10);
  c.ddr.count = get32(bytes + 0x14);
  c.l2.limit = get32(bytes + 0x18);
  c.ddr.limit = get32(bytes + 0x1C);
  // The proc id at 0x28 takes the last 4 of the 44 bytes read.
  c.proc_id = get32(bytes + 0x28);
  return c;
}

std::optional<uint64_t> ring_start(const RingState& ring, uint64_t area, uint64_t area_size) {
  if (ring.limit == 0) {
    return std::nullopt;
  }
  // Example: limit 4 and count 10 put the write pointer 10 % 4 = 2 slots, 128 bytes, past the
  // ring's first slot; the whole ring spans 256 bytes.
  const uint64_t behind = kMessageSize * (ring.count % ring.limit);
  const uint64_t length = kMessageSize * ring.limit;
  // Rejects a pointer that would put the start below the area, which also keeps the subtraction
  // below from wrapping.
  if (ring.write_pointer < area + behind) {
    return std::nullopt;
  }
  const uint64_t start = ring.write_pointer - behind;
  // Testing length first keeps area + area_size - length from wrapping; the ring must end inside
  // the area.
  if (length > area_size || start > area + area_size - length) {
    return std::nullopt;
  }
  return start;
}

std::string proc_name(int proc_id) {
  if (proc_id < 0 || proc_id >= kProcessors) {
    return {};
  }
  return kNames[static_cast<size_t>(proc_id)];
}

int proc_id_of(const std::string& name) {
  for (int id = 0; id < kProcessors; ++id) {
    // Id 1 is skipped, so "mcp1" gives -1.
    if (id != 1 && name == kNames[static_cast<size_t>(id)]) {
      return id;
    }
  }
  return -1;
}

std::string table_file(int proc_id) {
  if (proc_id < 0 || proc_id >= kProcessors) {
    return {};
  }
  // All NNPs share one table and both VPUs share another; other ids use their own name, so id 12
  // gives "/rwcp_lines.txt".
  if (proc_id >= 2 && proc_id <= 9) {
    return "/nnp0_lines.txt";
  }
  if (proc_id == 10 || proc_id == 11) {
    return "/vpu0_lines.txt";
  }
  return "/" + std::string(kNames[static_cast<size_t>(proc_id)]) + "_lines.txt";
}

}  // namespace vlt::zeu::oxadevice::oxa2device::fwlog
