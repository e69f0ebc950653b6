// The optional per-call context of the chip I/O operations: three words that no operation reads
// and a flag word. Immutable after construction; any thread.
#pragma once

#include <cstdint>

namespace vlt::zeu::api_context {

class Context {
 public:
  // Flag bit 0: temperature and thermal-state reads log the raw register word.
  static constexpr int kLogRawRegister = 1;

  explicit Context(int flags) : flags_(flags) {}

  // True when every bit of `mask` is set in the flag word (so a mask of 0 is always true).
  [[nodiscard]] bool has_flags(int mask) const { return (flags_ & mask) == mask; }
  [[nodiscard]] int flags() const { return flags_; }

  uint64_t word0 = 0;
  uint64_t word1 = 0;
  uint64_t word2 = 0;

 private:
  int32_t flags_;
};

}  // namespace vlt::zeu::api_context
