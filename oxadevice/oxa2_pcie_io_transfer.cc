// Oxa2PcieIO: buffer transfers through the BAR4 window and the DMA engine, PCI configuration
// access, the AER registers, the bring-up and the temperature reads.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "app/process_exit.h"
#include "oxa/zq_status.h"
#include "oxadevice/oxa2_pcie_io.h"
#include "sysapi/car.h"
#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::oxadevice::oxa2device {

namespace dev = platform::devices;

namespace {

// Each DMA channel has its own block of BAR0 registers: block n starts at kDmaChannelBase + n *
// kDmaChannelStride, and the offsets below are added inside that block.
constexpr uint32_t kDmaChannelBase = 0x400;
constexpr uint32_t kDmaChannelStride = 0x40;
// Writing kDmaStart to a channel's doorbell starts the transfer that pcie_cfg_dma_ch_local
// programmed; pcie_wait_dma_done then polls the channel's kDmaStatus register.
constexpr uint32_t kDmaDoorbell = 0x1C;
constexpr uint32_t kDmaStatus = 0x20;
constexpr uint32_t kDmaStart = 0x21;
// Bits of the status register: kDmaDone ends the wait, and kDmaError seen while polling makes the
// wait report failure even once done is set.
constexpr uint32_t kDmaDone = 0x1;
constexpr uint32_t kDmaError = 0x8;
constexpr uint32_t kDmaHostAddress = 4;  // control bit: that side is a host bus address
// Byte size of the buffer given to the BAR-details IOCTL in init; the OXALINK_BAR_DETAILS record
// is copied out of its start.
constexpr uint32_t kBarDetailsSize = 144;
// Size codes passed unchanged to configure_atu: the first for every BAR4 window mapping, the
// second for the DMA buffer mapping in enable_dma_buffer.
constexpr uint32_t kWindowSizeCode = 19;
constexpr uint32_t kDmaBufferSizeCode = 21;

// The PCI command register sits at offset 0x04 of configuration space; bit 0x02 enables
// memory-space decoding and bit 0x04 bus mastering, and init turns on whichever is off.
constexpr uint32_t kConfigCommand = 0x04;
constexpr uint8_t kCommandMemory = 0x02;
constexpr uint8_t kCommandBusMaster = 0x04;
// AER registers reached through DoPCIeCfgRead and DoPCIeCfgWrite: read_aer_log reads and clears
// the two status registers and reads four header-log words from kAerHeaderLog upward, and init
// zeroes kAerSeverity.
constexpr uint32_t kAerUncorrectable = 0x204;
constexpr uint32_t kAerSeverity = 0x20C;
constexpr uint32_t kAerCorrectable = 0x210;
constexpr uint32_t kAerHeaderLog = 0x21C;

constexpr uint32_t kResetBlockPcie = 45;
// get_temperature and get_thermal_state both read this one register and take different bit fields
// from it.
constexpr uint64_t kThermalRegister = 0x1000608C;
constexpr uint32_t kPcieMiscPll = 0x10021284;

// Lowercase hex with no prefix, e.g. 255 gives "ff"; callers prepend "0x" where they want one.
std::string hex_digits(uint64_t v) { return fmt::format("{:x}", v); }

// Builds one log line from the AER values, e.g. cor 0x2000, uncor 0 and words {1, 0, 0, 0} give
// "cor=2000 uncor=0 log=[1,0,0,0]".
std::string aer_text(uint32_t cor, uint32_t uncor, const std::vector<uint32_t>& words) {
  std::string text = "cor=" + hex_digits(cor) + " uncor=" + hex_digits(uncor) + " log=[";
  for (size_t i = 0; i < words.size(); ++i) {
    text += (i == 0 ? "" : ",") + hex_digits(words[i]);
  }
  return text + "]";
}

// BAR0 offset of a channel register, e.g. channel 1's status register is 0x400 + 0x40 * 1 + 0x20 =
// 0x460 and channel 0's doorbell is 0x41C.
uint32_t dma_register(uint32_t channel, uint32_t offset) {
  return kDmaChannelBase + kDmaChannelStride * channel + offset;
}

}  // namespace

