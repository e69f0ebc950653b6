// The caller's statistics record from the 152-byte statistics block that ends every inference
// response. Pure functions; any thread.
#pragma once

#include <oxa/zq_api.h>

#include <cstdint>
#include <span>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::client_lib::inference {

inline constexpr std::size_t kStatsBlockSize = protocol::infer_stats::kWireSize;

// The unit of the block's two transfer times: the vision inferences' blocks carry microseconds,
// the LLM inferences' milliseconds.
enum class TransferUnit { kMilliseconds, kMicroseconds };

// Fills `out` from the block: every field bit for bit from its offset, except the transfer times,
// which the caller's record always carries in milliseconds (converted from `unit`), and the
// latency as hw_total_cycles (unsigned) over ep_sbp_clk (signed), computed in double precision.
void copy_infer_stats(std::span<const uint8_t, kStatsBlockSize> block, TransferUnit unit,
                      zq_infer_stats* out);

// The block's ep_id (offset 8): the index of the endpoint that ran the inference.
[[nodiscard]] uint64_t stats_endpoint_index(std::span<const uint8_t, kStatsBlockSize> block);

}  // namespace vlt::zeu::client_lib::inference
