// The firmware's log writer and its message list (fwlog_messages.def).
//
// Processor p (0 mcp0, 1 mcp1, 2..9 nnp0..7, 10/11 vpu0/1, 12 rwcp, 13 sbp) keeps a 64-byte
// context at 0x127FF700 + 64p: @0 u64 L2 write pointer (slot of the next message), @8 u64 DDR
// write pointer, @0x10 u32 L2 count, @0x14 u32 DDR count, @0x18 u32 L2 limit (64), @0x1C u32 DDR
// limit (65536), @0x20 0, @0x28 u32 processor id. Its L2 ring is at 0x127F0000 + 0x1000p, its DDR
// ring at 0x80000000 + 0x400000p; message n lies in slot n mod limit of both. A 64-byte message:
// @0 u8 level, @2 u32 file index, @6 u16 line index, @8 u64 processor id, @0x10 u64 message
// number, @0x18 u64 commit, @0x20..0x38 four u64 arguments.
//
// The contexts are written when the MCP boots, with one first message per processor; before
// that they are zero. Used by the firmware only, under its lock (Firmware::exec); writes chip
// memory through the chip's accessors.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/oxa2sim/faults.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;

enum class LogMessage {
#define OXA2SIM_LOG_MESSAGE(name, tables, file, line, level, text) name,
#include "platform/oxa2sim/fwlog_messages.def"
#undef OXA2SIM_LOG_MESSAGE
};

// The message tables a processor's messages are looked up in.
enum class LogTable { kMcp0, kMcp1, kNnp0, kVpu0, kRwcp, kSbp };
inline constexpr std::array<LogTable, 6> kLogTables = {LogTable::kMcp0, LogTable::kMcp1,
                                                       LogTable::kNnp0, LogTable::kVpu0,
                                                       LogTable::kRwcp, LogTable::kSbp};

struct LogMessageDef {
  uint32_t tables;  // bit per LogTable
  uint32_t file_index;
  uint16_t line_index;
  uint8_t level;
  const char* text;
};
[[nodiscard]] const LogMessageDef& log_message_def(LogMessage m);
[[nodiscard]] LogTable log_table_of(uint32_t proc);
// "mcp0_lines.txt", ...
[[nodiscard]] const char* log_table_file(LogTable t);
// The table file's text: per message of the table, "<file index hex> <line index> <text>" with
// one blank before the text.
[[nodiscard]] std::string log_table_text(LogTable t);

class FwLogWriter {
 public:
  static constexpr uint32_t kProcs = 14;
  static constexpr uint64_t kContexts = 0x127FF700;
  static constexpr uint64_t kContextSize = 64;
  static constexpr uint64_t kL2Rings = 0x127F0000;
  static constexpr uint64_t kL2RingStride = 0x1000;
  static constexpr uint32_t kL2Limit = 64;
  static constexpr uint64_t kDdrRings = 0x80000000;
  static constexpr uint64_t kDdrRingStride = 0x400000;
  static constexpr uint32_t kDdrLimit = 65536;
  static constexpr uint32_t kMessageSize = 64;

  FwLogWriter(Chip& chip, Faults& faults) : chip_(chip), faults_(faults) {}

  // Forgets everything (power loss): no context is written until the next start.
  void reset();
  // The MCP booted an image with this commit: writes the 14 contexts and each processor's first
  // message (the MCP's names the image's version and size).
  void start(uint64_t commit, uint32_t fw_version, uint32_t image_words);
  [[nodiscard]] bool active() const { return active_; }
  // Appends one message to processor `proc`'s rings. Does nothing before start or for a
  // processor beyond 13. "log.commit" armed replaces the commit with its first argument.
  void emit(uint32_t proc, LogMessage message, std::array<uint64_t, 4> args = {});
  [[nodiscard]] uint32_t count(uint32_t proc) const { return proc < kProcs ? counts_[proc] : 0; }

 private:
  void write_context(uint32_t proc);

  Chip& chip_;
  Faults& faults_;
  bool active_ = false;
  uint64_t commit_ = 0;
  std::array<uint32_t, kProcs> counts_{};
};

}  // namespace vlt::zeu::platform::oxa2sim
