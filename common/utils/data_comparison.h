// Byte comparison that reports where two buffers first differ (used to confirm that an image written
// to the device reads back unchanged). No state: any thread may call it.
#pragma once

#include <cstddef>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::utils {

// True when the first `count` bytes of both buffers are equal (count 0 is equal). At the first
// difference logs one warning on the "UtilsDataComparison" logger with the index and the
// little-endian 32-bit words of both buffers from that index, built only from bytes inside the
// compared range (missing upper bytes read as zero), and returns false. A null buffer with a
// non-zero count is reported and compares unequal. The warning counts toward the warning limit.
[[nodiscard]] bool compare_data(const void* actual, const void* expected, std::size_t count);

// The same comparison logging to `log`.
[[nodiscard]] bool compare_data(const void* actual, const void* expected, std::size_t count,
                                logger::LoggerFacade& log);

}  // namespace vlt::zeu::utils