// Acts only when car_pll_get_out_state succeeds and reports 1 in bypassed; then it sets that PLL
// output, reads the PLL's four values and writes the fourth into the low bits of kPcieMiscPll. The
// result is always 0, so callers cannot tell whether anything changed.
int pcie_pll_fixup(const sysapi::ChipHandle& handle) {
  uint32_t bypassed = 0;
  if (sysapi::car_pll_get_out_state(handle, &bypassed, 2, 3) != 0 || bypassed != 1) {
    return 0;
  }
  (void)sysapi::car_pll_out_set(handle, 0, 2, 3);
  uint32_t out[4] = {};
  (void)sysapi::car_pll_get(handle, 2, &out[0], &out[1], &out[2], &out[3]);
  const uint32_t value = sysapi::sysapi_reg_read(handle, kPcieMiscPll);
  // The top ten bits of the old value survive and out[3] is added below them, e.g. an old
  // 0xABCDEF12 with out[3] = 0x15 writes 0xABC00015.
  sysapi::sysapi_reg_write(handle, kPcieMiscPll, (value & 0xFFC00000) + out[3]);
  return 0;
}

// ---- Buffer transfers ----

int Oxa2PcieIO::buf_read(uint64_t address, void* destination, uint64_t length,
                         ContextPtr /*context*/) {
  // Copies length bytes at the device address into destination, by DMA and through the BAR4
  // window. A zero length returns 0 before the pointer test, so a null destination with no bytes
  // is accepted.
  if (length == 0) {
    return 0;
  }
  if (destination == nullptr) {
    OXA_LOG_REPEATED(*log_, logger::kError, "buf_read: no destination for", length, "bytes");
    return ZQ_INVALID_HOST_PTR;
  }
  // io_mu_ is held for the whole request, so its DMA chunks and window pieces are not interleaved
  // with those of another caller that holds io_mu_.
  RecursiveMutexLock lock(io_mu_);
  return transfer(address, static_cast<uint8_t*>(destination), length, true);
}

int Oxa2PcieIO::buf_write(uint64_t address, const void* source, uint64_t length,
                          ContextPtr /*context*/) {
  // Same checks, order and lock as buf_read, in the host-to-device direction.
  if (length == 0) {
    return 0;
  }
  if (source == nullptr) {
    OXA_LOG_REPEATED(*log_, logger::kError, "buf_write: no source for", length, "bytes");
    return ZQ_INVALID_HOST_PTR;
  }
  RecursiveMutexLock lock(io_mu_);
  // The write path only reads the buffer.
  return transfer(address, const_cast<uint8_t*>(static_cast<const uint8_t*>(source)), length,
                  false);
}

// Shared body of buf_read and buf_write; callers hold io_mu_ and pass a nonzero length. Failures
// from either path go through interface_failure, which may end the process.
int Oxa2PcieIO::transfer(uint64_t address, uint8_t* buffer, uint64_t length, bool read) {
  if (window_size_.load() == 0) {
    // Neither the window nor the DMA buffer is known before init read them from the driver.
    OXA_LOG_REPEATED(*log_, logger::kError, read ? "buf_read" : "buf_write",
                     "before the device was initialised, addr=", hex_digits(address));
    return ZQ_ENDPOINT_NOT_AVAILABLE;
  }
  // Rejects a range whose last byte would pass 2^64 - 1: with address 0xFFFFFFFFFFFFFFF0, a length
  // of 0x10 is accepted (last byte at the top) and 0x11 is refused, since 0x10 > 0xF.
  if (length - 1 > std::numeric_limits<uint64_t>::max() - address) {
    OXA_LOG_REPEATED(*log_, logger::kError, read ? "buf_read" : "buf_write",
                     "range wraps the address space, addr=", hex_digits(address), "size=", length);
    return ZQ_INVALID_VALUE;
  }
  // Only whole granules go by DMA: three granules plus five bytes sends three granules through
  // dma_retry and the last five bytes through the window. A length of exactly one granule is not
  // greater than kDmaGranule and goes wholly through the window.
  if (dma_.load() && length > kDmaGranule) {
    const uint64_t by_dma = length - length % kDmaGranule;
    const int status = dma_retry(address, buffer, by_dma, read);
    if (status != 0) {
      return interface_failure(status);
    }
    address += by_dma;
    buffer += by_dma;
    length -= by_dma;
  }
  // Zero here when the length was an exact multiple of kDmaGranule and DMA carried all of it.
  if (length == 0) {
    return 0;
  }
  const int status = window_transfer(address, buffer, length, read);
  return status == 0 ? 0 : interface_failure(status);
}

