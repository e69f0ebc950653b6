#include "sysapi/sysapi_io.h"

#include <chrono>
#include <thread>

#include "common/base/mutex.h"

namespace vlt::zeu::sysapi {
namespace {

// The recording of the live ScopedSleepOverride.
struct SleepRecord {
  Mutex mu;
  bool active GUARDED_BY(mu) = false;
  std::vector<int64_t> sleeps GUARDED_BY(mu);
};

SleepRecord& sleep_record() {
  static SleepRecord record;
  return record;
}

// True (with `ms` recorded) when an override takes the sleep.
bool record_sleep(int64_t ms) {
  SleepRecord& record = sleep_record();
  MutexLock lock(record.mu);
  if (!record.active) {
    return false;
  }
  record.sleeps.push_back(ms);
  return true;
}

}  // namespace

uint32_t sysapi_reg_read(const ChipHandle& handle, uint32_t address) {
  const ChipHandle chip = handle;
  uint32_t value = 0;
  (void)chip->reg_read(address, value, nullptr);
  return value;
}

void sysapi_reg_write(const ChipHandle& handle, uint32_t address, uint32_t value) {
  const ChipHandle chip = handle;
  (void)chip->reg_write(address, value, nullptr);
}

uint32_t sysapi_buf_read32(const ChipHandle& handle, uint32_t address) {
  const ChipHandle chip = handle;
  uint32_t value = 0;
  if (chip->buf_read(address, &value, sizeof value, nullptr) != 0) {
    return 0;  // whatever part of the word arrived before the failure is not a value
  }
  return value;
}

void sysapi_buf_write32(const ChipHandle& handle, uint32_t address, uint32_t value) {
  const ChipHandle chip = handle;
  (void)chip->buf_write(address, &value, sizeof value, nullptr);
}

void sysapi_bulk_write(const ChipHandle& handle, uint32_t address, const uint32_t* words,
                       uint32_t bytes) {
  const ChipHandle chip = handle;
  // The end is computed in 64 bits so that it cannot wrap, and a write that ends exactly at the
  // end of the chip memory area is still inside it.
  const uint64_t end = uint64_t{address} + bytes;
  if (address >= kDdrStart || (address >= kChipMemoryStart && end <= kChipMemoryEnd)) {
    (void)chip->buf_write(address, words, bytes, nullptr);
    return;
  }
  for (uint32_t i = 0; i < bytes / 4; ++i) {
    (void)chip->reg_write(address, words[i], nullptr);
  }
}

int sysapi_reg_poll(const ChipHandle& handle, uint32_t address, uint32_t expected, uint32_t mask,
                    int64_t tries) {
  if (tries < -1) {
    return -1;
  }
  const ChipHandle chip = handle;
  const uint32_t want = expected & mask;
  for (int64_t made = 0; tries == -1 || made <= tries; ++made) {
    uint32_t value = 0;
    (void)chip->reg_read(address, value, nullptr);
    if ((value & mask) == want) {
      return 0;
    }
  }
  return -1;
}

void sysapi_sleep_ms(int64_t ms) {
  if (record_sleep(ms) || ms <= 0) {
    return;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // The deadline saturates at the clock's largest value.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const Clock::time_point deadline =
      ms >= room.count() ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_until(deadline);
  }
}

ScopedSleepOverride::ScopedSleepOverride() {
  SleepRecord& record = sleep_record();
  MutexLock lock(record.mu);
  record.active = true;
  record.sleeps.clear();
}

ScopedSleepOverride::~ScopedSleepOverride() {
  SleepRecord& record = sleep_record();
  MutexLock lock(record.mu);
  record.active = false;
  record.sleeps.clear();
}

std::vector<int64_t> ScopedSleepOverride::sleeps() const {
  SleepRecord& record = sleep_record();
  MutexLock lock(record.mu);
  return record.sleeps;
}

void ScopedSleepOverride::clear() {
  SleepRecord& record = sleep_record();
  MutexLock lock(record.mu);
  record.sleeps.clear();
}

}  // namespace vlt::zeu::sysapi
