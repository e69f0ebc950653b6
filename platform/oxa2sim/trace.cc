/*
 * Appends one line per chip access to the trace file, formatting outside the lock and writing and
 * flushing under it.
 */
#include "platform/oxa2sim/trace.h"

#include <cinttypes>
#include <cstring>

namespace vlt::zeu::platform::oxa2sim {

std::shared_ptr<Trace> Trace::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    std::fprintf(stderr, "oxa2sim: %s: cannot open %s; no trace\n", kTraceVariable, path.c_str());
    return nullptr;
  }
  // Built with new because the constructor is private.
  return std::shared_ptr<Trace>(new Trace(f));
}

Trace::~Trace() {
  MutexLock lock(mu_);
  std::fclose(file_);
}

void Trace::access(int chip, int space, bool write, uint64_t offset, const void* data, size_t n) {
  char where[16] = "cfg";
  if (space >= 0) {
    std::snprintf(where, sizeof where, "bar%d", space);
  }
  char value[24] = "";
  // The bytes fill the low end of a zeroed u64, so on a little-endian host a 2-byte access of 34
  // 12 prints 0x1234.
  if (n <= 8) {
    uint64_t v = 0;
    std::memcpy(&v, data, n);
    std::snprintf(value, sizeof value, " 0x%" PRIx64, v);
  }
  MutexLock lock(mu_);
  std::fprintf(file_, "chip %d %s %s 0x%" PRIx64 " %zu%s\n", chip, where, write ? "write" : "read",
               offset, n, value);
  // Line by line, so that a reader sees every access that has completed.
  std::fflush(file_);
}

}  // namespace vlt::zeu::platform::oxa2sim