// Moves bytes through the BAR4 window of window_size_ bytes, sliding it with configure_atu
// whenever the address falls outside. window_mu_ is held across all pieces so another
// window_transfer cannot move the window between a remap and the access that relies on it.
int Oxa2PcieIO::window_transfer(uint64_t address, uint8_t* buffer, uint64_t length, bool read) {
  std::unique_lock window(window_mu_);
  const uint64_t size = window_size_.load();
  // The access width is chosen once from the starting address, 4 inside the inclusive range
  // kSpiMemStart to kSpiMemEnd and 1 elsewhere, and kept for every piece.
  const uint8_t width = address >= kSpiMemStart && address <= kSpiMemEnd ? 4 : 1;
  while (length > 0) {
    uint64_t base = window_base_.load();
    // Remaps only when the address lies outside [base, base + size); the new base is the address
    // rounded down to a multiple of size, e.g. size 0x100000 and address 0x12345678 give base
    // 0x12300000. transfer has already refused a zero window_size_, so the modulo has a nonzero
    // divisor.
    if (address < base || address - base >= size) {
      const uint64_t moved = address - address % size;
      (void)configure_atu(0, moved, kWindowSizeCode, 4, 0);
      window_base_.exchange(moved);
      base = moved;
    }
    // Up to the end of the window.
    const uint64_t piece = std::min(length, size - (address - base));
    // In the example above the first piece ends at 0x12400000, where the next pass remaps the
    // window again.
    const auto offset = static_cast<uint32_t>(address - base);
    const bool ok =
        read ? read_mmio(kSectionBar4, offset, buffer, static_cast<uint32_t>(piece), width)
             : write_mmio(kSectionBar4, offset, buffer, static_cast<uint32_t>(piece), width);
    if (!ok) {
      return ZQ_ENDPOINT_DMA_FAILED;  // the refusal is logged by the control code's wrapper
    }
    address += piece;
    buffer += piece;
    length -= piece;
  }
  return 0;
}

// Splits length into chunks of at most dma_chunk_size_ and tries each chunk up to kDmaAttempts
// times. Chunks already moved stay moved when a later one fails, so a failure can leave a partial
// transfer behind.
int Oxa2PcieIO::dma_retry(uint64_t address, uint8_t* buffer, uint64_t length, bool read) {
  while (length > 0) {
    const uint64_t chunk = std::min(dma_chunk_size_, length);
    bool moved = false;
    for (int attempt = 0; attempt < kDmaAttempts && !moved; ++attempt) {
      const int64_t result = read ? ste_dma_buf_read(address, buffer, chunk)
                                  : ste_dma_buf_write(address, buffer, chunk);
      // A short count is treated like an error: only a result equal to chunk ends the attempts.
      moved = result == static_cast<int64_t>(chunk);
      if (!moved) {
        OXA_LOG_REPEATED(*log_, logger::kError,
                         read ? "buf_read failed, iter=" : "buf_write failed, iter=", attempt,
                         " retry");
      }
    }
    if (!moved) {
      // Later chunks would only repeat the same waits; the caller learns of the failure.
      OXA_LOG_REPEATED(*log_, logger::kError, read ? "buf_read" : "buf_write",
                       "gave up DMA chunk at addr=", hex_digits(address), "size=", chunk);
      return ZQ_ENDPOINT_DMA_FAILED;
    }
    address += chunk;
    buffer += chunk;
    length -= chunk;
  }
  return 0;
}

// Takes io_mu_ itself and runs dma_retry with no window fallback; dma_retry does not check the
// length against kDmaGranule.
int Oxa2PcieIO::ste_dma_buf_read_retry(uint64_t address, uint8_t* buffer, uint64_t length) {
  RecursiveMutexLock lock(io_mu_);
  return dma_retry(address, buffer, length, true);
}

int Oxa2PcieIO::ste_dma_buf_write_retry(uint64_t address, const uint8_t* buffer, uint64_t length) {
  RecursiveMutexLock lock(io_mu_);
  return dma_retry(address, const_cast<uint8_t*>(buffer), length, false);
}

