/*
 * Finds and parses the generated MCP image, and brings up simulated chips whose MCP it can boot.
 * The constructor restarts the driver stack, then for each chip makes and initialises an
 * Oxa2PcieIO and takes the registry's simulated chip at the same index. Every boot entry point
 * ends in boot_chip, which drives the chip system API one step at a time and stops at the first
 * non-zero status.
 */
#include "testing/sim_chip_stack.h"

#include <fstream>
#include <sstream>

#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/registry.h"
#include "sysapi/car.h"
#include "sysapi/ipcu.h"

namespace vlt::zeu::fakes {

std::string sim_data_dir() { return OXA2SIM_DATA_DIR; }

std::string mcp_image_path() { return sim_data_dir() + "/fw/hex"; }

bool read_hex_words(const std::string& path, std::vector<uint32_t>* words) {
  std::ifstream file(path);
  if (!file || words == nullptr) {
    return false;
  }
  words->clear();
  std::string token;
  while (file >> token) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
      // The `used` check rejects a token with trailing junk, such as "12zz". The range check
      // rejects values too wide for 32 bits, since unsigned long may be 64-bit.
      value = std::stoul(token, &used, 16);
    } catch (const std::exception&) {
      return false;
    }
    if (used != token.size() || value > 0xFFFFFFFFul) {
      return false;
    }
    words->push_back(static_cast<uint32_t>(value));
  }
  return true;
}

SimChipStack::SimChipStack(int chips) {
  // An empty sink swallows the driver's debug prints; the destructor clears it again.
  platform::kmdf::set_debug_print_sink([](std::string_view) {});
  platform::devices::restart_driver_stack(chips);
  init_status_ = 0;
  for (int i = 0; i < chips; ++i) {
    ios_.push_back(std::make_shared<oxadevice::oxa2device::Oxa2PcieIO>(
        i, "Oxa2PcieIO_" + std::to_string(i), "", L"", false, true, 1, 0x200000));
    const int status = ios_.back()->init();
    // Keeps the first non-zero status: init results 0, 5, 7 give 5.
    init_status_ = init_status_ != 0 ? init_status_ : status;
    chips_.push_back(platform::oxa2sim::Registry::instance().chip(i));
  }
}

SimChipStack::~SimChipStack() {
  ios_.clear();
  chips_.clear();
  platform::devices::restart_driver_stack();
  platform::kmdf::set_debug_print_sink(nullptr);
}

int SimChipStack::boot_mcp(McpBoot* boot) { return boot_mcp_on(0, boot); }

int SimChipStack::boot_mcp_on(size_t index, McpBoot* boot) {
  std::vector<uint32_t> words;
  if (!read_hex_words(mcp_image_path(), &words)) {
    return 2;
  }
  return boot_chip(index, words, boot);
}

int SimChipStack::boot_mcp(const std::vector<uint32_t>& words, McpBoot* boot) {
  return boot_chip(0, words, boot);
}

int SimChipStack::boot_chip(size_t index, const std::vector<uint32_t>& words, McpBoot* boot) {
  McpBoot seen;
  const sysapi::ChipHandle chip = handle(index);
  sysapi::sysapi_bulk_write(chip, kMcpLoadAddress, words.data(),
                            static_cast<uint32_t>(words.size() * sizeof(uint32_t)));
  const uint32_t message[2] = {1, 0};
  int status = sysapi::ipcu_put_msg(chip, sysapi::kIpcuHostToMcp, 2, message);
  // Each step runs only while every earlier one returned 0.
  status = status != 0 ? status : sysapi::car_proc_power(chip, sysapi::kCarProcMcp0, 0);
  status = status != 0 ? status : sysapi::ipcu_runstall_enable(chip, 0);
  status = status != 0 ? status : sysapi::ipcu_set_boot_addr(chip, 0, kMcpLoadAddress);
  status = status != 0 ? status : sysapi::car_proc_power(chip, sysapi::kCarProcMcp0, 1);
  status = status != 0 ? status : sysapi::ipcu_runstall_disable(chip, 0);
  if (status == 0) {
    // A non-zero wait means two answer words never arrived. The boot message is then read back
    // from the host-to-MCP queue into `taken_back`.
    if (sysapi::ipcu_wait_occupancy(chip, sysapi::kIpcuMcpToHost, 2, kMcpAnswerPolls) != 0) {
      (void)sysapi::ipcu_get_msg(chip, sysapi::kIpcuHostToMcp, 2, seen.taken_back);
      status = -2;
    } else {
      status = sysapi::ipcu_get_msg(chip, sysapi::kIpcuMcpToHost, 2, seen.answer);
      // The answer was read, but its status byte (bits 8 to 15 of word 0) is non-zero.
      if (status == 0 && seen.status_byte() != 0) {
        status = -1;
      }
    }
  }
  // The caller gets what was seen even on failure, such as the taken-back message.
  if (boot != nullptr) {
    *boot = seen;
  }
  return status;
}

}  // namespace vlt::zeu::fakes
