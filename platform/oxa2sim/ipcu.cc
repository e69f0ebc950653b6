/*
 * Implements the IPCU's 32 message queues of 16 words and its storage-backed processor controls.
 * Each queue's size and occupancy registers are computed and ignore writes, and its port pushes on
 * write and pops on read, counting overflow and underflow. Control writes compare the old and new
 * run-stall bit to post MCP start or stop, or NNP release, events. reset puts all ten processor
 * controls and both VPU controls back into run-stall.
 */
#include "platform/oxa2sim/ipcu.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

int index_of(uint64_t addr, uint64_t base, uint32_t count) {
  // Example: kControl + 36 is control 9, kControl + 40 is outside a count of 10 and gives -1.
  if (addr < base || addr >= base + 4ull * count || (addr - base) % 4 != 0) {
    return -1;
  }
  return static_cast<int>((addr - base) / 4);
}

}  // namespace

Ipcu::Ipcu(Stats& stats, IEventSink& events, std::function<bool()> mcp_powered)
    : stats_(stats), events_(events), mcp_powered_(std::move(mcp_powered)) {}

void Ipcu::reset() {
  StorageBlock::reset();
  for (uint32_t id = 0; id < 10; ++id) {
    // Run-stall set at reset means the first clear of bit 1 is a 1->0 release.
    store(kControl + 4 * id, kRunStall);
  }
  store(kVpuControl, kRunStall);
  store(kVpuControl + 4, kRunStall);
  for (auto& q : queues_) {
    q.clear();
  }
}

uint32_t Ipcu::read32(uint64_t addr) {
  if (index_of(addr, kQueueSize, kQueues) >= 0) {
    return kQueueWords;
  }
  if (int q = index_of(addr, kOccupancy, kQueues); q >= 0) {
    return static_cast<uint32_t>(queues_[static_cast<size_t>(q)].size());
  }
  if (int q = index_of(addr, kPort, kQueues); q >= 0) {
    uint32_t word = 0;
    if (!pop(static_cast<uint32_t>(q), &word)) {
      ++stats_.ipcu_underflow;
    }
    return word;
  }
  return stored(addr);
}

void Ipcu::write32(uint64_t addr, uint32_t value) {
  if (index_of(addr, kQueueSize, kQueues) >= 0 || index_of(addr, kOccupancy, kQueues) >= 0) {
    return;
  }
  if (int q = index_of(addr, kPort, kQueues); q >= 0) {
    if (!push(static_cast<uint32_t>(q), value)) {
      ++stats_.ipcu_overflow;
    }
    return;
  }
  // The old value is read before the store so only a change of bit 1 posts an event; rewriting the
  // same value posts nothing.
  const uint32_t before = stored(addr);
  store(addr, value);
  const int id = index_of(addr, kControl, 10);
  const bool released = (before & kRunStall) != 0 && (value & kRunStall) == 0;
  const bool stalled = (before & kRunStall) == 0 && (value & kRunStall) != 0;
  if (id == 0) {
    // A release while the MCP is unpowered posts nothing, and bit 1 is now stored as 0, so it must
    // be set and cleared again to start it later.
    if (released && mcp_powered_()) {
      events_.post_locked({Event::Kind::kMcpStart});
    } else if (stalled) {
      events_.post_locked({Event::Kind::kMcpStop});
    }
  } else if (id >= 2 && released) {
    events_.post_locked({Event::Kind::kNnpRelease, static_cast<uint32_t>(id - 2)});
  }
}

bool Ipcu::push(uint32_t q, uint32_t word) {
  // A queue holds at most kQueueWords (16) words; the port write counts the rejected word.
  if (queues_[q].size() >= kQueueWords) {
    return false;
  }
  queues_[q].push_back(word);
  return true;
}

bool Ipcu::pop(uint32_t q, uint32_t* word) {
  if (queues_[q].empty()) {
    *word = 0;
    return false;
  }
  *word = queues_[q].front();
  queues_[q].pop_front();
  return true;
}

uint64_t Ipcu::mcp_boot_address() const {
  // Low word at kMcpBootLow, high word four bytes above.
  return stored(kMcpBootLow) | (static_cast<uint64_t>(stored(kMcpBootLow + 4)) << 32);
}

}  // namespace vlt::zeu::platform::oxa2sim