// Returns every status unchanged, except that ZQ_ENDPOINT_DMA_FAILED with exit_on_interface_error_
// set ends the process with exit code 1. Both window_transfer and dma_retry report failure with
// that status.
int Oxa2PcieIO::interface_failure(int status) {
  if (status == ZQ_ENDPOINT_DMA_FAILED && exit_on_interface_error_.load()) {
    log_->error(name_, ": device access through the driver failed and exit_on_interface_error",
                "is set: ending the service");
    common::app1::end_process(1);
  }
  return status;
}

// Device-to-host copy in two steps on channel 0: the engine copies size bytes from the chip
// address into the driver's DMA buffer at dma_bus_address_, then the READ_DMA_DATA IOCTL copies
// them from the driver into destination. Returns size, or -1 on any failure.
int64_t Oxa2PcieIO::ste_dma_buf_read(uint64_t address, uint8_t* destination, uint64_t size) {
  if (!dma_bus_address_) {
    OXA_LOG_REPEATED(*log_, logger::kError, "ste_dma_buf_read: the DMA buffer is not known");
    return -1;
  }
  const uint64_t bus = *dma_bus_address_;
  // dma_mu_[0] keeps the descriptor, doorbell, wait and IOCTL of one channel-0 transfer together;
  // channel 1 uses dma_mu_[1].
  MutexLock lock(dma_mu_[0]);
  (void)pcie_cfg_dma_ch_local({kDmaHostAddress, 0, address, bus, static_cast<uint32_t>(size), 0});
  (void)write_bar0_reg(dma_register(0, kDmaDoorbell), kDmaStart);
  log_->trace("[SYSAPI_PCIE]: Pcie DMA  Start chno=0");
  log_->trace("dma start, api_sts=", 0);
  // A count of -1 leaves only dma_done_timeout_ to end the wait.
  if (pcie_wait_dma_done(0, -1) != 0) {
    uint32_t cor = 0;
    uint32_t uncor = 0;
    std::vector<uint32_t> words;
    (void)read_aer_log(cor, uncor, words);
    OXA_LOG_REPEATED(
        *log_, logger::kError,
        "ste_dma_buf_read: Error in dma wait to done pci->axi, src=" + hex_digits(address) +
            " dst=" + hex_digits(bus) + " size=" + std::to_string(size));
    OXA_LOG_REPEATED(*log_, logger::kError,
                     "ste_dma_buf_read: AER log: " + aer_text(cor, uncor, words));
    return -1;
  }
  log_->trace("ste_dma_buf_read wait complete, api_sts=", 0);
  DWORD received = 0;
  DWORD error = 0;
  if (!control(oxalink::IOCTL_OXALINK_READ_DMA_DATA, nullptr, 0, destination,
               static_cast<DWORD>(size), &received, &error)) {
    OXA_LOG_REPEATED(*log_, logger::kError,
                     "IOCTL_OXALINK_READ_DMA_DATA failed 0x" + hex_digits(error));
    return -1;
  }
  log_->trace("bytesReceived:", received);
  // A partial copy out of the driver counts as failure.
  return received == size ? static_cast<int64_t>(size) : -1;
}

