// The host interface (0x10000000-0x10003FFF): 64 queues, each a request FIFO the host writes and
// a response FIFO the firmware fills.
//   0x10000000 + 16q  request port: a write pushes one word (full FIFO: dropped, counted)
//   0x10000400 + 16q  response port: a read pops one word (empty: 0, counted)
//   0x10000A04 + 4q   request depth in rows of four words (bits 11:0)
//   0x10001004 + 4q   request occupancy in words (bits 13:0)
//   0x10001104 + 4q   response occupancy in words (bits 13:0)
// Every 32 words on a request FIFO make one request: the 32nd posts a request event. Other words
// of the range are storage. Not locked: used under the chip lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

#include "platform/oxa2sim/fw/events.h"
#include "platform/oxa2sim/stats.h"
#include "platform/oxa2sim/storage_block.h"

namespace vlt::zeu::platform::oxa2sim {

class Hif : public StorageBlock {
 public:
  static constexpr uint64_t kBase = 0x10000000;
  static constexpr uint64_t kSize = 0x4000;
  static constexpr uint32_t kQueues = 64;
  static constexpr uint32_t kRequestWords = 32;
  static constexpr uint32_t kResponseWords = 16;
  static constexpr uint32_t kResponseCapacity = 4096;  // words
  static constexpr uint64_t kRequestPort = 0x10000000;
  static constexpr uint64_t kResponsePort = 0x10000400;
  static constexpr uint64_t kDepth = 0x10000A04;
  static constexpr uint64_t kRequestOccupancy = 0x10001004;
  static constexpr uint64_t kResponseOccupancy = 0x10001104;

  using Request = std::array<uint32_t, kRequestWords>;
  using Response = std::array<uint32_t, kResponseWords>;

  // `depth_rows` is kept within 8..4095.
  Hif(uint32_t depth_rows, Stats& stats, IEventSink& events);

  uint32_t read32(uint64_t addr) override;
  void write32(uint64_t addr, uint32_t value) override;
  void reset() override;

  // Firmware side.
  // Takes the oldest whole request of queue q; false when there is none.
  [[nodiscard]] bool pop_request(uint32_t q, Request* out);
  [[nodiscard]] bool response_fits(uint32_t q) const {
    return rsp_[q].size() + kResponseWords <= kResponseCapacity;
  }
  void push_response(uint32_t q, const Response& words);
  // Empties both FIFOs of queues first..last.
  void clear(uint32_t first, uint32_t last);
  [[nodiscard]] size_t request_words(uint32_t q) const { return req_[q].size(); }
  [[nodiscard]] size_t response_words(uint32_t q) const { return rsp_[q].size(); }
  [[nodiscard]] uint32_t capacity_words() const { return depth_rows_ * 4; }

  // When the firmware last put an answer on queue q; the clock's epoch before the first. Read
  // without the chip lock (tests: when an answer came, whoever read it first).
  [[nodiscard]] std::chrono::steady_clock::time_point last_response_at(uint32_t q) const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
        q < kQueues ? last_response_at_[q].load(std::memory_order_acquire) : 0));
  }

 private:
  const uint32_t depth_rows_;
  Stats& stats_;
  IEventSink& events_;
  std::array<std::deque<uint32_t>, kQueues> req_;
  std::array<std::deque<uint32_t>, kQueues> rsp_;
  std::array<std::atomic<std::chrono::steady_clock::rep>, kQueues> last_response_at_{};
};

}  // namespace vlt::zeu::platform::oxa2sim
