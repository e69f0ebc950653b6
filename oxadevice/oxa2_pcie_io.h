// Oxa2PcieIO: the PCIe implementation of IOxaIO. It finds its chip among the OxaLink driver's
// device interfaces, opens it and turns every chip access into one of the driver's control
// codes: registers through the BAR2 window, byte buffers through the movable BAR4 window or the
// chip's DMA engine with the driver's DMA buffer, the PCIe controller through BAR0.
//
// Thread-safe: register and buffer operations hold the recursive I/O mutex; inside it the window
// lock guards BAR4 window moves and one mutex per DMA channel guards each DMA transfer (lock
// order: I/O mutex, then the window lock or a DMA mutex). init() must not run concurrently with
// transfers on the same object. Always owned by a std::shared_ptr (init takes the chip handle).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"
#include "oxadevice/i_oxa_io.h"
#include "platform/devices/device_api.h"
#include "sysapi/sysapi_io.h"

namespace vlt::zeu::oxadevice::oxa2device {

// Sections of the driver's MMIO control codes.
inline constexpr uint8_t kSectionBar0 = 0;
inline constexpr uint8_t kSectionBar2 = 1;
inline constexpr uint8_t kSectionBar4 = 2;

// Chip address ranges the access layer treats specially.
inline constexpr uint64_t kRegisterStart = 0x10000000;
inline constexpr uint64_t kRegisterEnd = 0x1005FFFF;  // inclusive
inline constexpr uint64_t kSpiMemStart = 0x14000000;
inline constexpr uint64_t kSpiMemEnd = 0x15FFFFFF;  // inclusive
inline constexpr uint64_t kWindowInitialBase = 0x12000000;
inline constexpr uint64_t kDmaBufferChipAddress = 0x40000000;

// The largest DMA chunk: half the driver's DMA buffer.
inline constexpr uint64_t kMaxDmaChunk = 0x200000;
// Buffer transfers above this many bytes use the DMA engine, in multiples of it.
inline constexpr uint64_t kDmaGranule = 128;
inline constexpr int kDmaAttempts = 5;
// How long one DMA transfer may take before its wait gives up.
inline constexpr std::chrono::milliseconds kDefaultDmaDoneTimeout{5000};

class Oxa2PcieIO final : public IOxaIO, public std::enable_shared_from_this<Oxa2PcieIO> {
 public:
  // One DMA transfer as the engine's channel registers take it.
  struct DmaDescriptor {
    uint32_t control0 = 0;
    uint32_t control1 = 0;
    uint64_t source = 0;
    uint64_t destination = 0;
    uint32_t size = 0;
    uint32_t channel = 0;
  };
  struct BarRecord {
    uint64_t bus_address = 0;
    uint32_t length = 0;
  };

  // `index` is the position of the chip's interface in the driver's interface class. The second
  // text, the path, the host-DDR flag and the channel count are kept and not used. A chunk size
  // of 0 or above kMaxDmaChunk (what the driver's buffer halves hold) is taken as kMaxDmaChunk.
  Oxa2PcieIO(int index, std::string name, std::string description, std::wstring path, bool host_ddr,
             bool dma, uint64_t dma_channels, uint64_t dma_chunk_size);
  ~Oxa2PcieIO();
  Oxa2PcieIO(const Oxa2PcieIO&) = delete;
  Oxa2PcieIO& operator=(const Oxa2PcieIO&) = delete;

  // ---- IOxaIO ----
  uint32_t reg_read32(uint64_t address, ContextPtr context) override;
  int reg_read(uint64_t address, uint32_t& value, ContextPtr context) override;
  // 0 written; 1 when a register write failed; a buffer-transfer status elsewhere.
  int reg_write(uint64_t address, uint32_t value, ContextPtr context) override;
  // 0; ZQ_ENDPOINT_DMA_FAILED when a DMA chunk failed all its attempts or the driver refused a
  // window piece (the transfer stops there); ZQ_INVALID_HOST_PTR for a null buffer;
  // ZQ_ENDPOINT_NOT_AVAILABLE before init learnt the window size. With exit_on_interface_error
  // set, ZQ_ENDPOINT_DMA_FAILED ends the process with status 1 instead.
  int buf_read(uint64_t address, void* destination, uint64_t length, ContextPtr context) override;
  int buf_write(uint64_t address, const void* source, uint64_t length, ContextPtr context) override;
  std::string get_name() override;
  int set_pcie_interface() override;
  std::shared_ptr<dev_info> get_device_info() override;
  std::shared_ptr<zq_version> record_driver_version() override;
  uint32_t get_temperature(int sensor, ContextPtr context) override;
  int get_thermal_state(ContextPtr context) override;
  int reserved() override { return 0; }
  // 0, ZQ_ENDPOINT_NOT_AVAILABLE (open failed), ZQ_INTERNAL_ERROR (BAR details refused) or
  // ZQ_ENDPOINT_OUT_OF_MEMORY; dev_info exists after every call.
  int init() override;
  int run() override { return 0; }
  int exit() override { return 0; }

  // ---- Settings ----
  // The configuration's exit_on_interface_error: a failed buffer transfer ends the process.
  void set_exit_on_interface_error(bool on) { exit_on_interface_error_.store(on); }
  // Bound of one DMA completion wait (tests shorten it).
  void set_dma_done_timeout(std::chrono::nanoseconds timeout) { dma_done_timeout_.store(timeout); }