// Host-to-device copy on channel 1, in the opposite order to the read: the WRITE_DMA_DATA IOCTL
// first stores source in the driver's buffer, and only then is the engine programmed and started,
// so it copies bytes that are already there.
int64_t Oxa2PcieIO::ste_dma_buf_write(uint64_t address, const uint8_t* source, uint64_t size) {
  if (!dma_bus_address_) {
    OXA_LOG_REPEATED(*log_, logger::kError, "ste_dma_buf_write: the DMA buffer is not known");
    return -1;
  }
  const uint64_t bus = *dma_bus_address_;
  MutexLock lock(dma_mu_[1]);
  DWORD error = 0;
  if (!control(oxalink::IOCTL_OXALINK_WRITE_DMA_DATA, const_cast<uint8_t*>(source),
               static_cast<DWORD>(size), nullptr, 0, nullptr, &error)) {
    OXA_LOG_REPEATED(*log_, logger::kError,
                     "IOCTL_OXALINK_WRITE_DMA_DATA failed: 0x" + hex_digits(error));
    return -1;
  }
  log_->trace("IOCTL_OXALINK_WRITE_DMA_DATA successful of size: ", size);
  // The engine reads where the driver put the bytes: the second half of its buffer.
  const uint64_t source_bus = bus + oxalink::kOxaLinkDmaWriteOffset;
  (void)pcie_cfg_dma_ch_local(
      {0, kDmaHostAddress, source_bus, address, static_cast<uint32_t>(size), 1});
  log_->trace("pcie_cfg_dma_ch_local, api_sts=", 0);
  (void)write_bar0_reg(dma_register(1, kDmaDoorbell), kDmaStart);
  log_->trace("[SYSAPI_PCIE]: Pcie DMA  Start chno=1");
  log_->trace("pcie_start_dma_ch_local, api_sts=", 0);
  // Wait failure is handled as in ste_dma_buf_read: the AER log is read, cleared and logged, and
  // -1 returned.
  if (pcie_wait_dma_done(1, -1) != 0) {
    uint32_t cor = 0;
    uint32_t uncor = 0;
    std::vector<uint32_t> words;
    (void)read_aer_log(cor, uncor, words);
    OXA_LOG_REPEATED(
        *log_, logger::kError,
        "ste_dma_buf_write: Error in dma wait to done pci->axi, src=" + hex_digits(source_bus) +
            " dst=" + hex_digits(address) + " size=" + std::to_string(size));
    OXA_LOG_REPEATED(*log_, logger::kError,
                     "ste_dma_buf_write: AER log: " + aer_text(cor, uncor, words));
    return -1;
  }
  log_->trace("ste_dma_buf_write pcie_wait_dma_ch_done_local, api_sts=", 0);
  return static_cast<int64_t>(size);
}

// Writes the channel's registers at block offsets 0x00 to 0x18: two control words, then each
// 64-bit address as low half followed by high half, then the byte count. The closing read of the
// size register cannot complete before the posted writes ahead of it, so the descriptor is in
// place before the caller rings the doorbell. Write results are ignored; the result is always 0.
int Oxa2PcieIO::pcie_cfg_dma_ch_local(const DmaDescriptor& d) {
  (void)write_bar0_reg(dma_register(d.channel, 0x00), d.control0);
  (void)write_bar0_reg(dma_register(d.channel, 0x04), d.control1);
  (void)write_bar0_reg(dma_register(d.channel, 0x08), static_cast<uint32_t>(d.source));
  (void)write_bar0_reg(dma_register(d.channel, 0x0C), static_cast<uint32_t>(d.source >> 32));
  (void)write_bar0_reg(dma_register(d.channel, 0x10), static_cast<uint32_t>(d.destination));
  (void)write_bar0_reg(dma_register(d.channel, 0x14), static_cast<uint32_t>(d.destination >> 32));
  (void)write_bar0_reg(dma_register(d.channel, 0x18), d.size);
  (void)read_bar0_reg(dma_register(d.channel, 0x18));
  return 0;
}

// Returns 0 when the done bit is seen with no error bit on the polled reads, and -1 on an error
// bit or when count polls or dma_done_timeout_ run out first.
int Oxa2PcieIO::pcie_wait_dma_done(uint32_t channel, int64_t count) {
  const uint32_t status_register = dma_register(channel, kDmaStatus);
  uint32_t status = read_bar0_reg(status_register);
  bool failed = false;
  // A status already showing done returns at once, with no polls.
  if ((status & kDmaDone) == 0) {
    // An engine that never reports done must not hold the caller (and the I/O mutex) for ever.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + dma_done_timeout_.load();
    int64_t polls = 0;
    while (true) {
      // count is compared for equality with a counter starting at 0, so -1 never matches and only
      // the deadline applies; a count of 3 allows at most three polled reads.
      if (polls == count || Clock::now() >= deadline) {
        OXA_LOG_REPEATED(*log_, logger::kError,
                         "[SYSAPI_PCIE]: pcie_wait_dma_done:Time Out count=", polls);
        return -1;
      }
      status = read_bar0_reg(status_register);
      ++polls;
      // An error does not end the loop: polling goes on until done, and failed then turns the
      // result into -1.
      if ((status & kDmaError) != 0) {
        OXA_LOG_REPEATED(*log_, logger::kError,
                         "[SYSAPI_PCIE]: pcie_wait_dma_done:DMA completed with error, rdata:",
                         hex_digits(status));
        failed = true;
      }
      if ((status & kDmaDone) != 0) {
        break;
      }
    }
  }
  log_->trace("[SYSAPI_PCIE]: Pcie DMA  done chno=", channel);
  return failed ? -1 : 0;
}

