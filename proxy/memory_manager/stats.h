// The memory manager's statistics: one object per manager, updated in place by the manager and
// read by its holders. Thread-safe: the values are kept under a lock of their own, and snapshot()
// gives all seven from one update.
#pragma once

#include <cstdint>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace vlt::zeu::proxy::memory_manager {

struct StatsValues {
  uint64_t total_mem = 0;
  uint64_t free_mem = 0;
  uint64_t allocated_mem = 0;  // includes the reserved occupancy
  uint64_t free_block_count = 0;
  uint64_t allocated_block_count = 0;
  uint64_t reserved_occupancy_size = 0;
  float fragmentation = 0.0F;  // percent

  friend bool operator==(const StatsValues&, const StatsValues&) = default;
};

class IStats {
 public:
  virtual ~IStats() = default;
  [[nodiscard]] virtual uint64_t get_total_mem() const = 0;
  [[nodiscard]] virtual uint64_t get_free_mem() const = 0;
  [[nodiscard]] virtual uint64_t get_allocated_mem() const = 0;
  [[nodiscard]] virtual uint64_t get_free_block_count() const = 0;
  [[nodiscard]] virtual uint64_t get_allocated_block_count() const = 0;
  [[nodiscard]] virtual uint64_t get_reserved_occupancy_size() const = 0;
  [[nodiscard]] virtual float get_fragmentation() const = 0;
};

class Stats final : public IStats {
 public:
  [[nodiscard]] uint64_t get_total_mem() const override EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_free_mem() const override EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_allocated_mem() const override EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_free_block_count() const override EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_allocated_block_count() const override EXCLUDES(mu_);
  [[nodiscard]] uint64_t get_reserved_occupancy_size() const override EXCLUDES(mu_);
  [[nodiscard]] float get_fragmentation() const override EXCLUDES(mu_);

  // All seven values as one consistent set; readers that combine values use this.
  [[nodiscard]] StatsValues snapshot() const EXCLUDES(mu_);
  // Replaces all values at once. Called by the owning manager.
  void set(const StatsValues& values) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  StatsValues values_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::memory_manager
