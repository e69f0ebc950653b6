// Oxa2PcieIO: construction, enumeration and opening, the control codes, the windows and the
// register operations.
#include "oxadevice/oxa2_pcie_io.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "util_implementations/Oxa2_Win_Driver/OxaLink/oxalink_public.h"

namespace vlt::zeu::oxadevice::oxa2device {

namespace dev = platform::devices;
using oxalink::OXA2_IO_CMD;

namespace {

constexpr char kLoggerName[] = "pci_io_win";

// Both ends of the register range are included.
bool in_register_range(uint64_t address) {
  return address >= kRegisterStart && address <= kRegisterEnd;
}

// Zero-initialises the command and then sets only these four fields.
OXA2_IO_CMD io_command(uint8_t command, uint8_t section, uint8_t width, uint32_t offset) {
  OXA2_IO_CMD cmd{};
  cmd.command = command;
  cmd.section = section;
  cmd.access_width = width;
  cmd.offset = offset;
  return cmd;
}

}  // namespace

// A DMA chunk size of 0 or one above kMaxDmaChunk becomes kMaxDmaChunk: 0 and 0x300000 both give
// 0x200000, while 0x1000 is kept. Both handles start out invalid, so the destructor and
// device_open() treat the device as not opened.
Oxa2PcieIO::Oxa2PcieIO(int index, std::string name, std::string description, std::wstring path,
                       bool host_ddr, bool dma, uint64_t dma_channels, uint64_t dma_chunk_size)
    : index_(index),
      name_(std::move(name)),
      description_(std::move(description)),
      path_(std::move(path)),
      host_ddr_(host_ddr),
      dma_(dma),
      dma_channels_(dma_channels),
      dma_chunk_size_(dma_chunk_size == 0 || dma_chunk_size > kMaxDmaChunk ? kMaxDmaChunk
                                                                           : dma_chunk_size),
      log_(logger::get_logger(kLoggerName)),
      info_set_(dev::INVALID_HANDLE_VALUE),
      device_(dev::INVALID_HANDLE_VALUE) {
  // Warns only when the chunk size was replaced.
  if (dma_chunk_size_ != dma_chunk_size) {
    log_->warning(name_, ": DMA chunk size", dma_chunk_size, "taken as", dma_chunk_size_);
  }
}

// Releases only handles that were actually obtained. Both the invalid value and null count as not
// obtained.
Oxa2PcieIO::~Oxa2PcieIO() {
  if (device_open()) {
    (void)dev::CloseHandle(device_);
  }
  if (info_set_ != dev::INVALID_HANDLE_VALUE && info_set_ != nullptr) {
    (void)dev::SetupDiDestroyDeviceInfoList(info_set_);
  }
}

// A handle that is either invalid or null counts as not open.
bool Oxa2PcieIO::device_open() const {
  return device_ != dev::INVALID_HANDLE_VALUE && device_ != nullptr;
}

// Makes one synchronous DeviceIoControl call, passing no OVERLAPPED. `*returned` receives the byte
// count and `*error` receives ERROR_SUCCESS or GetLastError(), each only when its pointer is
// non-null.
bool Oxa2PcieIO::control(DWORD code, void* input, DWORD input_size, void* output, DWORD output_size,
                         DWORD* returned, DWORD* error) {
  DWORD count = 0;
  const bool ok = dev::DeviceIoControl(device_, code, input, input_size, output, output_size,
                                       &count, nullptr) != 0;
  if (returned != nullptr) {
    *returned = count;
  }
  if (error != nullptr) {
    *error = ok ? dev::ERROR_SUCCESS : dev::GetLastError();
  }
  return ok;
}

bool Oxa2PcieIO::read_mmio(uint8_t section, uint32_t offset, void* destination, uint32_t length,
                           uint8_t width) {
  OXA2_IO_CMD cmd = io_command(oxalink::kOxaIoCmdRead, section, width, offset);
  DWORD error = 0;
  // The command goes in as the input buffer, and `length` bytes come back in `destination`.
  if (!control(oxalink::IOCTL_OXALINK_READ_MMIO, &cmd, sizeof cmd, destination, length, nullptr,
               &error)) {
    OXA_LOG_REPEATED(*log_, logger::kError,
                     "RegRead: IOCTL IOCTL_OXALINK_READ_MMIO failed. Error: ", error);
    return false;
  }
  return true;
}

bool Oxa2PcieIO::write_mmio(uint8_t section, uint32_t offset, const void* source, uint32_t length,
                            uint8_t width) {
  OXA2_IO_CMD cmd = io_command(oxalink::kOxaIoCmdWrite, section, width, offset);
  DWORD error = 0;
  // For writes the data travels as the input buffer and the command as the output buffer.
  // const_cast is needed because the call takes a non-const input pointer.
  if (!control(oxalink::IOCTL_OXALINK_WRITE_MMIO, const_cast<void*>(source), length, &cmd,
               sizeof cmd, nullptr, &error)) {
    OXA_LOG_REPEATED(*log_, logger::kError,
                     "RegRead: IOCTL IOCTL_OXALINK_WRITE_MMIO failed. Error: ", error);
    return false;
  }
  return true;
}

uint32_t Oxa2PcieIO::read_bar0_reg(uint32_t offset) {
  // Preset to all ones, so a failed read yields 0xFFFFFFFF. The read's failure itself is ignored.
  uint32_t value = 0xFFFFFFFF;
  (void)read_mmio(kSectionBar0, offset, &value, sizeof value);
  return value;
}

int Oxa2PcieIO::write_bar0_reg(uint32_t offset, uint32_t value) {
  (void)write_mmio(kSectionBar0, offset, &value, sizeof value);
  return 0;
}

int Oxa2PcieIO::configure_atu(uint64_t source, uint64_t destination, uint32_t size_code,
                              uint32_t atu_index, uint32_t atu_table) {
  // The message is formatted only when trace logging is enabled.
  if (log_->level() <= logger::kTrace) {
    log_->trace(fmt::format("configuring atu src={:#x} dest={:#x} size={:x} atuTindx={} atuNum={}",
                            source, destination, size_code, atu_index, atu_table));
  }
  // Each ATU entry is 0x20 bytes and each table is 0x100 bytes, starting at 0x600; index 1 in
  // table 2 gives 0x820. The first word holds the masked low source bits, the size code from bit
  // 1, and bit 0 set. Then come the high source word and the low and high destination words. The
  // last word is read back and the result discarded.
  const uint32_t r = 0x600 + 0x20 * atu_index + 0x100 * atu_table;
  (void)write_bar0_reg(r, static_cast<uint32_t>(source & 0xFFFFF001) | (size_code << 1) | 1);
  (void)write_bar0_reg(r + 4, static_cast<uint32_t>(source >> 32));
  (void)write_bar0_reg(r + 8, static_cast<uint32_t>(destination));
  (void)write_bar0_reg(r + 12, static_cast<uint32_t>(destination >> 32));
  (void)read_bar0_reg(r + 12);
  return 0;
}

bool Oxa2PcieIO::enumerate_device() {
  info_set_ = dev::SetupDiGetClassDevsA(&oxalink::GUID_DEVINTERFACE_OXALINK, nullptr, nullptr,
                                        dev::DIGCF_PRESENT | dev::DIGCF_DEVICEINTERFACE);

  // The driver's version, from the class's first device whatever the object's index.
  dev::SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  bool have_driver = false;
  dev::SP_DRVINFO_DATA_A driver{};
  driver.cbSize = sizeof driver;
  if (dev::SetupDiEnumDeviceInfo(info_set_, 0, &info) == 0) {
    log_->error("failed to get device info err=", dev::GetLastError());
  } else if (dev::SetupDiBuildDriverInfoList(info_set_, &info, dev::SPDIT_COMPATDRIVER) == 0) {
    log_->error("failed err=", dev::GetLastError());
  } else {
    have_driver =
        dev::SetupDiEnumDriverInfoA(info_set_, &info, dev::SPDIT_COMPATDRIVER, 0, &driver) != 0;
  }
  if (have_driver) {
    auto version = std::make_shared<zq_version>();
    // Each of the four parts keeps only the low 8 bits of its 16-bit field; 0x0001000200030004
    // reads as 1.2.3.4.
    const uint64_t v = driver.DriverVersion;
    version->major = static_cast<uint8_t>(v >> 48);
    version->minor = static_cast<uint8_t>(v >> 32);
    version->build = static_cast<uint8_t>(v >> 16);
    version->revision = static_cast<uint8_t>(v);
    {
      // Stored under state_mu_ because record_driver_version() reads it from other threads.
      MutexLock lock(state_mu_);
      driver_version_ = version;
    }
    log_->info("driver version:",
               std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                   std::to_string(version->build) + "." + std::to_string(version->revision));
  } else {
    log_->error("driver info err=", dev::GetLastError());
  }

  dev::SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (dev::SetupDiEnumDeviceInterfaces(info_set_, nullptr, &oxalink::GUID_DEVINTERFACE_OXALINK,
                                       static_cast<DWORD>(index_), &data) == 0) {
    log_->error("SetupDiEnumDeviceInterfaces failed, Error: ", dev::GetLastError());
    return false;
  }
  DWORD required = 0;
  // The first call has no buffer. It is expected to fail with ERROR_INSUFFICIENT_BUFFER and report
  // the size it needs; any other failure ends the enumeration.
  if (dev::SetupDiGetDeviceInterfaceDetailA(info_set_, &data, nullptr, 0, &required, nullptr) ==
          0 &&
      dev::GetLastError() != dev::ERROR_INSUFFICIENT_BUFFER) {
    log_->error("SetupDiGetDeviceInterfaceDetail failed, Error: ", dev::GetLastError());
    return false;
  }
  // The size comes from the enumeration: it must at least hold the record's fixed part.
  if (required < sizeof(dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    log_->error("SetupDiGetDeviceInterfaceDetail failed, Error: ", dev::GetLastError());
    return false;
  }
  // The buffer is one byte longer than needed and zero-filled. cbSize must be the fixed record
  // size, not the buffer size.
  std::vector<uint8_t> buffer(required + 1, 0);
  auto* detail = reinterpret_cast<dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  detail->cbSize = sizeof(dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  // The pointer is taken again from detail_ after the move. From this point detail_ is non-empty
  // even if the next call fails, so open_device() never enumerates again.
  detail_ = std::move(buffer);
  detail = reinterpret_cast<dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail_.data());
  if (dev::SetupDiGetDeviceInterfaceDetailA(info_set_, &data, detail, required, nullptr, nullptr) ==
      0) {
    log_->error("SetupDiGetDeviceInterfaceDetail failed, Error: ", dev::GetLastError());
    return false;
  }
  log_->info("enumerated device: ", index_);
  return true;
}

// Only the first call can open the device. Any later call returns false, whether or not the first
// one succeeded.
bool Oxa2PcieIO::open_device() {
  if (!detail_.empty()) {
    return false;  // enumerated once already: no new attempt
  }
  if (!enumerate_device()) {
    return false;
  }
  const auto* detail =
      reinterpret_cast<const dev::SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detail_.data());
  log_->info("Creating Oxa2 PCIe device handle, device path = ", detail->DevicePath);
  // Opens an existing device for read and write, shared with other openers, for synchronous I/O.
  device_ = dev::CreateFileA(detail->DevicePath, dev::GENERIC_READ | dev::GENERIC_WRITE,
                             dev::FILE_SHARE_READ | dev::FILE_SHARE_WRITE, nullptr,
                             dev::OPEN_EXISTING, 0, nullptr);
  if (!device_open()) {
    log_->error("Oxa2 PCIe device handle creation failed.  Error: ", dev::GetLastError());
    return false;
  }
  log_->info("Oxa2 PCIe device handle created.. handle = ", device_);
  return true;
}

// Addresses in the register range go through BAR2 at their offset from kRegisterStart, so
// 0x10005114 becomes offset 0x5114. Other addresses become a 4-byte buffer read, which takes
// io_mu_ again and needs the recursive mutex. Any failure yields 0.
uint32_t Oxa2PcieIO::reg_read32(uint64_t address, ContextPtr context) {
  RecursiveMutexLock lock(io_mu_);
  uint32_t value = 0;
  if (in_register_range(address)) {
    if (!read_mmio(kSectionBar2, static_cast<uint32_t>(address - kRegisterStart), &value,
                   sizeof value)) {
      return 0;
    }
    return value;
  }
  if (buf_read(address, &value, sizeof value, std::move(context)) != 0) {
    return 0;
  }
  return value;
}

int Oxa2PcieIO::reg_read(uint64_t address, uint32_t& value, ContextPtr context) {
  // Always returns 0; a failure shows only as a value of 0.
  value = reg_read32(address, std::move(context));
  return 0;
}

int Oxa2PcieIO::reg_write(uint64_t address, uint32_t value, ContextPtr context) {
  RecursiveMutexLock lock(io_mu_);
  // A register write failure answers 1; writes elsewhere return the buffer transfer's status.
  if (in_register_range(address)) {
    return write_mmio(kSectionBar2, static_cast<uint32_t>(address - kRegisterStart), &value,
                      sizeof value)
               ? 0
               : 1;
  }
  return buf_write(address, &value, sizeof value, std::move(context));
}

std::string Oxa2PcieIO::get_name() { return name_; }

// Creates the record on first use, under state_mu_, so concurrent callers share a single record.
std::shared_ptr<dev_info> Oxa2PcieIO::ensure_dev_info() {
  MutexLock lock(state_mu_);
  if (!dev_info_) {
    dev_info_ = std::make_shared<dev_info>();
  }
  return dev_info_;
}

int Oxa2PcieIO::set_pcie_interface() {
  MutexLock lock(state_mu_);
  if (!dev_info_) {
    dev_info_ = std::make_shared<dev_info>();
  }
  dev_info_->interface_type = kOxaInterfacePcie;
  return 0;
}

// Null until set_pcie_interface() or ensure_dev_info() has created the record.
std::shared_ptr<dev_info> Oxa2PcieIO::get_device_info() {
  MutexLock lock(state_mu_);
  return dev_info_;
}

std::shared_ptr<zq_version> Oxa2PcieIO::record_driver_version() {
  MutexLock lock(state_mu_);
  return driver_version_;
}

std::array<Oxa2PcieIO::BarRecord, 3> Oxa2PcieIO::bars() const { return bars_; }

std::optional<uint64_t> Oxa2PcieIO::dma_bus_address() const { return dma_bus_address_; }

}  // namespace vlt::zeu::oxadevice::oxa2device