// ---- PCI configuration and AER ----

bool Oxa2PcieIO::DoPCIeCfgRead(uint32_t offset, void* destination, uint32_t size,
                               ContextPtr /*context*/) {
  // Reads size bytes of configuration space at offset through the READ_PCI_CONFIGURATION IOCTL
  // into a temporary buffer, and copies into destination only when the driver returned exactly
  // size bytes; on any failure destination is left unchanged.
  std::vector<uint8_t> out;
  try {
    out.resize(size);
  } catch (const std::bad_alloc&) {
    log_->error("Oxa2PcieIO::DoPCIeCfgRead", " Could not allocate ", size, " bytes for outBuffer");
    return false;
  }
  oxalink::OXALINK_CONFIG_READ input{offset, size, 0};
  DWORD received = 0;
  DWORD error = 0;
  if (!control(oxalink::IOCTL_OXALINK_READ_PCI_CONFIGURATION, &input, sizeof input, out.data(),
               size, &received, &error)) {
    log_->error("DoPCIeCfgRead DeviceIoControl failed ", error);
    return false;
  }
  if (received != size) {
    log_->error("bytesReceived:", received, " size:", size, " not same");
    return false;
  }
  // With size 0 nothing is copied, so destination may be null.
  if (size > 0) {
    std::memcpy(destination, out.data(), size);
  }
  return true;
}

// Sends one record to the WRITE_PCI_CONFIGURATION IOCTL: a config_rw header followed by the size
// payload bytes. Returns false on allocation or IOCTL failure.
bool Oxa2PcieIO::DoPCIeCfgWrite(uint32_t offset, const void* source, uint32_t size,
                                ContextPtr /*context*/) {
  // Summed in 64 bits so a size near 2^32 cannot wrap; e.g. size 4 gives 4 + sizeof(config_rw).
  const uint64_t total = uint64_t{size} + sizeof(oxalink::config_rw);
  std::vector<uint8_t> record;
  try {
    record.resize(total);
  } catch (const std::bad_alloc&) {
    log_->error("Oxa2PcieIO::DoPCIeCfgWrite", " Could not allocate ", total, " bytes for inBuffer");
    return false;
  }
  // The header's third field holds the address of the payload inside this same record, so the
  // record must stay alive until control returns.
  oxalink::config_rw head{offset, size,
                          reinterpret_cast<uint64_t>(record.data() + sizeof(oxalink::config_rw))};
  std::memcpy(record.data(), &head, sizeof head);
  if (size > 0) {
    std::memcpy(record.data() + sizeof head, source, size);
  }
  DWORD error = 0;
  if (!control(oxalink::IOCTL_OXALINK_WRITE_PCI_CONFIGURATION, record.data(),
               static_cast<DWORD>(total), nullptr, 0, nullptr, &error)) {
    log_->error("DoPCIeCfgWrite: DeviceIoControl failed: ", error);
    return false;
  }
  return true;
}

// Always returns true; no read or write result is checked. A failed read leaves cor or uncor at
// the caller's value and a header word at 0.
bool Oxa2PcieIO::read_aer_log(uint32_t& cor, uint32_t& uncor, std::vector<uint32_t>& words) {
  // Writing all ones to an AER status register clears every set bit, since those bits are
  // write-one-to-clear; each status is read just before it is cleared.
  const uint32_t clear = 0xFFFFFFFF;
  (void)DoPCIeCfgRead(kAerUncorrectable, &uncor, 4, nullptr);
  (void)DoPCIeCfgWrite(kAerUncorrectable, &clear, 4, nullptr);
  (void)DoPCIeCfgRead(kAerCorrectable, &cor, 4, nullptr);
  (void)DoPCIeCfgWrite(kAerCorrectable, &clear, 4, nullptr);
  // Zeroed first so a failed read leaves 0 in its slot.
  words.assign(4, 0);
  for (uint32_t i = 0; i < 4; ++i) {
    (void)DoPCIeCfgRead(kAerHeaderLog + 4 * i, &words[i], 4, nullptr);
  }
  return true;
}

// ---- Bring-up ----

