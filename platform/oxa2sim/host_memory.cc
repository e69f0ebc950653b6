/*
 * Keeps the registered host buffers in a vector and maps bus ranges to host pointers by linear
 * search.
 */
#include "platform/oxa2sim/host_memory.h"

#include <algorithm>

namespace vlt::zeu::platform::oxa2sim {

void HostMemories::attach(const HostMemory& memory) {
  // Detaching first leaves at most one entry per bus address.
  detach(memory.bus_address);
  memories_.push_back(memory);
}

void HostMemories::detach(uint64_t bus_address) {
  std::erase_if(memories_, [&](const HostMemory& m) { return m.bus_address == bus_address; });
}

uint8_t* HostMemories::find(uint64_t bus, uint64_t n) const {
  for (const HostMemory& m : memories_) {
    // Offsets are subtracted instead of added, so huge values cannot wrap: with base 0x1000 and
    // length 0x100, (0x10F0, 0x10) fits and (0x10F0, 0x11) does not.
    if (bus >= m.bus_address && bus - m.bus_address <= m.length &&
        n <= m.length - (bus - m.bus_address)) {
      return m.data + (bus - m.bus_address);
    }
  }
  return nullptr;
}

}  // namespace vlt::zeu::platform::oxa2sim
