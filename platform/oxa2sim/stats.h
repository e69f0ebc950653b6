// Counters of one simulated chip; a snapshot is taken with Chip::stats().
#pragma once

#include <cstdint>

namespace vlt::zeu::platform::oxa2sim {

struct Stats {
  uint64_t bar_reads = 0;         // BAR read accesses (any width, block forms count once)
  uint64_t bar_writes = 0;
  uint64_t unmapped_bar = 0;      // BAR accesses (or parts) outside the BAR or its translation
  uint64_t unmapped_chip = 0;     // chip accesses (or parts) outside every decoded range
  uint64_t partial_register = 0;  // register accesses that did not cover a whole aligned word
  uint64_t spi_unaligned = 0;     // spi_mem accesses that were not whole aligned words
  uint64_t config_reads = 0;      // configuration-space read calls
  uint64_t config_writes = 0;
  uint64_t dma_transfers = 0;     // doorbells that moved data
  uint64_t dma_errors = 0;
};

}  // namespace vlt::zeu::platform::oxa2sim
