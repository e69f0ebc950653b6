// Test program for the control channel and the trace: the process's simulated chips (from the
// environment), driven through chip 0's BARs by commands on standard input, one answer line each:
//   boot             boots chip 0's MCP and opens the register window      -> "ready"
//   send <code> <n>  n requests of <code> on queue 6, then one of 0x999     -> answers waiting
//   read <offset>    a 32-bit read at BAR2 <offset>                         -> the value
//   quit
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/registry.h"
#include "platform/oxa2sim/test_chip.h"

namespace sim = vlt::zeu::platform::oxa2sim;

int main() {
  auto chip = sim::Registry::instance().chip(0);
  if (!chip) {
    return 2;
  }
  sim::TestChip t(chip);
  sim::PciFunction& pci = chip->pci();
  for (std::string cmd; std::cin >> cmd;) {
    if (cmd == "boot") {
      t.boot();
      // BAR2 window: 1 MB from offset 0 onto the register space.
      pci.mmio_write32(0, 0x648, 0x10000000);
      pci.mmio_write32(0, 0x64C, 0);
      pci.mmio_write32(0, 0x644, 0);
      pci.mmio_write32(0, 0x640, 1 | (19u << 1));
      std::cout << "ready" << std::endl;
    } else if (cmd == "send") {
      uint32_t code = 0;
      uint32_t n = 0;
      std::cin >> std::hex >> code >> std::dec >> n;
      for (uint32_t i = 0; i <= n; ++i) {
        const auto req = sim::TestChip::request(0xABCD0000 + i, i < n ? code : 0x999);
        for (uint32_t w : req) {
          pci.mmio_write32(2, 0x60, w);
        }
      }
      if (!chip->settle()) {
        return 3;
      }
      std::cout << (pci.mmio_read32(2, 0x111C) & 0x3FFF) / 16 << std::endl;
    } else if (cmd == "read") {
      uint64_t offset = 0;
      std::cin >> std::hex >> offset >> std::dec;
      std::cout << pci.mmio_read32(2, offset) << std::endl;
    } else if (cmd == "quit") {
      break;
    }
  }
  return 0;
}
