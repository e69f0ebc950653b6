/*
 * Compares two byte ranges with std::mismatch and, at the first difference, logs one warning with
 * the index and the little-endian word at that index from each buffer. The overload without a
 * logger routes to a shared one.
 */
#include "common/utils/data_comparison.h"

#include <algorithm>
#include <cstdint>
#include <ios>

namespace vlt::zeu::utils {
namespace {

logger::LoggerFacade& comparison_logger() {
  // Created on the first call and kept for the life of the program.
  static const logger::LoggerPtr log = logger::get_logger("UtilsDataComparison");
  return *log;
}

// The little-endian word starting at byte `i`, using only bytes below `count`: the caller's
// buffers may end right after the compared range.
uint32_t word_at(const uint8_t* bytes, std::size_t i, std::size_t count) {
  uint32_t word = 0;
  // Clamping to count keeps reads inside the range: i 3 with count 4 reads one byte, so the word
  // is just bytes[3].
  const std::size_t end = std::min(count, i + 4);
  for (std::size_t k = i; k < end; ++k) {
    word |= static_cast<uint32_t>(bytes[k]) << (8 * (k - i));
  }
  return word;
}

}  // namespace

bool compare_data(const void* actual, const void* expected, std::size_t count) {
  return compare_data(actual, expected, count, comparison_logger());
}

bool compare_data(const void* actual, const void* expected, std::size_t count,
                  logger::LoggerFacade& log) {
  // Count 0 returns before the null check, so two null buffers of length zero compare equal.
  if (count == 0) {
    return true;
  }
  if (actual == nullptr || expected == nullptr) {
    log.warning("data comparison with a null buffer");
    return false;
  }
  const auto* act = static_cast<const uint8_t*>(actual);
  const auto* exp = static_cast<const uint8_t*>(expected);
  const auto diff = std::mismatch(act, act + count, exp);
  if (diff.first == act + count) {
    return true;
  }
  const auto i = static_cast<std::size_t>(diff.first - act);
  log.warning("data mismatch happened at i: ", i, ", act: ", std::hex, word_at(act, i, count),
              ", exp:", std::hex, word_at(exp, i, count));
  return false;
}

}  // namespace vlt::zeu::utils
