/*
 * Decodes one response's fixed-size statistics block into the caller's zq_infer_stats record by
 * reading each field at its byte offset, and reads the endpoint index from the same block. Nothing
 * is kept between calls.
 */
#include "client_lib/inference/infer_stats.h"

#include <cstddef>
#include <cstring>

namespace vlt::zeu::client_lib::inference {
namespace {

// memcpy reads a value at any offset whatever its alignment, in the machine's byte order.
template <typename T>
T load(std::span<const uint8_t, kStatsBlockSize> block, std::size_t offset) {
  T value;
  std::memcpy(&value, block.data() + offset, sizeof(value));
  return value;
}

}  // namespace

void copy_infer_stats(std::span<const uint8_t, kStatsBlockSize> block, TransferUnit unit,
                      zq_infer_stats* out) {
  out->ep_core_clk = load<uint32_t>(block, 20);
  out->ep_nnp_clk = load<uint32_t>(block, 24);
  out->ep_sbp_clk = load<uint32_t>(block, 28);
  out->ep_dram_clk = load<uint32_t>(block, 32);
  out->hw_total_cycles = load<uint32_t>(block, 36);
  out->hw_fp_computation_cycles = load<uint32_t>(block, 40);
  // A block in microseconds carrying 1500 gives 1.5 milliseconds; a millisecond block is divided
  // by 1.
  const float per_ms = unit == TransferUnit::kMicroseconds ? 1000.0F : 1.0F;
  out->in_xfer_time = load<float>(block, 52) / per_ms;
  out->out_xfer_time = load<float>(block, 56) / per_ms;
  out->queue_submission_time = load<float>(block, 60);
  out->value44 = load<uint32_t>(block, 44);
  out->value48 = load<uint32_t>(block, 48);
  // The service data is the block's tail from offset 104, so the build fails if the record's array
  // and the block size disagree.
  static_assert(sizeof(out->service_data) == kStatsBlockSize - 104);
  std::memcpy(out->service_data, block.data() + 104, sizeof(out->service_data));
  // IEEE division: a zero clock gives an infinite (or, with zero cycles, not-a-number) latency.
  out->latency = static_cast<float>(static_cast<double>(out->hw_total_cycles) /
                                    static_cast<double>(load<int32_t>(block, 28)));
  // Only the low 32 bits of each 64-bit value are kept.
  out->value88 = static_cast<uint32_t>(load<uint64_t>(block, 88));
  out->value96 = static_cast<uint32_t>(load<uint64_t>(block, 96));
}

uint64_t stats_endpoint_index(std::span<const uint8_t, kStatsBlockSize> block) {
  return load<uint64_t>(block, 8);
}

}  // namespace vlt::zeu::client_lib::inference
