/*
 * Implements the host interface's 64 queues behind a register window. queue_of routes each address
 * to a register family and queue. Writes to a request port fill that queue's FIFO and post a
 * request event each time 32 words complete a request. Reads of a response port drain the response
 * FIFO and signal the freed room. Depth and occupancy are computed, their writes are dropped, and
 * any other address is plain storage. The firmware side takes whole requests, appends 16-word
 * responses and stamps their time atomically for readers outside the chip lock.
 */
#include "platform/oxa2sim/hif.h"

#include <algorithm>

#include "platform/oxa2sim/options.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Queue of a register with a stride inside [base, base + 64 * stride), or -1.
int queue_of(uint64_t addr, uint64_t base, uint64_t stride) {
  // Example: kDepth + 0x18 gives queue 6, kResponsePort + 0x64 is not on a 16-byte step and gives
  // -1, and kRequestPort + 64 * 16 is past the range.
  if (addr < base || addr >= base + Hif::kQueues * stride || (addr - base) % stride != 0) {
    return -1;
  }
  return static_cast<int>((addr - base) / stride);
}

}  // namespace

// A requested depth of 4 rows reads back as 8; capacity_words() is four times this value.
Hif::Hif(uint32_t depth_rows, Stats& stats, IEventSink& events)
    : depth_rows_(std::clamp(depth_rows, kMinHifDepthRows, kMaxHifDepthRows)),
      stats_(stats),
      events_(events) {}

void Hif::reset() {
  StorageBlock::reset();
  // Empties every queue's FIFOs after the storage reset; the response timestamps are kept.
  clear(0, kQueues - 1);
}

uint32_t Hif::read32(uint64_t addr) {
  if (int q = queue_of(addr, kResponsePort, 16); q >= 0) {
    auto& fifo = rsp_[static_cast<size_t>(q)];
    if (fifo.empty()) {
      ++stats_.hif_underflow;
      return 0;
    }
    const uint32_t v = fifo.front();
    fifo.pop_front();
    // Signalled after the pop, so a firmware response waiting for room can now fit.
    events_.response_room_locked();
    return v;
  }
  if (queue_of(addr, kRequestPort, 16) >= 0) {
    return 0;
  }
  if (queue_of(addr, kDepth, 4) >= 0) {
    return depth_rows_ & 0xFFF;
  }
  if (int q = queue_of(addr, kRequestOccupancy, 4); q >= 0) {
    return static_cast<uint32_t>(req_[static_cast<size_t>(q)].size()) & 0x3FFF;
  }
  if (int q = queue_of(addr, kResponseOccupancy, 4); q >= 0) {
    return static_cast<uint32_t>(rsp_[static_cast<size_t>(q)].size()) & 0x3FFF;
  }
  return stored(addr);
}

void Hif::write32(uint64_t addr, uint32_t value) {
  if (int q = queue_of(addr, kRequestPort, 16); q >= 0) {
    auto& fifo = req_[static_cast<size_t>(q)];
    // With 8 rows the capacity is 32 words, so a FIFO that already holds a whole request rejects
    // any further word.
    if (fifo.size() >= capacity_words()) {
      ++stats_.hif_overflow;
      return;
    }
    fifo.push_back(value);
    // pop_request removes whole requests from the front, so the FIFO holds whole requests plus a
    // partial tail; a size divisible by 32 means this word completed one.
    if (fifo.size() % kRequestWords == 0) {
      // The request just completed is the last whole one in the FIFO; its code is word 1.
      const uint32_t code = fifo[fifo.size() - kRequestWords + 1] & 0xFFFF;
      events_.post_locked({Event::Kind::kHifRequest, static_cast<uint32_t>(q), code});
    }
    return;
  }
  // Writes to read-only registers are dropped rather than stored, so reads keep returning the
  // computed value.
  if (queue_of(addr, kResponsePort, 16) >= 0 || queue_of(addr, kDepth, 4) >= 0 ||
      queue_of(addr, kRequestOccupancy, 4) >= 0 || queue_of(addr, kResponseOccupancy, 4) >= 0) {
    return;
  }
  store(addr, value);
}

bool Hif::pop_request(uint32_t q, Request* out) {
  auto& fifo = req_[q];
  // A partial request stays in the FIFO until its 32nd word arrives.
  if (fifo.size() < kRequestWords) {
    return false;
  }
  std::copy_n(fifo.begin(), kRequestWords, out->begin());
  fifo.erase(fifo.begin(), fifo.begin() + kRequestWords);
  return true;
}

void Hif::push_response(uint32_t q, const Response& words) {
  rsp_[q].insert(rsp_[q].end(), words.begin(), words.end());
  // The release store pairs with the acquire load in last_response_at().
  last_response_at_[q].store(std::chrono::steady_clock::now().time_since_epoch().count(),
                             std::memory_order_release);
}

void Hif::clear(uint32_t first, uint32_t last) {
  // Stops at kQueues - 1 even when last is larger; when first exceeds last nothing is cleared.
  for (uint32_t q = first; q <= last && q < kQueues; ++q) {
    req_[q].clear();
    rsp_[q].clear();
  }
}

}  // namespace vlt::zeu::platform::oxa2sim
