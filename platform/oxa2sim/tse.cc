/*
 * Models the TSE block: words written to a queue's port gather in that queue's byte buffer until
 * the type in the first byte fixes the size, and the full descriptor then completes. Types 2 to 5
 * copy memory through the chip bus; every completed descriptor is counted and, unless a fault
 * skips it, posts its packet id and type in the done registers. Other addresses are StorageBlock
 * words, with the ready bit and the RWCP control given behaviour.
 */
#include "platform/oxa2sim/tse.h"

#include <algorithm>
#include <cstring>

namespace vlt::zeu::platform::oxa2sim {
namespace {

template <typename T>
T field(const std::vector<uint8_t>& d, size_t offset) {
  // memcpy allows the unaligned offsets; every offset read here ends inside the descriptor's size.
  T v{};
  std::memcpy(&v, d.data() + offset, sizeof v);
  return v;
}

}  // namespace

uint32_t Tse::descriptor_size(uint8_t type) {
  switch (type) {
    case 2:
    case 3:
    case 9:
    case 30:
      return 64;
    case 4:
    case 5:
      return 96;
    case 8:
    case 10:
    case 14:
    case 20:
      return 32;
    default:
      return 0;
  }
}

Tse::Tse(ChipBus& bus, Faults& faults, Stats& stats, IEventSink& events)
    : bus_(bus), faults_(faults), stats_(stats), events_(events) {}

void Tse::reset() {
  StorageBlock::reset();
  for (auto& a : assembly_) {
    a.clear();
  }
}

uint32_t Tse::read32(uint64_t addr) {
  // Port words go into assembly, not storage, so the port itself reads 0.
  if (addr >= kPort && addr < kPort + 16 * kQueues && (addr - kPort) % 16 == 0) {
    return 0;
  }
  if (addr == kReady) {
    return faults_.armed("tse.not_ready") ? stored(addr) & ~1u : stored(addr) | 1u;
  }
  return stored(addr);
}

void Tse::write32(uint64_t addr, uint32_t value) {
  if (addr >= kPort && addr < kPort + 16 * kQueues && (addr - kPort) % 16 == 0) {
    push_word(static_cast<uint32_t>((addr - kPort) / 16), value);
    return;
  }
  const uint32_t before = stored(addr);
  store(addr, value);
  if (addr == kRwcpControl && (before & 2u) != 0 && (value & 2u) == 0 &&
      (value & (1u << 16)) != 0) {
    events_.post_locked({Event::Kind::kRwcpRelease});
  }
}

void Tse::push_word(uint32_t q, uint32_t word) {
  std::vector<uint8_t>& a = assembly_[q];
  if (a.empty()) {
    // Only a descriptor's first word is type-checked; a first word of 6, for example, is counted
    // and dropped, leaving the queue empty.
    if (descriptor_size(static_cast<uint8_t>(word)) == 0) {
      ++stats_.tse_bad_type;
      return;
    }
    store(kDoneId + 4ull * q, 0);
  }
  // Appended in memory order, so on a little-endian host the type byte lands at a[0].
  const auto* bytes = reinterpret_cast<const uint8_t*>(&word);
  a.insert(a.end(), bytes, bytes + 4);
  if (a.size() == descriptor_size(a[0])) {
    std::vector<uint8_t> d;
    d.swap(a);  // the queue is free for the next descriptor, even if the copy reaches back here
    complete(q, d);
  }
}

void Tse::complete(uint32_t q, const std::vector<uint8_t>& d) {
  const uint8_t type = d[0];
  uint32_t done_type = type;
  // A failed copy still posts done, with bit 7 set in the type.
  if (type >= 2 && type <= 5 && !copy(d)) {
    ++stats_.tse_bad_shape;
    done_type |= kDoneError;
  }
  ++stats_.tse_descriptors;
  // The fault skips only the done registers; the copy and the count have already happened.
  if (faults_.take("tse.no_done")) {
    return;
  }
  const uint32_t packet = field<uint32_t>(d, 5);
  store(kDoneId + 4ull * q, packet);
  store(kDoneType + 4ull * q, done_type);
  // Descriptions of the NNP image copy differ in the queue they push on and the one they name;
  // posting on both keeps a wait on either one working.
  const uint32_t named = d[1];
  // Byte 1 values of 64 or more name no queue and post only on the port's queue.
  if (named != q && named < kQueues) {
    store(kDoneId + 4ull * named, packet);
    store(kDoneType + 4ull * named, done_type);
  }
}

bool Tse::copy(const std::vector<uint8_t>& d) {
  const auto src = field<uint64_t>(d, 20);
  const auto dst = field<uint64_t>(d, 28);
  // Row lengths and row counts are stored minus one, so 0 means 1 and the largest is 65536.
  const uint64_t src_row = field<uint16_t>(d, 36) + 1ull;
  const uint64_t src_pitch = field<uint32_t>(d, 38);
  const uint64_t src_rows = field<uint16_t>(d, 42) + 1ull;
  const uint64_t dst_row = field<uint16_t>(d, 44) + 1ull;
  const uint64_t dst_pitch = field<uint32_t>(d, 46);
  const uint64_t dst_rows = field<uint16_t>(d, 50) + 1ull;
  const uint64_t total = src_row * src_rows;
  // For example, a source of 8 x 2 = 16 bytes against a destination of 8 x 1 = 8 bytes fails.
  if (total != dst_row * dst_rows || total > kMaxCopyBytes) {
    return false;
  }
  // Stream byte k is read at src + (k / src_row) * src_pitch + k % src_row and written likewise;
  // move the longest runs that are contiguous on both sides.
  std::vector<uint8_t> buf;
  uint64_t k = 0;
  while (k < total) {
    const uint64_t s_off = k % src_row;
    const uint64_t d_off = k % dst_row;
    // Each run stops at the nearer row end: source rows of 8 into destination rows of 16 move runs
    // of 8, the second from source row 1 to destination offset 8.
    const uint64_t run = std::min(src_row - s_off, dst_row - d_off);
    buf.resize(run);
    bus_.read(src + (k / src_row) * src_pitch + s_off, buf.data(), run);
    bus_.write(dst + (k / dst_row) * dst_pitch + d_off, buf.data(), run);
    k += run;
  }
  return true;
}

}  // namespace vlt::zeu::platform::oxa2sim
