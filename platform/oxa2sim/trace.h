// The access trace of the simulated chips (OXA2SIM_TRACE = file): one line per host access to a
// chip, its BARs and its configuration space, in the order the accesses completed:
//   chip <i> <bar0|bar2|bar4|cfg> <read|write> <offset, hexadecimal> <bytes> [<value, hexadecimal>]
// with the value for accesses of at most 8 bytes. Thread-safe (its own lock, taken after the
// chip lock is released).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/base/mutex.h"

namespace vlt::zeu::platform::oxa2sim {

inline constexpr char kTraceVariable[] = "OXA2SIM_TRACE";

class Trace {
 public:
  // Appends to the file at `path`; null (with a line on standard error) when it cannot be opened.
  static std::shared_ptr<Trace> open(const std::string& path);
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // `space` is 0, 2 or 4 for a BAR, -1 for configuration space.
  void access(int chip, int space, bool write, uint64_t offset, const void* data, size_t n);

 private:
  explicit Trace(std::FILE* file) : file_(file) {}

  Mutex mu_;
  std::FILE* file_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::platform::oxa2sim
