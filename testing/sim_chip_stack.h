// Test fixture: simulated chips (one unless asked for more) brought up through the whole stack (an Oxa2PcieIO over
// DeviceIoControl, the OxaLink driver in the driver host and the simulated chip), with the MCP
// boot that the device runs at bring-up. Use from one test thread; the test links a logging
// backend (oxa::common_log, or oxa::common_log_testing with a LogFileCapture).
//
//   fakes::SimChipStack stack;              // restarts the driver stack with one chip
//   ASSERT_EQ(stack.init_status(), 0);      // Oxa2PcieIO::init answered 0
//   ASSERT_EQ(stack.boot_mcp(), 0);         // the generated sim-data/fw/hex image, booted
//   stack.handle();                         // the chip handle for the chip system API
//   stack.chip()->faults().arm("...");      // the simulated chip itself
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oxadevice/oxa2_pcie_io.h"
#include "platform/oxa2sim/chip.h"
#include "sysapi/sysapi_io.h"

namespace vlt::zeu::fakes {

// sim-data/ of the build: the data files the generator writes (fw/hex, ddr/, log_info/).
std::string sim_data_dir();
// The generated MCP image, sim_data_dir() + "/fw/hex".
std::string mcp_image_path();
// Hexadecimal 32-bit words separated by white space, in file order. False when the file cannot
// be read or holds anything else.
bool read_hex_words(const std::string& path, std::vector<uint32_t>* words);

// What the MCP boot saw.
struct McpBoot {
  // The MCP's two-word answer from IPCU queue 0: status << 8, firmware version.
  uint32_t answer[2] = {};
  // The boot message taken back from IPCU queue 16 when the MCP did not answer.
  uint32_t taken_back[2] = {};
  [[nodiscard]] uint32_t status_byte() const { return (answer[0] >> 8) & 0xFF; }
};

class SimChipStack {
 public:
  // Load address of the MCP image (DDR), its boot address too.
  static constexpr uint64_t kMcpLoadAddress = 0x83800000;
  // IPCU occupancy reads the boot waits for the MCP's answer.
  static constexpr uint32_t kMcpAnswerPolls = 0x10000;

  // Restarts the driver stack with `chips` simulated chips (the chip options come from the
  // environment as usual), quiets the driver's debug prints, and initialises an Oxa2PcieIO on
  // each chip as the device manager makes it.
  SimChipStack() : SimChipStack(1) {}
  explicit SimChipStack(int chips);
  // Drops the I/O objects and restarts the driver stack, so the next test finds a fresh chip.
  ~SimChipStack();
  SimChipStack(const SimChipStack&) = delete;
  SimChipStack& operator=(const SimChipStack&) = delete;

  [[nodiscard]] size_t chip_count() const { return ios_.size(); }
  // What Oxa2PcieIO::init answered (the first failure when there are several chips).
  [[nodiscard]] int init_status() const { return init_status_; }
  [[nodiscard]] const std::shared_ptr<oxadevice::oxa2device::Oxa2PcieIO>& io(
      size_t index = 0) const {
    return ios_.at(index);
  }
  // The same object as io(), as the chip system API takes it.
  [[nodiscard]] sysapi::ChipHandle handle(size_t index = 0) const { return ios_.at(index); }
  [[nodiscard]] const std::shared_ptr<platform::oxa2sim::Chip>& chip(size_t index = 0) const {
    return chips_.at(index);
  }

  // Boots the MCP with the generated image (or `words`), as the device does: the image at
  // 0x83800000, the message {1, 0} on IPCU queue 16, the MCP powered off, held, given its boot
  // address, powered on and released, then up to 65536 reads for exactly two words on IPCU
  // queue 0. Results: 0 booted; -1 the MCP answered a non-zero status byte; -2 no answer (the
  // boot message is taken back from queue 16); -3 a step was refused; 2 the image file could not
  // be read. `boot` (may be null) receives what was seen. Prints the chip system API's lines.
  // boot_mcp boots chip 0; boot_mcp_on the chip `index` with the generated image.
  [[nodiscard]] int boot_mcp(McpBoot* boot = nullptr);
  [[nodiscard]] int boot_mcp(const std::vector<uint32_t>& words, McpBoot* boot = nullptr);
  [[nodiscard]] int boot_mcp_on(size_t index, McpBoot* boot = nullptr);

 private:
  [[nodiscard]] int boot_chip(size_t index, const std::vector<uint32_t>& words, McpBoot* boot);

  std::vector<std::shared_ptr<oxadevice::oxa2device::Oxa2PcieIO>> ios_;
  std::vector<std::shared_ptr<platform::oxa2sim::Chip>> chips_;
  int init_status_ = -1;
};

}  // namespace vlt::zeu::fakes