void Oxa2PcieIO::enable_dma_buffer() {
  // Asks the driver for its DMA buffer, records the bus address that ste_dma_buf_read and
  // ste_dma_buf_write need, and maps the buffer at kDmaBufferChipAddress through configure_atu. If
  // the device cannot be opened or the IOCTL fails, dma_ is cleared so transfer stops using DMA,
  // and dma_bus_address_ keeps whatever it held.
  log_->info("enabling pcie_ste_dma for Oxa2 PCIe device");
  // The device is opened only when it is not open already.
  if (!device_open() && !open_device()) {
    dma_.store(false);
  } else {
    oxalink::OXALINK_PA_VA details{};
    DWORD error = 0;
    if (control(oxalink::IOCTL_OXALINK_GET_PA_VA, nullptr, 0, &details, sizeof details, nullptr,
                &error)) {
      log_->info(fmt::format("UIODMA Buf PA[0x{:#x}] Size[0x{:x}]", details.logical_address,
                             details.length));
      dma_bus_address_ = details.logical_address;
      (void)configure_atu(kDmaBufferChipAddress, details.logical_address, kDmaBufferSizeCode, 0, 2);
    } else {
      log_->error("PCIe get physical and virtual address failed: ", error);
      dma_.store(false);
    }
  }
  if (dma_.load()) {
    log_->info("successfully enabled pcie_ste_dma for pcie device");
  } else {
    log_->warning("could not enable pcie_ste_dma for pcie device");
  }
}

// Brings the device up: BAR details, command register, ATU windows and the optional DMA buffer,
// then reset deassert, clock reads, PLL fixup and AER setup. Returns 0 only when the device opened
// and its BAR details were read; the second group of steps runs whatever the first group did.
int Oxa2PcieIO::init() {
  int status = 0;
  if (!device_open() && !open_device()) {
    status = ZQ_ENDPOINT_NOT_AVAILABLE;
  } else {
    std::vector<uint8_t> details;
    bool have_buffer = true;
    try {
      // If this allocation fails, the test below skips the IOCTL and falls into the else branch:
      // the command register and ATU are still configured but window_size_ stays 0.
      details.assign(kBarDetailsSize, 0);
    } catch (const std::bad_alloc&) {
      status = ZQ_ENDPOINT_OUT_OF_MEMORY;
      have_buffer = false;
    }
    DWORD error = 0;
    if (have_buffer && !control(oxalink::IOCTL_OXALINK_GET_PCI_BAR_DETAILS, nullptr, 0,
                                details.data(), kBarDetailsSize, nullptr, &error)) {
      log_->error("PCIe device get BAR details failed: ", error);
      status = ZQ_INTERNAL_ERROR;
    } else {
      if (have_buffer) {
        oxalink::OXALINK_BAR_DETAILS records{};
        std::memcpy(&records, details.data(), sizeof records);
        for (size_t i = 0; i < bars_.size(); ++i) {
          bars_[i] = {records.bars[i].bus_address, records.bars[i].length};
          log_->info(fmt::format("BAR{:x} addr[0x{:#x}] size[0x{:x}]", i,
                                 records.bars[i].bus_address, records.bars[i].length));
        }
        // A nonzero window_size_ is what lets transfer run; BAR2's length becomes the window size.
        window_size_.store(bars_[2].length);
      }

      uint8_t command = 0;
      (void)DoPCIeCfgRead(kConfigCommand, &command, 1, nullptr);
      const uint8_t before = command;
      // Only missing bits are added; bits already set stay as read.
      if ((command & kCommandMemory) == 0) {
        log_->info("PCIE mem access is not enabled. Enabling it");
        command |= kCommandMemory;
      }
      if ((command & kCommandBusMaster) == 0) {
        log_->info("PCIE bus master is not enabled. Enabling it");
        command |= kCommandBusMaster;
      }
      // The register is written only when a bit was added, then read back so the log shows what
      // the device kept.
      if (command != before) {
        (void)DoPCIeCfgWrite(kConfigCommand, &command, 1, nullptr);
      }
      command = 0;
      (void)DoPCIeCfgRead(kConfigCommand, &command, 1, nullptr);
      if ((command & kCommandMemory) != 0) {
        log_->info("PCIE mem access is enabled.");
      }
      if ((command & kCommandBusMaster) != 0) {
        log_->info("PCIE bus master is enabled.");
      }

      (void)configure_atu(0, kRegisterStart, kWindowSizeCode, 2, 0);
      // The DMA buffer mapping is made only while dma_ is set, and enable_dma_buffer may clear it.
      if (dma_.load()) {
        enable_dma_buffer();
      }
      (void)configure_atu(0, kWindowInitialBase, kWindowSizeCode, 4, 0);
      // window_base_ is set to match the mapping just made, so window_transfer's first access
      // inside it needs no remap.
      window_base_.exchange(kWindowInitialBase);
    }
  }

  // Whatever happened above: the chip handle, dev_info and the clocks.
  const sysapi::ChipHandle handle = shared_from_this();
  // Everything from here runs after any failure above too, including a device that could not be
  // opened.
  ensure_dev_info()->info[6] = 0;
  (void)sysapi::car_reset_deassert(handle, kResetBlockPcie);
  uint32_t clocks[4] = {};
  (void)sysapi::car_get_clk_freq(handle, 0, &clocks[0]);
  (void)sysapi::car_get_clk_freq(handle, 10, &clocks[1]);
  (void)sysapi::car_get_clk_freq(handle, 6, &clocks[2]);
  (void)sysapi::car_get_clk_freq(handle, 11, &clocks[3]);
  {
    // The four frequencies are stored together under state_mu_, so a reader holding state_mu_ sees
    // all four from one init.
    MutexLock lock(state_mu_);
    dev_info_->ep_core_clk = clocks[0];
    dev_info_->ep_sbp_clk = clocks[1];
    dev_info_->ep_nnp_clk = clocks[2];
    dev_info_->ep_ddr_clk = clocks[3];
  }
  (void)pcie_pll_fixup(handle);

  uint32_t cor = 0;
  uint32_t uncor = 0;
  std::vector<uint32_t> words;
  (void)read_aer_log(cor, uncor, words);
  log_->warning("init: AER log: " + aer_text(cor, uncor, words));
  uint32_t severity = 0;
  (void)DoPCIeCfgRead(kAerSeverity, &severity, 4, nullptr);
  // The old severity was read first so it can be logged before the register is zeroed.
  const uint32_t zero = 0;
  (void)DoPCIeCfgWrite(kAerSeverity, &zero, 4, nullptr);
  log_->warning("init: uncor_sev=" + hex_digits(severity) +
                " setting all uncorrectable errors to be non severe");
  if (status == 0) {
    log_->info("Oxa2PcieIO::init completed successfully!");
  }
  return status;
}

