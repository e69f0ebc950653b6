/*
 * Carries every access on the chip bus. decode() maps an address to a region and to the bytes left
 * in it, and access() cuts a transfer into pieces that each stay inside one region. Each piece
 * then goes to a sparse memory, to the register path (whole words, to a mapped block or else the
 * default register map) or through the outbound ATU to registered host memory. Unmapped pieces,
 * unaligned SPI pieces and partial register pieces read zeros, drop writes and bump a Stats
 * counter. copy(), flip() and host_write() are built on read() and write(), and reset() restores
 * the power-on state.
 */
#include "platform/oxa2sim/bus.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace vlt::zeu::platform::oxa2sim {
namespace {

static_assert(std::endian::native == std::endian::little,
              "register words are stored as host words");

// Must agree with both the last kTable entry's memory index and the position of &ddr_ in
// memory()'s array, because the usability checks key on it.
constexpr int kDdrSlot = 4;  // index of the DDR among the decode table's memories

}  // namespace

ChipBus::ChipBus(Stats& stats, const Atu& atu, const HostMemories& host)
    : stats_(stats), atu_(atu), host_(host) {}

// Scans all seven regions in a line. For an address in none of them, it also tracks the lowest
// base above the address, so the run says how far the gap reaches: 0x20000000 is in no region, the
// lowest base above it is 0x40000000, and so the run is 0x20000000.
ChipBus::Region ChipBus::decode(uint64_t addr) const {
  struct Entry {
    uint64_t base;
    uint64_t size;
    Kind kind;
    int memory;
  };
  static constexpr Entry kTable[] = {
      {kProcLocal, kProcLocalSize, Kind::kMemory, 0},
      {kRegisters, kRegistersSize, Kind::kRegisters, -1},
      {kNnpL1, kNnpL1Size, Kind::kMemory, 1},
      {kL2, kL2Size, Kind::kMemory, 2},
      {kSpiMem, kSpiMemSize, Kind::kSpi, 3},
      {kHostWindow, kHostWindowSize, Kind::kHost, -1},
      {kDdr, kDdrSize, Kind::kMemory, 4},
  };
  uint64_t next = std::numeric_limits<uint64_t>::max();
  for (const Entry& e : kTable) {
    // Written as a difference so that base + size is never formed and cannot overflow; kL2 + 0x100
    // gives a run of 0x800000 - 0x100 = 0x7FFF00.
    if (addr >= e.base && addr - e.base < e.size) {
      return {e.kind, e.base, e.size - (addr - e.base), e.memory};
    }
    if (e.base > addr) {
      next = std::min(next, e.base);
    }
  }
  // Past the last region the answer holds for every byte up to the top of the address space.
  return {Kind::kUnmapped, 0, next == std::numeric_limits<uint64_t>::max() ? next : next - addr,
          -1};
}

// The array order mirrors the memory indices 0..4 in kTable; callers pass only the index of a
// kMemory or kSpi region, never -1.
SparseMemory& ChipBus::memory(int slot) {
  SparseMemory* const memories[] = {&proc_local_, &nnp_l1_, &l2_, &spi_mem_, &ddr_};
  return *memories[slot];
}

void ChipBus::read(uint64_t addr, void* dst, size_t n) {
  access(addr, static_cast<uint8_t*>(dst), n, false);
}

void ChipBus::write(uint64_t addr, const void* src, size_t n) {
  // The write path never stores into the buffer.
  access(addr, const_cast<uint8_t*>(static_cast<const uint8_t*>(src)), n, true);
}

// The write lands first and the flip after it, so the inverted bytes replace what the host just
// wrote. The test is a half-open overlap of [addr, addr + n) and [at, at + length), and nothing
// flips unless take() also succeeds.
void ChipBus::host_write(Faults& faults, uint64_t addr, const void* src, size_t n) {
  write(addr, src, n);
  const auto arming = faults.arming("mem.corrupt");
  if (!arming || arming->args.size() < 2 || n == 0) {
    return;
  }
  const uint64_t at = arming->args[0];
  const uint64_t length = arming->args[1];
  if (addr < at + length && at < addr + n && faults.take("mem.corrupt")) {
    flip(at, length);
  }
}

