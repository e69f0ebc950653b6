// Test support for the device's memory, context and reading tests: a chip I/O that counts what
// reaches it without keeping bytes (large transfers cost nothing), a tensor at a fixed address,
// and a sparse file mapped as a model section.
// Thread-safe where it says so; otherwise the test thread only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/files/memory_mapped_file.h"
#include "oxadevice/i_oxa_io.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_bin.h"
#include "proxy/tensor_manager/i_ios_buffer.h"
#include "proxy/tensor_manager/i_tensor.h"

namespace vlt::zeu::proxy::device_manager::testing {

// The working directory moved to `dir` for the object's life (the test thread only).
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(previous_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// Records buffer writes (address, length, source) and counts every other access; the write
// numbered `failing_write` (from 0) answers ZQ_ENDPOINT_DMA_FAILED. Thread-safe.
class CountingIO final : public IOxaIO {
 public:
  struct Write {
    uint64_t address;
    uint64_t length;
    const void* source;
  };

  uint32_t reg_read32(uint64_t, ContextPtr) override { return count(); }
  int reg_read(uint64_t, uint32_t& value, ContextPtr) override {
    value = count();
    return 0;
  }
  int reg_write(uint64_t, uint32_t, ContextPtr) override { return count(); }
  int buf_read(uint64_t, void*, uint64_t, ContextPtr) override { return count(); }
  int buf_write(uint64_t address, const void* source, uint64_t length, ContextPtr) override {
    std::lock_guard lock(mu_);
    ++accesses_;
    const bool fails = writes_.size() == failing_write_;
    writes_.push_back({address, length, source});
    return fails ? 500 : 0;
  }
  std::string get_name() override { return "CountingIO"; }
  int set_pcie_interface() override { return 0; }
  std::shared_ptr<dev_info> get_device_info() override { return nullptr; }
  std::shared_ptr<zq_version> record_driver_version() override { return nullptr; }
  uint32_t get_temperature(int, ContextPtr) override { return count(); }
  int get_thermal_state(ContextPtr) override { return static_cast<int>(count()) + 4; }
  int reserved() override { return 0; }
  int init() override { return 0; }
  int run() override { return 0; }
  int exit() override { return 0; }

  void fail_write(size_t index) {
    std::lock_guard lock(mu_);
    failing_write_ = index;
  }
  std::vector<Write> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  uint64_t accesses() {
    std::lock_guard lock(mu_);
    return accesses_;
  }

 private:
  uint32_t count() {
    std::lock_guard lock(mu_);
    ++accesses_;
    return 0;
  }

  std::mutex mu_;
  std::vector<Write> writes_;
  uint64_t accesses_ = 0;
  size_t failing_write_ = SIZE_MAX;
};

// A tensor at a fixed address. Immutable.
class FixedTensor final : public tensor_manager::ITensor {
 public:
  FixedTensor(uint64_t address, uint64_t size) : address_(address), size_(size) {}
  [[nodiscard]] uint64_t get_address() const override { return address_; }
  [[nodiscard]] std::shared_ptr<uint64_t> get_address_ptr() const override {
    return std::make_shared<uint64_t>(address_);
  }
  [[nodiscard]] uint64_t get_size() const override { return size_; }
  [[nodiscard]] std::string get_name() const override { return "fixed"; }
  [[nodiscard]] std::string get_owner() const override { return "test"; }
  [[nodiscard]] uint64_t get_tensor_id() const override { return 0; }
  [[nodiscard]] bool is_flagged() const override { return false; }
  void set_flag() override {}
  bool deallocate() override { return true; }

 private:
  const uint64_t address_;
  const uint64_t size_;
};

// A mapped model section over a sparse file of `size` bytes in `dir` (no disk or memory is used
// until read). Empty when the file cannot be made or mapped.
inline std::shared_ptr<model::IModelBin> sparse_mapped_bin(const std::filesystem::path& dir,
                                                           uint64_t size) {
  const auto path = dir / ("section_" + std::to_string(size));
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) {
    return nullptr;
  }
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  auto mapping = sized ? utils::create_memory_mapped_file(path) : nullptr;
  if (!mapping) {
    return nullptr;
  }
  return std::make_shared<model::MMapModelBin>("mapped", model::kCmdStreamBin, 0, mapping);
}

// The 204 bytes the firmware must find at 0x8E000000 for a vision model: `sections` by section
// kind, the first three buffer sets of `sets` (an absent tensor is address 0).
inline std::array<uint8_t, 204> vision_context_bytes(
    uint32_t cp, const std::vector<std::shared_ptr<tensor_manager::ITensor>>& sections,
    const std::vector<std::shared_ptr<tensor_manager::IIOSBuffer>>& sets,
    const model::IModel& model, uint32_t length) {
  std::array<uint8_t, 204> bytes{};
  const auto put = [&](size_t at, auto value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  };
  const auto address = [](const std::shared_ptr<tensor_manager::ITensor>& tensor) {
    return tensor ? tensor->get_address() : uint64_t{0};
  };
  const uint64_t cmd = address(sections[model::kCmdStreamBin]);
  put(0, cp);
  put(4, address(sections[model::kNnpKernelBin]));
  put(12, address(sections[model::kWeightsBin]));
  put(20, address(sections[model::kParamsBin]));
  put(28, static_cast<uint32_t>(address(sections[model::kVpuKernelBin])));
  put(32, address(sections[model::kVpuParamsBin]));
  put(40, cmd);
  put(48, uint64_t{length});
  put(56, static_cast<uint64_t>(model.get_last_sg_qid()));
  put(64, static_cast<uint64_t>(model.get_last_sg_pktid()));
  put(72, static_cast<uint64_t>(model.get_last_sg_cmdid()));
  put(80, cmd + length - 4);
  for (size_t set = 0; set < 3; ++set) {
    put(88 + 8 * set, address(sets[set]->get_input_tensor()));
    put(112 + 8 * set, address(sets[set]->get_output_tensor()));
    put(136 + 8 * set, address(sets[set]->get_scratch_tensor()));
  }
  put(184, uint64_t{500});
  if (model.get_model_name() == "VIT_577") {
    put(192, uint64_t{0x12000000});
    put(200, uint32_t{577});
  }
  return bytes;
}

}  // namespace vlt::zeu::proxy::device_manager::testing
