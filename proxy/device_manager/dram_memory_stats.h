// A device's DRAM use as the endpoint DRAM statistics report it: the memory manager's four
// figures, the bytes of the loaded models' sections and the estimated bytes of their buffer sets.
// A value made once and then only read: any thread.
#pragma once

#include <cstdint>

namespace vlt::zeu::proxy::device_manager {

class IDramMemoryStats {
 public:
  virtual ~IDramMemoryStats() = default;
  [[nodiscard]] virtual uint64_t get_total_memory() const = 0;
  [[nodiscard]] virtual uint64_t get_allocated_memory() const = 0;
  [[nodiscard]] virtual uint64_t get_free_memory() const = 0;
  [[nodiscard]] virtual uint64_t get_reserved_occupancy() const = 0;
  // Every section of every model bound to the device, each rounded up to whole 4096-byte pages.
  [[nodiscard]] virtual uint64_t get_model_bin_memory() const = 0;
  // Three buffer sets per model: inputs and outputs in whole pages, plus one scratch area.
  [[nodiscard]] virtual uint64_t get_ios_buffer_memory() const = 0;
};

class DramMemoryStats final : public IDramMemoryStats {
 public:
  DramMemoryStats(uint64_t total, uint64_t allocated, uint64_t free, uint64_t reserved,
                  uint64_t model_bins, uint64_t ios_buffers)
      : total_(total),
        allocated_(allocated),
        free_(free),
        reserved_(reserved),
        model_bins_(model_bins),
        ios_buffers_(ios_buffers) {}

  [[nodiscard]] uint64_t get_total_memory() const override { return total_; }
  [[nodiscard]] uint64_t get_allocated_memory() const override { return allocated_; }
  [[nodiscard]] uint64_t get_free_memory() const override { return free_; }
  [[nodiscard]] uint64_t get_reserved_occupancy() const override { return reserved_; }
  [[nodiscard]] uint64_t get_model_bin_memory() const override { return model_bins_; }
  [[nodiscard]] uint64_t get_ios_buffer_memory() const override { return ios_buffers_; }

 private:
  const uint64_t total_;
  const uint64_t allocated_;
  const uint64_t free_;
  const uint64_t reserved_;
  const uint64_t model_bins_;
  const uint64_t ios_buffers_;
};

}  // namespace vlt::zeu::proxy::device_manager
