// The MCP's firmware model: the boot handshake, stop, NNP and RWCP release checks, the log
// writer, and the requests the boot stage and the MCP serve themselves: 0x211 (host power state,
// queue 0 from power-on) and 0x120 (thermal throttle).
//
// Boot (run-stall released while powered): empties IPCU queue 0, reads the boot address, takes
// the host's message from queue 16 (status 0 when it is exactly {1, 0}, else 2), checks the image
// header at the boot address when images are checked (status 1 when bad), and answers exactly two
// words on queue 0: status << 8 and the image version. With status 0 it empties the host-interface
// FIFOs of queues 1..63, forgets its runtime state, writes the log contexts and serves queues
// 1..63; otherwise it stays halted. "mcp.silent" makes it do nothing (the message stays in queue
// 16); "mcp.status" answers its first argument (default 1) as the status.
//
// Runs on firmware threads under Firmware::exec_mutex().
#pragma once

#include <array>
#include <cstdint>

#include "platform/oxa2sim/fwlog.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;
class ChipBlocks;
class Firmware;

class Mcp {
 public:
  static constexpr uint32_t kPowerCode = 0x211;
  static constexpr uint32_t kThrottleCode = 0x120;
  static constexpr uint32_t kLockWord = 0x00000001;

  Mcp(Chip& chip, ChipBlocks& blocks, Firmware& firmware);

  void start();
  void stop();
  void nnp_release(uint32_t nnp);
  void rwcp_release();
  void emit_heartbeats(uint32_t proc, uint32_t count);
  void power_loss();
  // A message on processor `proc`'s rings (only once the MCP has booted).
  void log(LogMessage message, std::array<uint64_t, 4> args = {}, uint32_t proc = 0);
  FwLogWriter& log_writer() { return log_; }

 private:
  void check_proc_image(uint64_t address, uint32_t magic, bool* present, bool* valid);

  Chip& chip_;
  ChipBlocks& blocks_;
  Firmware& firmware_;
  FwLogWriter log_;
};

}  // namespace vlt::zeu::platform::oxa2sim
