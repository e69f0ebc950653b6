// The DRAM statistics of a session's endpoints, read through the client library: what end-to-end
// tests compare before a load and after its unload to see the device pages given back.
#pragma once

#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

namespace vlt::zeu::integration {

using DramStatistics = std::array<uint64_t, 6>;

// Every endpoint's record, in id order. The request runs on the device manager's task, so every
// flow queued there before it has ended when it is answered.
inline std::vector<DramStatistics> dram_statistics(zq_session* session) {
  zq_endpoint_dram_stats* stats = nullptr;
  int count = 0;
  EXPECT_EQ(zq_endpoint_get_dram_statistics(session, nullptr, &stats, &count), ZQ_SUCCESS);
  std::vector<DramStatistics> values;
  for (int i = 0; i < count; ++i) {
    DramStatistics one{};
    std::copy(std::begin(stats[i].values), std::end(stats[i].values), one.begin());
    values.push_back(one);
  }
  if (stats != nullptr) {
    EXPECT_EQ(zq_endpoint_free_dram_statistics(stats), ZQ_SUCCESS);
  }
  return values;
}

}  // namespace vlt::zeu::integration
