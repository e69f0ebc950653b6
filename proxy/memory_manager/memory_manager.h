// First-fit page allocator over one device's DDR address range. It only books address ranges and
// never touches device memory. Thread-safe: every operation runs under the manager's mutex.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "proxy/memory_manager/i_memory_manager.h"

namespace vlt::zeu::proxy::memory_manager {

// One range of whole pages: [start_addr, start_addr + num_pages * page size).
struct MemoryBlock {
  uint64_t start_addr = 0;
  uint64_t num_pages = 0;

  friend bool operator==(const MemoryBlock&, const MemoryBlock&) = default;
};

class MemoryManager final : public IMemoryManager {
 public:
  // `instance_name` is "MemoryManager_" + device id for a device's manager. Lines go to `log`,
  // by default the logger "MemoryManager".
  explicit MemoryManager(std::string instance_name, logger::LoggerPtr log = nullptr);
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  [[nodiscard]] std::string get_instance_name() const override { return instance_name_; }
  int start() override { return 0; }
  // Besides refusing a configuration without room (llm_reserved_size + reserved_occupancy_size
  // >= mem_size), refuses page size 0, a managed range [start_addr + reserved, start_addr +
  // mem_size) whose bounds are not page-aligned and a non-empty LLM region whose bounds are not:
  // the placement rules are only exact on page bounds. After a failure the manager holds no free
  // memory and its statistics are zero.
  [[nodiscard]] int init(const conf_mgmnt::proxy::MemoryManager& config) override EXCLUDES(mu_);
  int run() override { return 0; }
  int clear() override EXCLUDES(mu_);
  [[nodiscard]] std::optional<uint64_t> allocate(uint64_t size) override EXCLUDES(mu_);
  [[nodiscard]] std::optional<uint64_t> allocate_at(uint64_t address, uint64_t size) override
      EXCLUDES(mu_);
  bool free(uint64_t address) override EXCLUDES(mu_);
  [[nodiscard]] std::shared_ptr<Stats> get_stats() override { return stats_; }

  // Copies of the two lists in address order, for inspection.
  [[nodiscard]] std::vector<MemoryBlock> free_blocks() const EXCLUDES(mu_);
  [[nodiscard]] std::vector<MemoryBlock> used_blocks() const EXCLUDES(mu_);

 private:
  using BlockList = std::list<MemoryBlock>;

  // The one routine behind allocate and allocate_at (address 0: anywhere).
  std::optional<uint64_t> allocate_locked(uint64_t address, uint64_t size, bool use_reserved_space,
                                          bool show_mem_stats) REQUIRES(mu_);
  // Books `pages` pages from the start of free block `it`, using the record in `spare`.
  uint64_t take_pages(BlockList::iterator it, uint64_t pages, BlockList& spare) REQUIRES(mu_);
  // Splits the free block `it` at `address` (inside it): the part below stays at `it`, the rest
  // becomes the record from `spare`, linked right after it; returns the upper part.
  BlockList::iterator split_at(BlockList::iterator it, uint64_t address, BlockList& spare)
      REQUIRES(mu_);
  void dump_blocks() REQUIRES(mu_);
  void update_stats() REQUIRES(mu_);
  [[nodiscard]] uint64_t end_of(const MemoryBlock& block) const REQUIRES(mu_) {
    return block.start_addr + block.num_pages * page_size_;
  }
  [[nodiscard]] uint64_t pages_for(uint64_t bytes) const REQUIRES(mu_) {
    return bytes / page_size_ + (bytes % page_size_ != 0 ? 1 : 0);
  }

  const std::string instance_name_;
  const logger::LoggerPtr log_;
  const std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();

  mutable Mutex mu_;
  BlockList free_list_ GUARDED_BY(mu_);
  BlockList used_list_ GUARDED_BY(mu_);
  uint64_t page_size_ GUARDED_BY(mu_) = 0;  // 0 until a successful init
  uint64_t allocated_ GUARDED_BY(mu_) = 0;
  uint64_t llm_region_start_ GUARDED_BY(mu_) = 0;
  uint64_t llm_region_size_ GUARDED_BY(mu_) = 0;
  uint64_t total_mem_ GUARDED_BY(mu_) = 0;
  uint64_t reserved_occupancy_ GUARDED_BY(mu_) = 0;
};

}  // namespace vlt::zeu::proxy::memory_manager
