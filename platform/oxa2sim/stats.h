// Counters of one simulated chip; a snapshot is taken with Chip::stats().
#pragma once

#include <cstdint>
#include <map>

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
  uint64_t hif_overflow = 0;      // request words pushed into a full FIFO (dropped)
  uint64_t hif_underflow = 0;     // response words read from an empty FIFO
  uint64_t hif_requests = 0;      // requests the firmware took from a FIFO
  std::map<uint32_t, uint64_t> requests_by_code;
  uint64_t ipcu_overflow = 0;     // message words pushed into a full queue (dropped)
  uint64_t ipcu_underflow = 0;    // message words read from an empty queue
  uint64_t tse_descriptors = 0;   // descriptors completed
  uint64_t tse_bad_type = 0;      // first words of an unknown descriptor type (dropped)
  uint64_t tse_bad_shape = 0;     // copies refused for their shape or size
  uint64_t log_messages = 0;      // firmware log messages written
  // Soft checks of the LLM steps: counted, never failures.
  uint64_t soft_position = 0;     // token steps whose active-token word is not the history length
  uint64_t soft_host_rows = 0;    // steps whose host embedding rows decode to other ids
  uint64_t soft_kv_fill = 0;      // prompts whose key/value scale area was not filled with 0x14

  // Sum of the counters that a well-behaved host never moves.
  [[nodiscard]] uint64_t errors() const {
    return unmapped_bar + unmapped_chip + partial_register + spi_unaligned + dma_errors +
           hif_overflow + hif_underflow + ipcu_overflow + ipcu_underflow + tse_bad_type +
           tse_bad_shape;
  }
};

}  // namespace vlt::zeu::platform::oxa2sim
