/*
 * Carries the driver host's accesses into one simulated chip. Configuration accesses go to the
 * chip's configuration space, BAR0 goes to the controller registers or the DMA engine word by
 * word, and BAR2/BAR4 go through the ATU to the chip bus. Each public access counts and does its
 * work under the chip mutex, then records the trace and runs the post-access hooks after the lock
 * is released. The fixed-width accessors feed the block forms, which clip at the BAR length and
 * fill every unreached read byte with 0xFF.
 */
#include "platform/oxa2sim/pci_function.h"

#include <algorithm>
#include <cstring>

#include "platform/oxa2sim/chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Any BAR number other than 0, 2 or 4 gets length 0, so all of its bytes fall outside the BAR.
uint32_t bar_length(int bar) {
  switch (bar) {
    case 0:
      return PciFunction::kBar0Length;
    case 2:
      return PciFunction::kBar2Length;
    case 4:
      return PciFunction::kBar4Length;
    default:
      return 0;
  }
}

template <typename T>
T read_as(PciFunction& f, int bar, uint64_t offset) {
  // bar_access writes all `sizeof v` bytes, either from the target or as 0xFF, so the result never
  // depends on this initial value.
  T v{};
  f.mmio_read(bar, offset, &v, sizeof v);
  return v;
}

}  // namespace

std::vector<MemoryResource> PciFunction::resources() const {
  const auto bars = chip_.bar_addresses();
  return {{bars[0], kBar0Length}, {bars[1], kBar2Length}, {bars[2], kBar4Length}};
}

uint32_t PciFunction::config_read(uint32_t offset, void* dst, uint32_t n) {
  uint32_t count = 0;
  {
    MutexLock lock(chip_.mutex());
    ++chip_.counters().config_reads;
    count = chip_.config().read(offset, dst, n);
    // The fault removes one byte only from a transfer that moved something. Its key is the offset,
    // so a read at another offset neither gets shortened nor uses up the arming.
    if (count > 0 && chip_.faults().take("config.short_read", offset)) {
      --count;
    }
  }
  // The trace uses -1 as the BAR number for configuration space and records the count after any
  // shortening.
  if (Trace* trace = chip_.trace()) {
    trace->access(chip_.index(), -1, false, offset, dst, count);
  }
  // The hooks run after the lock is released, so a hook may access the chip itself.
  chip_.run_post_access_hooks();
  return count;
}

uint32_t PciFunction::config_write(uint32_t offset, const void* src, uint32_t n) {
  uint32_t count = 0;
  {
    MutexLock lock(chip_.mutex());
    ++chip_.counters().config_writes;
    count = chip_.config().write(offset, src, n);
  }
  if (Trace* trace = chip_.trace()) {
    trace->access(chip_.index(), -1, true, offset, src, count);
  }
  chip_.run_post_access_hooks();
  return count;
}

uint8_t PciFunction::mmio_read8(int bar, uint64_t offset) {
  return read_as<uint8_t>(*this, bar, offset);
}
uint16_t PciFunction::mmio_read16(int bar, uint64_t offset) {
  return read_as<uint16_t>(*this, bar, offset);
}
uint32_t PciFunction::mmio_read32(int bar, uint64_t offset) {
  return read_as<uint32_t>(*this, bar, offset);
}
uint64_t PciFunction::mmio_read64(int bar, uint64_t offset) {
  return read_as<uint64_t>(*this, bar, offset);
}
void PciFunction::mmio_write8(int bar, uint64_t offset, uint8_t value) {
  mmio_write(bar, offset, &value, sizeof value);
}
void PciFunction::mmio_write16(int bar, uint64_t offset, uint16_t value) {
  mmio_write(bar, offset, &value, sizeof value);
}
void PciFunction::mmio_write32(int bar, uint64_t offset, uint32_t value) {
  mmio_write(bar, offset, &value, sizeof value);
}
void PciFunction::mmio_write64(int bar, uint64_t offset, uint64_t value) {
  mmio_write(bar, offset, &value, sizeof value);
}

void PciFunction::mmio_read(int bar, uint64_t offset, void* dst, size_t n) {
  {
    MutexLock lock(chip_.mutex());
    // Counts once per call, whatever `n` is.
    ++chip_.counters().bar_reads;
    bar_access(bar, offset, static_cast<uint8_t*>(dst), n, false);
  }
  if (Trace* trace = chip_.trace()) {
    trace->access(chip_.index(), bar, false, offset, dst, n);
  }
  chip_.run_post_access_hooks();
}