// ---- Temperature and thermal state ----

uint32_t Oxa2PcieIO::get_temperature(int /*sensor*/, ContextPtr context) {
  // Returns bits 16 to 25 of the thermal register as a raw number with no scaling; sensor is
  // ignored. E.g. a value 0x01230000 gives 0x123 = 291.
  const uint32_t value = reg_read32(kThermalRegister, nullptr);
  if (context && context->has_flags(api_context::Context::kLogRawRegister)) {
    // Deviation: through the repeated-line rule, not once per reading: each endpoint statistics
    // request reads the temperature, so a client asking again and again would write it at will.
    OXA_LOG_REPEATED(*log_, logger::kInfo, "Temperature reg value: 0x" + hex_digits(value));
  }
  return (value >> 16) & 0x3FF;
}

int Oxa2PcieIO::get_thermal_state(ContextPtr context) {
  // Maps bits 8 to 11 of the same register: 1, 2 and 3 give 3, 4 and 5; 4 and 5 both give 8; 0 and
  // every value from 6 up give 9. E.g. 0x00000300 has field 3 and gives 5.
  const uint32_t value = reg_read32(kThermalRegister, nullptr);
  // Read for every inference's choice of a chip: the text is built only for a line that is on.
  if (context && context->has_flags(api_context::Context::kLogRawRegister) &&
      log_->level() <= logger::kDebug) {
    log_->debug("Thermal state reg value: 0x" + hex_digits(value));
  }
  switch ((value >> 8) & 0xF) {
    case 1:
      return 3;
    case 2:
      return 4;
    case 3:
      return 5;
    case 4:
    case 5:
      return 8;
    default:
      return 9;
  }
}

}  // namespace vlt::zeu::oxadevice::oxa2device
