// Host memory that the chip may reach: the driver's DMA common buffer, registered by the driver
// host. Not locked: used under the chip lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlt::zeu::platform::oxa2sim {

struct HostMemory {
  uint64_t bus_address = 0;  // what the chip's DMA engine and outbound translation use
  uint8_t* data = nullptr;   // the host's view; owned by the registrant
  uint64_t length = 0;
};

class HostMemories {
 public:
  // Replaces a registration with the same bus address.
  void attach(const HostMemory& memory);
  void detach(uint64_t bus_address);
  // Host pointer for [bus, bus + n) when the whole range lies in one registration, else null.
  [[nodiscard]] uint8_t* find(uint64_t bus, uint64_t n) const;

 private:
  std::vector<HostMemory> memories_;
};

}  // namespace vlt::zeu::platform::oxa2sim
