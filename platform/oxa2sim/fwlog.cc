/*
 * Turns fwlog_messages.def into the message table and writes log messages into each processor's
 * rings in chip memory. start marks the writer active, zeroes the counts, writes all 14 contexts
 * and then one first message per processor. emit writes a 64-byte message into the L2 and DDR ring
 * slots chosen by the processor's count, advances the count and rewrites that processor's context.
 * reset clears the active flag, so emit does nothing until the next start.
 */
#include "platform/oxa2sim/fwlog.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/oxa2sim/chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Each LogTable's bit in a LogMessageDef's tables mask; the .def entries name the masks below.
constexpr uint32_t bit(LogTable t) { return 1u << static_cast<uint32_t>(t); }
constexpr uint32_t kMcp0 = bit(LogTable::kMcp0);
constexpr uint32_t kMcp1 = bit(LogTable::kMcp1);
constexpr uint32_t kNnp0 = bit(LogTable::kNnp0);
constexpr uint32_t kVpu0 = bit(LogTable::kVpu0);
constexpr uint32_t kRwcp = bit(LogTable::kRwcp);
constexpr uint32_t kSbp = bit(LogTable::kSbp);
constexpr uint32_t kAll = kMcp0 | kMcp1 | kNnp0 | kVpu0 | kRwcp | kSbp;
constexpr uint32_t kAllButMcp0 = kAll & ~kMcp0;

// One entry per LogMessage in .def order, so log_message_def can index it by the enum's value.
constexpr LogMessageDef kDefs[] = {
#define OXA2SIM_LOG_MESSAGE(name, tables, file, line, level, text) \
  {tables, file, line, level, text},
#include "platform/oxa2sim/fwlog_messages.def"
#undef OXA2SIM_LOG_MESSAGE
};

void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

const LogMessageDef& log_message_def(LogMessage m) { return kDefs[static_cast<size_t>(m)]; }

// Example: processor 5 lies in 2..9 and maps to kNnp0; 10 and 11 map to kVpu0; anything above 12
// maps to kSbp.
LogTable log_table_of(uint32_t proc) {
  if (proc == 0) {
    return LogTable::kMcp0;
  }
  if (proc == 1) {
    return LogTable::kMcp1;
  }
  if (proc <= 9) {
    return LogTable::kNnp0;
  }
  if (proc <= 11) {
    return LogTable::kVpu0;
  }
  return proc == 12 ? LogTable::kRwcp : LogTable::kSbp;
}

const char* log_table_file(LogTable t) {
  static constexpr const char* kFiles[] = {"mcp0_lines.txt", "mcp1_lines.txt", "nnp0_lines.txt",
                                           "vpu0_lines.txt", "rwcp_lines.txt", "sbp_lines.txt"};
  // Indexed by the enum's value, so this list must keep LogTable's order.
  return kFiles[static_cast<size_t>(t)];
}

std::string log_table_text(LogTable t) {
  std::string text;
  for (const LogMessageDef& d : kDefs) {
    if ((d.tables & bit(t)) != 0) {
      text += fmt::format("{:x} {} {}\n", d.file_index, d.line_index, d.text);
    }
  }
  return text;
}

void FwLogWriter::reset() {
  active_ = false;
  commit_ = 0;
  counts_.fill(0);
}

void FwLogWriter::start(uint64_t commit, uint32_t fw_version, uint32_t image_words) {
  active_ = true;
  commit_ = commit;
  counts_.fill(0);
  for (uint32_t p = 0; p < kProcs; ++p) {
    write_context(p);
  }
  emit(0, LogMessage::kMcpBootOk, {fw_version, image_words});
  for (uint32_t p = 1; p < kProcs; ++p) {
    emit(p, LogMessage::kLogReady);
  }
}

void FwLogWriter::write_context(uint32_t proc) {
  const uint32_t n = counts_[proc];
  uint8_t ctx[kContextSize] = {};
  // With n = 70, the L2 pointer is slot 70 mod 64 = 6 of the ring, the DDR pointer slot 70.
  put64(ctx + 0x00, kL2Rings + kL2RingStride * proc + kMessageSize * (n % kL2Limit));
  put64(ctx + 0x08, kDdrRings + kDdrRingStride * proc + kMessageSize * (n % kDdrLimit));
  put32(ctx + 0x10, n);
  put32(ctx + 0x14, n);
  put32(ctx + 0x18, kL2Limit);
  put32(ctx + 0x1C, kDdrLimit);
  put32(ctx + 0x28, proc);
  MutexLock lock(chip_.mutex());
  chip_.bus().write(kContexts + kContextSize * proc, ctx, sizeof ctx);
}

void FwLogWriter::emit(uint32_t proc, LogMessage message, std::array<uint64_t, 4> args) {
  if (!active_ || proc >= kProcs) {
    return;
  }
  uint64_t commit = commit_;
  // Only this message's commit changes; an armed fault with no arguments gives 0, and commit_
  // stays.
  if (const auto arming = faults_.arming("log.commit"); arming && faults_.take("log.commit")) {
    commit = arming->args.empty() ? 0 : arming->args[0];
  }
  const LogMessageDef& d = log_message_def(message);
  const uint32_t n = counts_[proc];
  uint8_t m[kMessageSize] = {};
  m[0] = d.level;
  put32(m + 0x02, d.file_index);
  std::memcpy(m + 0x06, &d.line_index, 2);
  put64(m + 0x08, proc);
  put64(m + 0x10, n);
  put64(m + 0x18, commit);
  for (size_t i = 0; i < args.size(); ++i) {
    put64(m + 0x20 + 8 * i, args[i]);
  }
  {
    MutexLock lock(chip_.mutex());
    chip_.bus().write(kL2Rings + kL2RingStride * proc + kMessageSize * (n % kL2Limit), m, sizeof m);
    chip_.bus().write(kDdrRings + kDdrRingStride * proc + kMessageSize * (n % kDdrLimit), m,
                      sizeof m);
    ++chip_.counters().log_messages;
  }
  // The count advances only after message n is in slot n, so the rewritten context points at slot
  // n + 1.
  counts_[proc] = n + 1;
  write_context(proc);
}

}  // namespace vlt::zeu::platform::oxa2sim