  // ---- Operations of the transfers and the bring-up ----
  // Chunked DMA with up to kDmaAttempts attempts per chunk: 0, or ZQ_ENDPOINT_DMA_FAILED at the
  // first chunk that failed every attempt. Hold the I/O mutex.
  [[nodiscard]] int ste_dma_buf_read_retry(uint64_t address, uint8_t* buffer, uint64_t length);
  [[nodiscard]] int ste_dma_buf_write_retry(uint64_t address, const uint8_t* buffer,
                                            uint64_t length);
  // One transfer of at most the chunk size: the size, or -1.
  [[nodiscard]] int64_t ste_dma_buf_read(uint64_t address, uint8_t* destination, uint64_t size);
  [[nodiscard]] int64_t ste_dma_buf_write(uint64_t address, const uint8_t* source, uint64_t size);
  int pcie_cfg_dma_ch_local(const DmaDescriptor& descriptor);
  // 0 done, -1 completed with error or timed out (after `count` polls, or after the DMA done
  // time-out; count -1 means no poll limit).
  [[nodiscard]] int pcie_wait_dma_done(uint32_t channel, int64_t count);
  [[nodiscard]] bool DoPCIeCfgRead(uint32_t offset, void* destination, uint32_t size,
                                   ContextPtr context);
  [[nodiscard]] bool DoPCIeCfgWrite(uint32_t offset, const void* source, uint32_t size,
                                    ContextPtr context);
  // Reads and clears the AER status registers and reads the four header-log words; true.
  bool read_aer_log(uint32_t& cor, uint32_t& uncor, std::vector<uint32_t>& words);
  int configure_atu(uint64_t source, uint64_t destination, uint32_t size_code, uint32_t atu_index,
                    uint32_t atu_table);
  // BAR0 registers: a failed read yields 0xFFFFFFFF; writes answer 0 whatever happened.
  uint32_t read_bar0_reg(uint32_t offset);
  int write_bar0_reg(uint32_t offset, uint32_t value);

  // ---- Inspection ----
  [[nodiscard]] uint64_t window_base() const { return window_base_.load(); }
  [[nodiscard]] bool dma_enabled() const { return dma_.load(); }
  [[nodiscard]] std::array<BarRecord, 3> bars() const;
  [[nodiscard]] std::optional<uint64_t> dma_bus_address() const;

 private:
  using DWORD = platform::devices::DWORD;

  // One control code; false with the system error in *error.
  bool control(DWORD code, void* input, DWORD input_size, void* output, DWORD output_size,
               DWORD* returned, DWORD* error);
  bool read_mmio(uint8_t section, uint32_t offset, void* destination, uint32_t length,
                 uint8_t width = 1);
  bool write_mmio(uint8_t section, uint32_t offset, const void* source, uint32_t length,
                  uint8_t width = 1);
  bool enumerate_device();
  bool open_device();
  [[nodiscard]] bool device_open() const;
  // The DMA part and the window part of a buffer transfer; `read` picks the direction.
  int transfer(uint64_t address, uint8_t* buffer, uint64_t length, bool read);
  int window_transfer(uint64_t address, uint8_t* buffer, uint64_t length, bool read);
  int dma_retry(uint64_t address, uint8_t* buffer, uint64_t length, bool read);
  // Ends the process when exit_on_interface_error is set; answers `status` otherwise.
  int interface_failure(int status);
  std::shared_ptr<dev_info> ensure_dev_info();
  void enable_dma_buffer();

  const int index_;
  const std::string name_;
  const std::string description_;
  const std::wstring path_;
  // Kept as the device manager passes them; nothing reads them (the driver has one DMA channel
  // and no host-DDR mode).
  [[maybe_unused]] const bool host_ddr_;
  std::atomic<bool> dma_;
  [[maybe_unused]] const uint64_t dma_channels_;
  const uint64_t dma_chunk_size_;
  std::shared_ptr<logger::LoggerFacade> log_;

  RecursiveMutex io_mu_;
  // One per DMA channel, each taken inside io_mu_ (an array takes no ACQUIRED_AFTER).
  Mutex dma_mu_[2];
  std::shared_mutex window_mu_;  // used exclusively, inside io_mu_

  // Enumeration and the device handle; changed by init (and the first open) only.
  platform::devices::HDEVINFO info_set_;
  std::vector<uint8_t> detail_;
  platform::devices::HANDLE device_;
  std::array<BarRecord, 3> bars_{};
  std::optional<uint64_t> dma_bus_address_;

  mutable Mutex state_mu_;  // leaf: the shared records below
  std::shared_ptr<zq_version> driver_version_ GUARDED_BY(state_mu_);
  std::shared_ptr<dev_info> dev_info_ GUARDED_BY(state_mu_);

  std::atomic<uint64_t> window_base_{0};
  std::atomic<uint64_t> window_size_{0};
  std::atomic<bool> exit_on_interface_error_{false};
  std::atomic<std::chrono::nanoseconds> dma_done_timeout_{kDefaultDmaDoneTimeout};
};

// When PLL 2's output 3 is bypassed: clears the bypass and writes that output's frequency into
// the low bits of the PCIe controller's misc register 0x10021284. 0.
int pcie_pll_fixup(const sysapi::ChipHandle& handle);

}  // namespace vlt::zeu::oxadevice::oxa2device
