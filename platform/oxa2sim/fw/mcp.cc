/*
 * Implements the MCP: the constructor registers the host power request and the thermal throttle
 * request with the firmware, and start() and stop() switch the firmware's running flag. start()
 * drains the host's message from the IPCU, reads and checks the image at the boot address, and
 * answers a status and a version. Only with status 0 does it clear queues, mark the MCP running,
 * run the firmware's state reset hooks and start the log writer. Every other message, such as a
 * boot check, a heartbeat or a request log, reaches the host only once the log writer is active.
 * The IPCU, thermal block and firmware flags are touched only under the chip mutex, and each log
 * call is made after that lock is released.
 */
#include "platform/oxa2sim/fw/mcp.h"

#include <algorithm>
#include <vector>

#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/fw/firmware.h"
#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/fw/images.h"

namespace vlt::zeu::platform::oxa2sim {

Mcp::Mcp(Chip& chip, ChipBlocks& blocks, Firmware& firmware)
    : chip_(chip), blocks_(blocks), firmware_(firmware), log_(chip, chip.faults()) {
  // Host power state (the driver's request at D0 entry and before D3): served from power-on.
  firmware_.register_request(kPowerCode, {4},
                             [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) {
                               // Only states 1 and 2 are taken. For state 3, the answer's word 4
                               // is 1 and word 5 reports the state held before, which is
                               // unchanged.
                               const uint32_t state = req[4];
                               const bool known = state == 1 || state == 2;
                               {
                                 MutexLock lock(chip_.mutex());
                                 if (known) {
                                   firmware_.set_host_power_state_locked(state);
                                 }
                                 (*rsp)[4] = known ? 0 : 1;
                                 (*rsp)[5] = firmware_.host_power_state_locked();
                                 (*rsp)[6] = kLockWord;
                               }
                               // The log is written outside the chip mutex, and only for an
                               // accepted state.
                               if (known) {
                                 log(LogMessage::kPowerState, {state});
                               }
                             });
  // Thermal throttle: stored; the thermal level follows it.
  firmware_.register_request(kThrottleCode, {4},
                             [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) {
                               // Word 4 enables the throttle when nonzero, and words 5..7 are
                               // passed through as they are.
                               ThrottleSettings t{req[4] != 0, req[5], req[6], req[7]};
                               uint32_t level = 0;
                               uint32_t code = 0;
                               {
                                 MutexLock lock(chip_.mutex());
                                 blocks_.thermal().set_throttle(t);
                                 // Level and code are read under the same lock as the write, so
                                 // they reflect the settings just stored.
                                 level = blocks_.thermal().level();
                                 code = blocks_.thermal().code();
                               }
                               (*rsp)[4] = kHifPositive;
                               log(LogMessage::kThermalLevel, {level, code});
                             });
}

void Mcp::log(LogMessage message, std::array<uint64_t, 4> args, uint32_t proc) {
  log_.emit(proc, message, args);
}

void Mcp::start() {
  Faults& faults = chip_.faults();
  // Consuming the fault returns before the IPCU is touched, so the host's message stays queued and
  // no answer appears.
  if (faults.take("mcp.silent")) {
    return;
  }
  uint64_t boot = 0;
  bool message_ok = false;
  {
    MutexLock lock(chip_.mutex());
    Ipcu& ipcu = blocks_.ipcu();
    // The outgoing queue is emptied first, so the host reads exactly the two words pushed below.
    ipcu.clear(Ipcu::kMcpToHost);
    boot = ipcu.mcp_boot_address();
    std::vector<uint32_t> message;
    uint32_t word = 0;
    // The whole incoming queue is drained. A message of {1, 0, 0} or {1} fails the comparison and
    // gives status 2.
    while (ipcu.pop(Ipcu::kHostToMcp, &word)) {
      message.push_back(word);
    }
    message_ok = message == std::vector<uint32_t>{1, 0};
  }
  // The image header, then as many words as it claims (bounded).
  std::vector<uint32_t> words(kMcpHeaderWords);
  chip_.read(boot, words.data(), kMcpHeaderWords * 4);
  // Word 4 of the header is the image's total word count. Only when the magic matches and that
  // count lies above the header and at most kMcpMaxWords is the rest read; otherwise the check
  // sees just the header.
  if (words[0] == kMcpImageMagic && words[4] > kMcpHeaderWords && words[4] <= kMcpMaxWords) {
    words.resize(words[4]);
    chip_.read(boot + kMcpHeaderWords * 4, words.data() + kMcpHeaderWords,
               (words.size() - kMcpHeaderWords) * 4);
  }
  const McpImageInfo image = check_mcp_image(words.data(), words.size());
  // A bad message (2) takes precedence over a bad image (1), and a bad image counts only when the
  // chip's options ask for image checks.
  uint32_t status = !message_ok ? 2 : (chip_.options().check_images && !image.valid ? 1 : 0);
  // The arming is read before take() consumes it. Its first argument's low byte becomes the
  // status, and without arguments the status is 1.
  if (const auto arming = faults.arming("mcp.status"); arming && faults.take("mcp.status")) {
    status = arming->args.empty() ? 1 : static_cast<uint32_t>(arming->args[0] & 0xFF);
  }
  // With a wrong magic the answer still carries kMcpImageVersion.
  const uint32_t version = image.magic_ok ? image.version : kMcpImageVersion;
  {
    MutexLock lock(chip_.mutex());
    Ipcu& ipcu = blocks_.ipcu();
    (void)ipcu.push(Ipcu::kMcpToHost, status << 8);
    (void)ipcu.push(Ipcu::kMcpToHost, version);
    // On failure the MCP is not marked running, and the queues and runtime state of the previous
    // life are left as they were.
    if (status != 0) {
      return;
    }
    // A new life: requests and answers of the previous one are discarded, so a reinitialisation
    // never reads an old answer.
    blocks_.hif().clear(1, Hif::kQueues - 1);
    firmware_.drop_requests_locked(1, Hif::kQueues - 1);
    blocks_.thermal().set_throttle({});
    firmware_.set_mcp_running_locked(true);
  }
  // The hooks run after the chip mutex is released; the LLM state's reset hook is among them,
  // which forgets the model and its configuration.
  firmware_.run_state_reset_hooks();
  // With a wrong magic the log contexts get commit 0.
  log_.start(image.magic_ok ? image.commit : 0, version, image.words);
}

void Mcp::stop() {
  {
    MutexLock lock(chip_.mutex());
    // An MCP that is not running returns early, so a repeated stop does not run the reset hooks
    // again.
    if (!firmware_.mcp_running_locked()) {
      return;
    }
    firmware_.set_mcp_running_locked(false);
    blocks_.thermal().set_throttle({});
  }
  firmware_.run_state_reset_hooks();
}

void Mcp::check_proc_image(uint64_t address, uint32_t magic, bool* present, bool* valid) {
  // A full kProcImageMaxBytes is read whatever the image's size. An image is present when any byte
  // of its header is nonzero.
  std::vector<uint8_t> bytes(kProcImageMaxBytes);
  chip_.read(address, bytes.data(), bytes.size());
  *present = std::any_of(bytes.begin(), bytes.begin() + kProcImageHeaderBytes,
                         [](uint8_t b) { return b != 0; });
  *valid = proc_image_valid(bytes.data(), bytes.size(), magic);
}

void Mcp::nnp_release(uint32_t nnp) {
  if (!log_.active()) {
    return;  // nothing the host can see
  }
  bool iram_present = false;
  bool iram_valid = false;
  bool dram_present = false;
  bool dram_valid = false;
  check_proc_image(kNnpIram, kNnpIramMagic, &iram_present, &iram_valid);
  check_proc_image(kNnpDram, kNnpDramMagic, &dram_present, &dram_valid);
  // The verdict is no-image only when neither header is present, and ok only when both are valid.
  // A valid IRAM with a blank DRAM gives the bad-image message.
  LogMessage m = LogMessage::kNnpBootBadImage;
  if (!iram_present && !dram_present) {
    m = LogMessage::kNnpBootNoImage;
  } else if (iram_valid && dram_valid) {
    m = LogMessage::kNnpBootOk;
  }
  // NNP n logs on processor n + 2.
  log_.emit(nnp + 2, m, {nnp});
}

void Mcp::rwcp_release() {
  if (!log_.active()) {
    return;
  }
  bool present = false;
  bool iram_valid = false;
  bool dram_valid = false;
  check_proc_image(kRwcpIram, kRwcpIramMagic, &present, &iram_valid);
  // Both images must be valid for the ok message. Any other outcome, including two blank images,
  // logs the bad-image message on processor 12.
  check_proc_image(kRwcpDram, kRwcpDramMagic, &present, &dram_valid);
  log_.emit(12, iram_valid && dram_valid ? LogMessage::kRwcpBootOk : LogMessage::kRwcpBootBadImage);
}

void Mcp::emit_heartbeats(uint32_t proc, uint32_t count) {
  // The loop ends early once the writer turns inactive, so count is an upper bound.
  for (uint32_t i = 0; i < count && log_.active(); ++i) {
    log_.emit(proc, LogMessage::kHeartbeat, {i});
  }
}

void Mcp::power_loss() { log_.reset(); }

}  // namespace vlt::zeu::platform::oxa2sim
