/*
 * Keeps two address-ordered lists of page-run records under one mutex: free runs and booked runs.
 * init lays the managed range out as one free run above the reserved area. allocate and
 * allocate_at search the free list first fit, split a run when a booking starts inside it, and
 * move a record into the used list. free moves the record back or merges it with its address
 * neighbours. Every booking and release rewrites the one shared Stats object, so holders of
 * get_stats see current totals, block counts and fragmentation.
 */
#include "proxy/memory_manager/memory_manager.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

namespace vlt::zeu::proxy::memory_manager {
namespace {

constexpr const char* kNoHostMemory = "failed to allocate host memory for memory manager";

// Built once on first use (function-local static) and shared by every manager constructed without
// a logger.
logger::LoggerPtr default_logger() {
  static const logger::LoggerPtr log = logger::get_logger("MemoryManager", "MemoryManager");
  return log;
}

// True when a + b wraps past 2^64; `sum` then holds the wrapped value and must not be used.
bool add_overflows(uint64_t a, uint64_t b, uint64_t& sum) { return __builtin_add_overflow(a, b, &sum); }

}  // namespace

// A null `log` falls back to the shared default logger, so log_ is never null afterwards.
MemoryManager::MemoryManager(std::string instance_name, logger::LoggerPtr log)
    : instance_name_(std::move(instance_name)), log_(log ? std::move(log) : default_logger()) {}

int MemoryManager::init(const conf_mgmnt::proxy::MemoryManager& config) {
  const uint64_t mem_size = config.mem_size;
  const uint64_t page = config.page_size;
  const uint64_t reserved = config.reserved_occupancy_size;
  // Saturates at 0 only for this debug line; a configuration with reserved >= mem_size also fails
  // the room check below.
  const uint64_t available = mem_size > reserved ? mem_size - reserved : 0;
  log_->debug(instance_name_, ": mem init page_size: ", page, " available DDR size: ", available);

  // Every field and the statistics are reset before any check, so each failure below returns with
  // no free block, page_size_ 0 (every allocation refused) and all-zero statistics.
  MutexLock lock(mu_);
  free_list_.clear();
  used_list_.clear();
  page_size_ = 0;
  allocated_ = 0;
  total_mem_ = 0;
  reserved_occupancy_ = 0;
  llm_region_start_ = 0;
  llm_region_size_ = 0;
  stats_->set(StatsValues{});

  // The record for the first free block is made before the configuration is judged; on success its
  // node is spliced into free_list_, not copied.
  BlockList first;
  try {
    first.emplace_back();
  } catch (const std::bad_alloc&) {
    log_->error(kNoHostMemory);
    log_->error(kNoHostMemory);
    return kMemoryManagerInitFailure;
  }

  // Strictly less is required: llm + reserved == mem_size leaves nothing outside the LLM region.
  // Example with 8-page mem_size and 2 reserved pages: an LLM size of 6 pages is refused, 5 pages
  // passes.
  uint64_t llm_and_reserved = 0;
  if (add_overflows(config.llm_reserved_size, reserved, llm_and_reserved) ||
      llm_and_reserved >= mem_size) {
    log_->error("mem_size is less than llm_reserved_size", "mem_size=", mem_size,
                "llm_reserved_size=", llm_and_reserved);
    return kMemoryManagerInitFailure;
  }
  if (page == 0) {
    log_->error("page_size of memory manager is 0");
    return kMemoryManagerInitFailure;
  }
  // The managed range is [start_addr + reserved, start_addr + mem_size) and the LLM region is
  // [llm_reserved_start_addr, + llm_reserved_size); a wrapped bound would make the placement
  // comparisons compare wrapped values.
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  uint64_t llm_end = 0;
  if (add_overflows(config.start_addr, reserved, range_start) ||
      add_overflows(config.start_addr, mem_size, range_end) ||
      add_overflows(config.llm_reserved_start_addr, config.llm_reserved_size, llm_end)) {
    log_->error("memory manager address range exceeds 64 bits", "start_addr=", config.start_addr,
                "mem_size=", mem_size);
    return kMemoryManagerInitFailure;
  }
  // An empty LLM region is not checked for alignment, so any start address is accepted with size
  // 0.
  const bool llm_aligned = config.llm_reserved_size == 0 ||
                           (config.llm_reserved_start_addr % page == 0 && llm_end % page == 0);
  // With range_start aligned, `available` being a page multiple makes the range end aligned as
  // well.
  if (range_start % page != 0 || available % page != 0 || !llm_aligned) {
    log_->error("memory manager bounds are not aligned with page_size", "page_size=", page,
                "start_addr=", config.start_addr, "reserved_occupancy_size=", reserved,
                "mem_size=", mem_size, "llm_reserved_start_addr=", config.llm_reserved_start_addr,
                "llm_reserved_size=", config.llm_reserved_size);
    return kMemoryManagerInitFailure;
  }

  page_size_ = page;
  llm_region_start_ = config.llm_reserved_start_addr;
  // Both region bounds are aligned here, so this equals llm_reserved_size.
  llm_region_size_ = pages_for(config.llm_reserved_size) * page;
  first.front() = MemoryBlock{range_start, available / page};
  free_list_.splice(free_list_.end(), first);
  // The reserved area lies in neither list yet counts as allocated, so free memory starts at
  // mem_size - reserved and free can never give it back.
  allocated_ = reserved;
  total_mem_ = mem_size;
  reserved_occupancy_ = reserved;
  log_->info("Memory size of ddr: ", mem_size);

  // Block counts and fragmentation are first computed by the first allocation or release.
  StatsValues values;
  values.total_mem = mem_size;
  values.free_mem = available;
  values.allocated_mem = reserved;
  values.reserved_occupancy_size = reserved;
  stats_->set(values);
  return 0;
}

// With no free block every later allocation fails until init runs again; allocated_, the other
// counters and the statistics keep their last values.
int MemoryManager::clear() {
  MutexLock lock(mu_);
  free_list_.clear();
  used_list_.clear();
  return 0;
}

// Two passes under one lock: the first keeps out of the LLM region and fails without logging, the
// second may use any free block and logs and dumps the lists if it fails too. Holding the lock
// across both keeps another thread from taking the space in between.
std::optional<uint64_t> MemoryManager::allocate(uint64_t size) {
  MutexLock lock(mu_);
  if (auto address = allocate_locked(0, size, false, false)) {
    return address;
  }
  return allocate_locked(0, size, true, true);
}

// Never runs the second pass: with address 0, a request that only fits inside the LLM region
// fails.
std::optional<uint64_t> MemoryManager::allocate_at(uint64_t address, uint64_t size) {
  MutexLock lock(mu_);
  return allocate_locked(address, size, false, true);
}

std::optional<uint64_t> MemoryManager::allocate_locked(uint64_t address, uint64_t size,
                                                       bool use_reserved_space,
                                                       bool show_mem_stats) {
  if (page_size_ == 0) {
    log_->error(instance_name_, ": memory manager is not initialised");
    return std::nullopt;
  }
  // Address 0 passes this check and selects the first-fit search below.
  if (address % page_size_ != 0) {
    log_->error("requested memory is not aligned with page_size of memory manager");
    return std::nullopt;
  }
  // Zero pages would book an empty block at an address that a later allocation also receives.
  if (size == 0) {
    log_->error(instance_name_, ": requested memory size is 0");
    return std::nullopt;
  }
  log_->debug("use_reserved_space = ", use_reserved_space, "show mem stats ", show_mem_stats);

  // pages_for rounds up: size 1 gives 1 page, page size + 1 gives 2. `bytes` saturates instead of
  // wrapping and only feeds the failure report.
  const uint64_t pages = pages_for(size);
  const uint64_t bytes = pages <= std::numeric_limits<uint64_t>::max() / page_size_
                             ? pages * page_size_
                             : std::numeric_limits<uint64_t>::max();
  const uint64_t region_start = llm_region_start_;
  // Cannot wrap: init checked llm_reserved_start_addr + llm_reserved_size, and llm_region_size_
  // equals that size.
  const uint64_t region_end = llm_region_start_ + llm_region_size_;

  // Records for a split and for the booking are made before anything changes, so that a host
  // allocation failure leaves both lists as they were.
  BlockList spare;
  try {
    spare.emplace_back();
    spare.emplace_back();
  } catch (const std::bad_alloc&) {
    log_->error(kNoHostMemory);
    return std::nullopt;
  }

  for (auto it = free_list_.begin(); it != free_list_.end(); ++it) {
    const uint64_t block_start = it->start_addr;
    const uint64_t block_end = end_of(*it);
    // The sorted list lets the walk stop at the first block starting above the address, which then
    // lies in a booked page or outside the range. A block holding the address but with too few
    // pages from it to its end also ends the search, since no later block can hold that address.
    if (address != 0) {
      if (block_start > address) {
        break;
      }
      if (block_end <= address) {
        continue;
      }
      if (pages_for(block_end - address) < pages) {
        break;
      }
      if (block_start < address) {
        // The part below `address` stays free; `it` now names the part that starts at `address`.
        it = split_at(it, address, spare);
      }
      return take_pages(it, pages, spare);
    }

    if (it->num_pages < pages) {
      continue;
    }
    // From here the block holds `size` bytes, so block_start + size cannot overflow.
    if (use_reserved_space || block_start + size < region_start || block_start >= region_end) {
      return take_pages(it, pages, spare);
    }
    // The block meets the LLM region: only its part above the region may serve, when that part
    // holds more than the request. The loop then reaches that part next and takes it.
    if (block_end > region_end && block_end - region_end > size) {
      // split_at returns the upper part; stepping back to the lower part lets ++it reach the upper
      // part next. Example: free block [0x8FFFF000, 0x280000000) with region end 0x270000000
      // becomes two records, and the upper one is booked from 0x270000000.
      it = std::prev(split_at(it, region_end, spare));
    }
  }

  // Only the attempt with show_mem_stats logs, so allocate's first pass leaves no error line when
  // the second pass succeeds.
  if (show_mem_stats) {
    if (address != 0) {
      log_->error("failed to allocate requested memory size: ", bytes, " at location: ", address);
    } else {
      log_->error("failed to allocate requested memory size: ", bytes);
    }
    dump_blocks();
    update_stats();
    // free_mem counts the reserved area as used; more free bytes than requested but no block large
    // enough means the free space is split up, as with three separate free pages and a two-page
    // request.
    const uint64_t free_mem = total_mem_ > allocated_ ? total_mem_ - allocated_ : 0;
    if (free_mem > bytes) {
      log_->error("ep memory fragmentation detected, total free_mem: ", free_mem,
                  " requested_size: ", size);
    }
  }
  return std::nullopt;
}

// The record at spare's front is relinked after `it`, so the next spare.front() is the other
// prepared record, the one take_pages then uses. Callers pass an address strictly inside the
// block, so both parts keep at least one page.
MemoryManager::BlockList::iterator MemoryManager::split_at(BlockList::iterator it,
                                                           uint64_t address, BlockList& spare) {
  const uint64_t block_end = end_of(*it);
  MemoryBlock& upper = spare.front();
  upper.start_addr = address;
  upper.num_pages = pages_for(block_end - address);
  auto next = std::next(it);
  free_list_.splice(next, spare, spare.begin());
  it->num_pages -= std::prev(next)->num_pages;
  return std::prev(next);
}

// The booking record is inserted before the first used block starting above `start`, keeping
// used_list_ in address order at a cost linear in the number of bookings.
uint64_t MemoryManager::take_pages(BlockList::iterator it, uint64_t pages, BlockList& spare) {
  const uint64_t start = it->start_addr;
  const uint64_t bytes = pages * page_size_;
  log_->debug(instance_name_, " alloc start address: ", start, " size: ", bytes);

  spare.front() = MemoryBlock{start, pages};
  auto pos = std::find_if(used_list_.begin(), used_list_.end(),
                          [start](const MemoryBlock& b) { return b.start_addr > start; });
  used_list_.splice(pos, spare, spare.begin());

  // The free block gives up its front pages; an emptied record is erased so free_list_ never keeps
  // a zero-page block.
  it->start_addr += bytes;
  it->num_pages -= pages;
  if (it->num_pages == 0) {
    free_list_.erase(it);
  }
  allocated_ += bytes;
  if (allocated_ > total_mem_) {
    log_->error("memory accounting failure, total_allocated_mem: ", allocated_,
                " total_mem: ", total_mem_);
  }
  update_stats();
  return start;
}

// Only an exact block start is accepted: an address inside a booked block, a free address or a
// repeated release returns false and changes nothing except the statistics refresh.
bool MemoryManager::free(uint64_t address) {
  MutexLock lock(mu_);
  auto used = std::find_if(used_list_.begin(), used_list_.end(),
                           [address](const MemoryBlock& b) { return b.start_addr == address; });
  if (used == used_list_.end()) {
    log_->error("invalid address for free: ", address);
    update_stats();
    return false;
  }
  const uint64_t pages = used->num_pages;
  const uint64_t bytes = pages * page_size_;
  const uint64_t end = address + bytes;

  // The released record either moves into the free list or is dropped after a merge: no host
  // allocation happens here.
  if (free_list_.empty()) {
    free_list_.splice(free_list_.end(), used_list_, used);
  } else if (address < free_list_.front().start_addr) {
    MemoryBlock& first = free_list_.front();
    if (end == first.start_addr) {
      first.start_addr = address;
      first.num_pages += pages;
      used_list_.erase(used);
    } else {
      free_list_.splice(free_list_.begin(), used_list_, used);
    }
  } else {
    // P: the last free block starting at or below the address; S: the one after it.
    auto after = std::find_if(free_list_.begin(), free_list_.end(),
                              [address](const MemoryBlock& b) { return b.start_addr > address; });
    // `after` cannot be begin here, because the address is at or above the first free start, so
    // `prev` is valid.
    auto prev = std::prev(after);
    // Merging into P first and then testing S against P's new end joins all three when the
    // released block fills the gap exactly. Example with 2-page blocks: free [0,2) and [4,6),
    // releasing [2,4) leaves the one block [0,6).
    if (end_of(*prev) == address) {
      prev->num_pages += pages;
      used_list_.erase(used);
      if (after != free_list_.end() && after->start_addr == end_of(*prev)) {
        prev->num_pages += after->num_pages;
        free_list_.erase(after);
      }
    } else if (after != free_list_.end() && after->start_addr == end) {
      after->start_addr = address;
      after->num_pages += pages;
      used_list_.erase(used);
    } else {
      free_list_.splice(after, used_list_, used);
    }
  }
  // Only booked bytes are subtracted, so allocated_ never drops below the reserved area.
  allocated_ -= bytes;
  update_stats();
  return true;
}

// Free blocks go to debug and used blocks to trace, each as its start and end address.
void MemoryManager::dump_blocks() {
  for (const MemoryBlock& b : free_list_) {
    log_->debug(b.start_addr, " - ", end_of(b));
  }
  for (const MemoryBlock& b : used_list_) {
    log_->trace(b.start_addr, " - ", end_of(b));
  }
}

// free_mem comes from the counters, not the lists; fragmentation is the share of free memory
// outside the largest free block. Free blocks of 2 and 6 pages give (1 - 6/8) * 100 = 25; with
// nothing free it is 0 instead of a division by zero.
void MemoryManager::update_stats() {
  uint64_t largest_free = 0;
  for (const MemoryBlock& b : free_list_) {
    largest_free = std::max(largest_free, b.num_pages * page_size_);
  }
  StatsValues values;
  values.total_mem = total_mem_;
  values.reserved_occupancy_size = reserved_occupancy_;
  values.free_block_count = free_list_.size();
  values.allocated_block_count = used_list_.size();
  values.allocated_mem = allocated_;
  values.free_mem = total_mem_ > allocated_ ? total_mem_ - allocated_ : 0;
  values.fragmentation =
      values.free_mem == 0
          ? 0.0F
          : (1.0F - static_cast<float>(largest_free) / static_cast<float>(values.free_mem)) *
                100.0F;
  stats_->set(values);
}

// Each copy is taken under the lock, so it shows the list at one moment.
std::vector<MemoryBlock> MemoryManager::free_blocks() const {
  MutexLock lock(mu_);
  return {free_list_.begin(), free_list_.end()};
}

std::vector<MemoryBlock> MemoryManager::used_blocks() const {
  MutexLock lock(mu_);
  return {used_list_.begin(), used_list_.end()};
}

}  // namespace vlt::zeu::proxy::memory_manager