// The direct page copy needs both ends in one sparse memory, all n bytes inside each region's run,
// non-overlapping ranges and, for DDR, a usable DDR. Anything else bounces through a buffer: the
// whole source is read before any byte is written, which gives overlapping ranges read-then-write
// results, and unusable DDR gets its fill pattern on read while its writes are dropped.
void ChipBus::copy(uint64_t to, uint64_t from, size_t n) {
  if (n == 0) {
    return;
  }
  const Region source = decode(from);
  const Region target = decode(to);
  const bool apart = from + n <= to || to + n <= from;
  if (source.kind == Kind::kMemory && target.kind == Kind::kMemory &&
      source.memory == target.memory && source.run >= n && target.run >= n && apart &&
      (source.memory != kDdrSlot || ddr_usable_)) {
    memory(source.memory).copy(to - target.base, from - source.base, n);
    return;
  }
  std::vector<uint8_t> bytes(n);
  read(from, bytes.data(), n);
  write(to, bytes.data(), n);
}

// Goes through read() and write(), so unmapped bytes stay dropped and unusable DDR keeps nothing;
// the whole range is held in one buffer of n bytes.
void ChipBus::flip(uint64_t addr, uint64_t n) {
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  read(addr, bytes.data(), bytes.size());
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(~b);
  }
  write(addr, bytes.data(), bytes.size());
}

uint32_t ChipBus::read32(uint64_t addr) {
  uint32_t v = 0;
  read(addr, &v, 4);
  return v;
}

void ChipBus::write32(uint64_t addr, uint32_t value) { write(addr, &value, 4); }

// Each turn handles one piece that never crosses its region's end. The host case can shorten the
// piece further through its used out-parameter, and done then advances by that shorter amount.
void ChipBus::access(uint64_t addr, uint8_t* buf, size_t n, bool write) {
  size_t done = 0;
  while (done < n) {
    const uint64_t at = addr + done;
    // addr + done wrapped past 2^64; the rest of the buffer is treated as unmapped and counted
    // once.
    if (at < addr) {  // ran past the top of the address space
      if (!write) {
        std::memset(buf + done, 0, n - done);
      }
      ++stats_.unmapped_chip;
      return;
    }
    const Region r = decode(at);
    size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, r.run));
    switch (r.kind) {
      case Kind::kUnmapped:
        if (!write) {
          std::memset(buf + done, 0, piece);
        }
        ++stats_.unmapped_chip;
        break;
      case Kind::kMemory:
        if (r.memory == kDdrSlot && !ddr_usable_) {
          if (!write) {
            for (size_t i = 0; i < piece; ++i) {
              // Takes the byte lane of the word pattern by address, so offsets 0, 1, 2 and 3 of
              // each word read 0xD0, 0xBA, 0xD0, 0xBA; writes here are dropped without being
              // counted.
              buf[done + i] = static_cast<uint8_t>(0xBAD0BAD0u >> (8 * ((at + i) % 4)));
            }
          }
        } else if (write) {
          memory(r.memory).write(at - r.base, buf + done, piece);
        } else {
          memory(r.memory).read(at - r.base, buf + done, piece);
        }
        break;
      case Kind::kSpi:
        // A piece that is misaligned or not a whole number of words is refused entirely and
        // counted once, not per byte.
        if (at % 4 != 0 || piece % 4 != 0) {
          if (!write) {
            std::memset(buf + done, 0, piece);
          }
          ++stats_.spi_unaligned;
        } else if (write) {
          memory(r.memory).write(at - r.base, buf + done, piece);
        } else {
          memory(r.memory).read(at - r.base, buf + done, piece);
        }
        break;
      case Kind::kRegisters:
        register_access(at, buf + done, piece, write);
        break;
      case Kind::kHost:
        host_access(at, buf + done, piece, write, &piece);
        break;
    }
    done += piece;
  }
}

