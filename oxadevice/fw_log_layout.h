// Where the chip's processors keep their firmware logs, and how processors are named and numbered
// for them: the per-processor log contexts, the on-chip (L2) and DDR log areas, the 64-byte
// message records. Stateless: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vlt::zeu::oxadevice::oxa2device::fwlog {

inline constexpr int kProcessors = 14;
// Processor p's 64-byte context lies at kContextArea + 64p; the first 44 bytes are read.
inline constexpr uint64_t kContextArea = 0x127FF700;
inline constexpr uint64_t kContextSize = 64;
inline constexpr uint64_t kContextAreaSize = kContextSize * kProcessors;  // 896
inline constexpr uint64_t kContextReadSize = 44;
inline constexpr uint64_t kL2LogArea = 0x127F0000;
inline constexpr uint64_t kL2LogAreaSize = 0xE000;
inline constexpr uint64_t kDdrLogArea = 0x80000000;
inline constexpr uint64_t kDdrLogAreaSize = 0x3800000;
inline constexpr uint64_t kMessageSize = 64;

[[nodiscard]] constexpr uint64_t context_address(int proc_id) {
  return kContextArea + kContextSize * static_cast<uint64_t>(proc_id);
}

// One ring as a context describes it: the slot of the next message, the messages written since
// start, the number of slots.
struct RingState {
  uint64_t write_pointer = 0;
  uint32_t count = 0;
  uint32_t limit = 0;
};

// A context's fields as the chip keeps them, little-endian.
struct LogContext {
  RingState l2;
  RingState ddr;
  uint32_t proc_id = 0;

  // Decodes the first kContextReadSize bytes.
  [[nodiscard]] static LogContext decode(const uint8_t* bytes);
};

// The ring's first slot when its state is one the firmware can have written: a limit of at least
// one and the whole ring (the write pointer's slot and limit slots around it) inside the log area
// [area, area + area_size). Empty otherwise.
[[nodiscard]] std::optional<uint64_t> ring_start(const RingState& ring, uint64_t area,
                                                 uint64_t area_size);

// "mcp0", "nnp3", ... for ids 0 to 13; empty for any other id.
[[nodiscard]] std::string proc_name(int proc_id);
// The id of one of the configurable names ("mcp0", "nnp0".."nnp7", "vpu0", "vpu1", "rwcp",
// "sbp"); -1 for any other name, "mcp1" included.
[[nodiscard]] int proc_id_of(const std::string& name);
// The message table's file name, with its leading "/" ("/nnp0_lines.txt" for every NNP); empty
// for an id outside 0 to 13.
[[nodiscard]] std::string table_file(int proc_id);

// The 64-bit word at bytes (unaligned; the chip's byte order is the host's).
[[nodiscard]] uint64_t get64(const uint8_t* bytes);

}  // namespace vlt::zeu::oxadevice::oxa2device::fwlog
