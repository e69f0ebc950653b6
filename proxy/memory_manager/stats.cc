/*
 * Each getter takes a whole copy of the values under the lock through snapshot() and returns one
 * field of it, and set() overwrites all values under the same lock.
 */
#include "proxy/memory_manager/stats.h"

namespace vlt::zeu::proxy::memory_manager {

uint64_t Stats::get_total_mem() const { return snapshot().total_mem; }
uint64_t Stats::get_free_mem() const { return snapshot().free_mem; }
uint64_t Stats::get_allocated_mem() const { return snapshot().allocated_mem; }
uint64_t Stats::get_free_block_count() const { return snapshot().free_block_count; }
uint64_t Stats::get_allocated_block_count() const { return snapshot().allocated_block_count; }
uint64_t Stats::get_reserved_occupancy_size() const { return snapshot().reserved_occupancy_size; }
float Stats::get_fragmentation() const { return snapshot().fragmentation; }

StatsValues Stats::snapshot() const {
  // The copy is made while the lock is held, so a concurrent set() is seen whole or not at all.
  MutexLock lock(mu_);
  return values_;
}

void Stats::set(const StatsValues& values) {
  MutexLock lock(mu_);
  values_ = values;
}

}  // namespace vlt::zeu::proxy::memory_manager
