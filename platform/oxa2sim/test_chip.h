// Test helper: one simulated chip driven at register level the way the service and the driver
// drive it (host-interface requests and responses, the MCP boot handshake). Test-only.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/fw/images.h"

namespace vlt::zeu::platform::oxa2sim {

class TestChip {
 public:
  using Request = std::array<uint32_t, 32>;
  using Response = std::array<uint32_t, 16>;

  explicit TestChip(ChipOptions options = {})
      : chip_(std::make_shared<Chip>(0, std::move(options))) {}
  // A chip made elsewhere (the registry's).
  explicit TestChip(std::shared_ptr<Chip> chip) : chip_(std::move(chip)) {}

  Chip& chip() { return *chip_; }
  Chip* operator->() { return chip_.get(); }

  uint32_t read(uint64_t addr) { return chip_->read32(addr); }
  void write(uint64_t addr, uint32_t v) { chip_->write32(addr, v); }
  void set_bits(uint64_t addr, uint32_t bits) { write(addr, read(addr) | bits); }
  void clear_bits(uint64_t addr, uint32_t bits) { write(addr, read(addr) & ~bits); }

  // A request: word 0 the command id, word 1 the code, then {word index, value} pairs.
  static Request request(uint32_t cmd_id, uint32_t code,
                         std::initializer_list<std::pair<int, uint32_t>> words = {}) {
    Request r{};
    r[0] = cmd_id;
    r[1] = code;
    for (const auto& [i, v] : words) {
      r[static_cast<size_t>(i)] = v;
    }
    return r;
  }
  void push(uint32_t q, const Request& r) {
    for (uint32_t w : r) {
      write(0x10000000 + 16ull * q, w);
    }
  }
  Response pop(uint32_t q) {
    Response r{};
    for (uint32_t& w : r) {
      w = read(0x10000400 + 16ull * q);
    }
    return r;
  }
  // Sends a request on the service's queue 6 and takes its answer (the firmware answers at once
  // while there is no latency).
  Response call(const Request& r) {
    push(6, r);
    return pop(6);
  }
  uint32_t request_occupancy(uint32_t q) { return read(0x10001004 + 4ull * q) & 0x3FFF; }
  uint32_t response_occupancy(uint32_t q) { return read(0x10001104 + 4ull * q) & 0x3FFF; }

  uint32_t ipcu_occupancy(uint32_t q) { return read(0x1000724C + 4ull * q); }
  void ipcu_put(uint32_t q, uint32_t w) { write(0x100072CC + 4ull * q, w); }
  uint32_t ipcu_get(uint32_t q) { return read(0x100072CC + 4ull * q); }

  // The processor power sequence of the clock-and-reset control (MCP: blocks 16, 18, aux bit 13).
  void mcp_power(bool on) {
    constexpr uint32_t kBlocks = (1u << 16) | (1u << 18);
    if (on) {
      clear_bits(0x10006030, 1u << 13);
      clear_bits(0x10006034, 1u << 13);
      set_bits(0x10006014, kBlocks);
      clear_bits(0x1000601C, kBlocks);
    } else {
      set_bits(0x1000601C, kBlocks);
      clear_bits(0x10006014, kBlocks);
      set_bits(0x10006034, 1u << 13);
      set_bits(0x10006030, 1u << 13);
    }
  }

  // Writes `image` at the load address and runs the device's MCP start: message {1, 0} on queue
  // 16, power off, run-stall, boot address, power on, run-stall release. Returns what queue 0
  // holds afterwards (without reading it).
  std::vector<uint32_t> start_mcp(const std::vector<uint32_t>& image, bool send_message = true) {
    chip_->write(kMcpLoadAddress, image.data(), image.size() * 4);
    if (send_message) {
      ipcu_put(16, 1);
      ipcu_put(16, 0);
    }
    mcp_power(false);
    set_bits(0x10007020, 2);
    write(0x10007A80, static_cast<uint32_t>(kMcpLoadAddress));
    write(0x10007A84, 0);
    set_bits(0x10007020, 1);
    mcp_power(true);
    clear_bits(0x10007020, 2);
    return peek_ipcu(0);
  }
  std::vector<uint32_t> start_mcp() {
    return start_mcp(make_mcp_image(kMcpImageVersion, kFirmwareCommit, 64));
  }
  // The words waiting in an IPCU queue, left in place.
  std::vector<uint32_t> peek_ipcu(uint32_t q) {
    MutexLock lock(chip_->mutex());
    Ipcu& ipcu = chip_->blocks().ipcu();
    std::vector<uint32_t> words;
    uint32_t w = 0;
    while (ipcu.pop(q, &w)) {
      words.push_back(w);
    }
    for (uint32_t v : words) {
      (void)ipcu.push(q, v);
    }
    return words;
  }
  // Boots the MCP and takes its answer, as a successful bring-up does.
  void boot() {
    start_mcp();
    ipcu_get(0);
    ipcu_get(0);
  }

 private:
  std::shared_ptr<Chip> chip_;
};

}  // namespace vlt::zeu::platform::oxa2sim