void PciFunction::mmio_write(int bar, uint64_t offset, const void* src, size_t n) {
  {
    MutexLock lock(chip_.mutex());
    ++chip_.counters().bar_writes;
    // The write path never stores into the buffer.
    bar_access(bar, offset, const_cast<uint8_t*>(static_cast<const uint8_t*>(src)), n, true);
  }
  if (Trace* trace = chip_.trace()) {
    trace->access(chip_.index(), bar, true, offset, src, n);
  }
  chip_.run_post_access_hooks();
}

void PciFunction::bar_access(int bar, uint64_t offset, uint8_t* buf, size_t n, bool write) {
  // The unreachable fault affects only reads. Writes still go through the normal path below.
  if (!write && chip_.faults().armed("bar.unreachable")) {
    std::memset(buf, 0xFF, n);
    return;
  }
  const uint64_t length = bar_length(bar);
  size_t inside = 0;
  if (offset < length) {
    // For example, BAR4 has length 0x100000. An 8-byte read at 0xFFFFC gets inside = 4, the last 4
    // bytes become 0xFF, and unmapped_bar rises by one.
    inside = static_cast<size_t>(std::min<uint64_t>(n, length - offset));
  }
  if (inside < n) {
    // Counted once per access that has an outside part, not once per byte.
    ++chip_.counters().unmapped_bar;
    if (!write) {
      std::memset(buf + inside, 0xFF, n - inside);
    }
  }
  // Covers an offset at or past the end, and BARs of length 0.
  if (inside == 0) {
    return;
  }
  if (bar == 0) {
    controller_access(offset, buf, inside, write);
  } else {
    window_access(bar, offset, buf, inside, write);
  }
}

void PciFunction::controller_access(uint64_t offset, uint8_t* buf, size_t n, bool write) {
  ControllerRegs& regs = chip_.controller();
  DmaEngine& dma = chip_.dma();
  const uint64_t end = offset + n;
  // Splits the range into aligned words. For offset 3 and n 6, end is 9. Word 0 takes byte 3 from
  // buf[0], word 4 takes bytes 0..3 from buf[1..4], and word 8 takes byte 0 from buf[5].
  for (uint64_t word = offset & ~uint64_t{3}; word < end; word += 4) {
    // The narrowing keeps the whole offset because BAR0 is only 0x4000 bytes long.
    const auto w = static_cast<uint32_t>(word);
    const uint64_t lo = std::max(offset, word) - word;
    const uint64_t hi = std::min(end, word + 4) - word;
    uint8_t* part = buf + (word + lo - offset);
    if (write) {
      uint32_t v = regs.word(w);  // partial writes merge with what is stored
      std::memcpy(reinterpret_cast<uint8_t*>(&v) + lo, part, hi - lo);
      // The DMA engine owns the words it handles. Those words go to `dma` and never into `regs`,
      // for both reads and writes.
      if (DmaEngine::handles(w)) {
        dma.write_word(w, v);
      } else {
        regs.set_word(w, v);
      }
    } else {
      const uint32_t v = DmaEngine::handles(w) ? dma.read_word(w) : regs.word(w);
      std::memcpy(part, reinterpret_cast<const uint8_t*>(&v) + lo, hi - lo);
    }
  }
}

void PciFunction::window_access(int bar, uint64_t offset, uint8_t* buf, size_t n, bool write) {
  const Atu& atu = chip_.atu();
  ChipBus& bus = chip_.bus();
  size_t done = 0;
  while (done < n) {
    // The route is looked up again for each piece, so a reprogrammed entry takes effect on the
    // next access. route.run caps each piece at the length one translation covers.
    const AtuRoute route = atu.inbound(bar, offset + done);
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, route.run));
    if (!route.mapped) {
      // Each untranslated piece adds one to unmapped_bar.
      ++chip_.counters().unmapped_bar;
      if (!write) {
        std::memset(buf + done, 0xFF, piece);
      }
    } else if (write) {
      // Writes pass the fault plan to the bus. Reads use the plain bus read.
      bus.host_write(chip_.faults(), route.target, buf + done, piece);
    } else {
      bus.read(route.target, buf + done, piece);
    }
    done += piece;
  }
}

void PciFunction::attach_host_memory(const HostMemory& memory) {
  // Registration takes the chip lock but is neither traced nor followed by the post-access hooks.
  MutexLock lock(chip_.mutex());
  chip_.host_memories().attach(memory);
}

void PciFunction::detach_host_memory(uint64_t bus_address) {
  MutexLock lock(chip_.mutex());
  chip_.host_memories().detach(bus_address);
}

Stats PciFunction::stats() const { return chip_.stats(); }

}  // namespace vlt::zeu::platform::oxa2sim
