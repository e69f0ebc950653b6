// What the driver host sees of one simulated chip: its PCI function. Resources, configuration
// space (the bus interface's GetBusData/SetBusData), BAR accessors (what a mapped BAR address
// resolves to) and the host memory the chip may reach. Thread-safe: each call takes the chip lock
// for one access and runs the chip's post-access hooks after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/oxa2sim/host_memory.h"
#include "platform/oxa2sim/stats.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;

struct MemoryResource {
  uint64_t bus_address = 0;
  uint32_t length = 0;
};

class PciFunction {
 public:
  static constexpr uint32_t kBar0Length = 0x4000;
  static constexpr uint32_t kBar2Length = 0x100000;
  static constexpr uint32_t kBar4Length = 0x100000;

  explicit PciFunction(Chip& chip) : chip_(chip) {}

  // BAR0, BAR2, BAR4 in this order.
  [[nodiscard]] std::vector<MemoryResource> resources() const;

  // Bytes transferred; short past the 4096 bytes of configuration space.
  uint32_t config_read(uint32_t offset, void* dst, uint32_t n);
  uint32_t config_write(uint32_t offset, const void* src, uint32_t n);

  // `bar` is 0, 2 or 4. BAR2/BAR4 offsets go through the translation entry of the BAR at every
  // access; untranslated or out-of-BAR bytes read as all ones and drop writes.
  uint8_t mmio_read8(int bar, uint64_t offset);
  uint16_t mmio_read16(int bar, uint64_t offset);
  uint32_t mmio_read32(int bar, uint64_t offset);
  uint64_t mmio_read64(int bar, uint64_t offset);
  void mmio_write8(int bar, uint64_t offset, uint8_t value);
  void mmio_write16(int bar, uint64_t offset, uint16_t value);
  void mmio_write32(int bar, uint64_t offset, uint32_t value);
  void mmio_write64(int bar, uint64_t offset, uint64_t value);
  // Block forms: the same as the ascending sequence of single accesses.
  void mmio_read(int bar, uint64_t offset, void* dst, size_t n);
  void mmio_write(int bar, uint64_t offset, const void* src, size_t n);

  // The driver host's DMA common buffer; the DMA engine and the outbound window reach host memory
  // only through such registrations.
  void attach_host_memory(const HostMemory& memory);
  void detach_host_memory(uint64_t bus_address);

  Chip& chip() { return chip_; }
  [[nodiscard]] Stats stats() const;

 private:
  void bar_access(int bar, uint64_t offset, uint8_t* buf, size_t n, bool write);
  void controller_access(uint64_t offset, uint8_t* buf, size_t n, bool write);
  void window_access(int bar, uint64_t offset, uint8_t* buf, size_t n, bool write);

  Chip& chip_;
};

}  // namespace vlt::zeu::platform::oxa2sim