// Cuts at word ends, so each piece runs to the end of its word. An 8-byte access at 0x10005110
// becomes two aligned words, while a 1-byte access at 0x10005111 is a one-byte piece and is
// refused.
void ChipBus::register_access(uint64_t addr, uint8_t* buf, size_t n, bool write) {
  size_t done = 0;
  while (done < n) {
    const uint64_t at = addr + done;
    const uint64_t word = at & ~uint64_t{3};
    const size_t piece = std::min<size_t>(n - done, 4 - static_cast<size_t>(at - word));
    if (at != word || piece != 4) {
      // Registers take whole words only.
      if (!write) {
        std::memset(buf + done, 0, piece);
      }
      ++stats_.partial_register;
    } else if (write) {
      uint32_t v;
      std::memcpy(&v, buf + done, 4);
      register_write(word, v);
    } else {
      const uint32_t v = register_read(word);
      std::memcpy(buf + done, &v, 4);
    }
    done += piece;
  }
}

// The piece is capped at the ATU route's run, so a transfer that crosses an outbound entry is
// split by access(). host_.find must cover the whole piece, or the piece counts as unmapped.
void ChipBus::host_access(uint64_t addr, uint8_t* buf, size_t n, bool write, size_t* used) {
  const AtuRoute route = atu_.outbound(addr);
  const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, route.run));
  *used = piece;
  uint8_t* host = route.mapped ? host_.find(route.target, piece) : nullptr;
  if (host == nullptr) {
    if (!write) {
      std::memset(buf, 0, piece);
    }
    ++stats_.unmapped_chip;
    return;
  }
  if (write) {
    std::memcpy(host, buf, piece);
  } else {
    std::memcpy(buf, host, piece);
  }
}

// upper_bound followed by one step back finds the block with the greatest base at or below word.
// The unsigned difference rejects words past that block's end, and those fall through to the
// register map.
uint32_t ChipBus::register_read(uint64_t word) {
  auto it = blocks_.upper_bound(word);
  if (it != blocks_.begin()) {
    --it;
    if (word - it->first < it->second.size) {
      return it->second.block->read32(word);
    }
  }
  return regs_.read32(word);
}

void ChipBus::register_write(uint64_t word, uint32_t value) {
  auto it = blocks_.upper_bound(word);
  if (it != blocks_.begin()) {
    --it;
    if (word - it->first < it->second.size) {
      it->second.block->write32(word, value);
      return;
    }
  }
  regs_.write32(word, value);
}

// Walks the range the same way access() does, including the ATU split for host pieces, but touches
// no data and changes no counters.
bool ChipBus::mapped(uint64_t addr, uint64_t n) const {
  uint64_t done = 0;
  while (done < n) {
    const uint64_t at = addr + done;
    if (at < addr) {
      return false;
    }
    const Region r = decode(at);
    uint64_t piece = std::min(n - done, r.run);
    if (r.kind == Kind::kUnmapped) {
      return false;
    }
    if (r.kind == Kind::kHost) {
      const AtuRoute route = atu_.outbound(at);
      piece = std::min(piece, route.run);
      if (!route.mapped || host_.find(route.target, piece) == nullptr) {
        return false;
      }
    }
    done += piece;
  }
  return true;
}

// The size bound is written as a subtraction so that base + size cannot overflow. There is no
// overlap when the next block starts at or after base + size and the previous one ends at or
// before base. The block is reset when mapped, so it starts in its power-on state.
bool ChipBus::map_block(uint64_t base, uint64_t size, std::shared_ptr<IRegisterBlock> block) {
  if (!block || size == 0 || base % 4 != 0 || size % 4 != 0 || base < kRegisters ||
      base - kRegisters >= kRegistersSize || size > kRegistersSize - (base - kRegisters)) {
    return false;
  }
  auto next = blocks_.lower_bound(base);
  if (next != blocks_.end() && next->first < base + size) {
    return false;
  }
  if (next != blocks_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > base) {
      return false;
    }
  }
  block->reset();
  blocks_.emplace(base, Block{size, std::move(block)});
  return true;
}

// Makes a DDR that was marked unusable usable again at power-on.
void ChipBus::reset() {
  ddr_usable_ = true;
  regs_.reset();
  for (auto& [base, b] : blocks_) {
    b.block->reset();
  }
  proc_local_.clear();
  nnp_l1_.clear();
  l2_.clear();
  spi_mem_.clear();
  ddr_.clear();
}

}  // namespace vlt::zeu::platform::oxa2sim
