// The access functions of the chip system API: 32-bit register and memory words, a routed bulk
// write, a register poll and a sleep. Each takes the chip handle and makes its accesses through
// IOxaIO with a null context; they add no locking (each single access is serialised by the
// chip's IOxaIO), so sequences such as polls and bulk writes may interleave with other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "oxadevice/i_oxa_io.h"

namespace vlt::zeu::sysapi {

// A shared reference to one chip's IOxaIO.
using ChipHandle = std::shared_ptr<IOxaIO>;

// The chip memory that the BAR4 window reaches (bulk writes go there as one buffer write).
inline constexpr uint32_t kChipMemoryStart = 0x12000000;
inline constexpr uint32_t kChipMemoryEnd = 0x12800000;  // exclusive
inline constexpr uint32_t kDdrStart = 0x80000000;

// The value IOxaIO::reg_read gives (a failed read shows as 0).
uint32_t sysapi_reg_read(const ChipHandle& handle, uint32_t address);
void sysapi_reg_write(const ChipHandle& handle, uint32_t address, uint32_t value);
// One 4-byte buffer transfer; a failed read yields 0.
uint32_t sysapi_buf_read32(const ChipHandle& handle, uint32_t address);
void sysapi_buf_write32(const ChipHandle& handle, uint32_t address, uint32_t value);
// `bytes` bytes of `words` to `address`: one buffer write for DDR and above and for writes that
// stay inside the chip memory area; otherwise bytes / 4 register writes, all to `address` (a
// FIFO port takes consecutive words at one address).
void sysapi_bulk_write(const ChipHandle& handle, uint32_t address, const uint32_t* words,
                       uint32_t bytes);
// Reads until (value & mask) == (expected & mask): 0 matched, -1 not. tries = -1 polls without
// limit, tries >= 0 reads at most tries + 1 times, tries < -1 reads nothing and answers -1.
[[nodiscard]] int sysapi_reg_poll(const ChipHandle& handle, uint32_t address, uint32_t expected,
                                  uint32_t mask, int64_t tries);
// Sleeps at least `ms` milliseconds on the steady clock; zero or negative returns at once. While
// a ScopedSleepOverride lives, records `ms` there and returns at once instead.
void sysapi_sleep_ms(int64_t ms);

// Test support: for its life, every sysapi_sleep_ms of the process (any thread) is recorded and
// returns at once, so the fixed hardware settle delays of bring-up sequences cost nothing and can
// be checked. One override at a time; thread-safe.
class ScopedSleepOverride {
 public:
  ScopedSleepOverride();
  ~ScopedSleepOverride();
  ScopedSleepOverride(const ScopedSleepOverride&) = delete;
  ScopedSleepOverride& operator=(const ScopedSleepOverride&) = delete;

  // The durations asked for so far, in order.
  [[nodiscard]] std::vector<int64_t> sleeps() const;
  // Forgets the durations recorded so far.
  void clear();
};

}  // namespace vlt::zeu::sysapi
