/*
 * Resolves chip and BAR addresses through translation entries kept in the controller's register
 * storage. entry() rebuilds one entry from its four words on every call. route() turns an entry
 * and an address into a target and a run. inbound() and outbound() choose which entries to
 * consult.
 */
#include "platform/oxa2sim/atu.h"

#include <algorithm>
#include <limits>

namespace vlt::zeu::platform::oxa2sim {

AtuEntry Atu::entry(uint32_t table, uint32_t index) const {
  const uint32_t r = entry_offset(table, index);
  const uint32_t control = regs_.word(r);
  AtuEntry e;
  e.enabled = (control & 1u) != 0;
  e.size_code = (control >> 1) & 0x3F;
  e.source = (control & 0xFFFFF000u) | (static_cast<uint64_t>(regs_.word(r + 4)) << 32);
  e.destination = regs_.word(r + 8) | (static_cast<uint64_t>(regs_.word(r + 12)) << 32);
  // Size code n gives 2^(n+1) bytes, so code 11 gives 4096; code 63 would shift by 64, so the
  // window saturates instead.
  e.window = e.size_code >= 63 ? std::numeric_limits<uint64_t>::max() : (1ull << (e.size_code + 1));
  return e;
}

AtuRoute Atu::route(const AtuEntry& e, uint64_t address) {
  constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
  if (!e.enabled) {
    return {false, 0, kUnlimited};
  }
  if (address < e.source) {
    return {false, 0, e.source - address};
  }
  const uint64_t into = address - e.source;
  if (into >= e.window) {
    return {false, 0, kUnlimited};
  }
  return {true, e.destination + into, e.window - into};
}

AtuRoute Atu::inbound(int bar, uint64_t offset) const {
  if (bar != 2 && bar != 4) {
    return {false, 0, std::numeric_limits<uint64_t>::max()};
  }
  return route(entry(kInboundTable, static_cast<uint32_t>(bar)), offset);
}

// Entries are tried in index order and the first that maps wins; if none maps, run is the shortest
// distance to any window start above the address.
AtuRoute Atu::outbound(uint64_t chip_address) const {
  AtuRoute best{false, 0, std::numeric_limits<uint64_t>::max()};
  for (uint32_t i = 0; i < kEntriesPerTable; ++i) {
    const AtuRoute r = route(entry(kOutboundTable, i), chip_address);
    if (r.mapped) {
      return r;
    }
    best.run = std::min(best.run, r.run);
  }
  return best;
}

}  // namespace vlt::zeu::platform::oxa2sim
