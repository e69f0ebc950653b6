// Test support: an IOxaIO that keeps registers and memory in maps and records every call, for
// tests of the chip system API and of code above IOxaIO. Thread-safe (one lock).
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oxadevice/i_oxa_io.h"

namespace vlt::zeu::oxadevice::testing {

class FakeOxaIO final : public IOxaIO {
 public:
  enum class Op { kRegRead, kRegWrite, kBufRead, kBufWrite };
  struct Call {
    Op op;
    uint64_t address;
    uint64_t length;  // bytes; 4 for register operations
    uint32_t value;   // register value (reads: the value answered); first word of a buffer
  };

  static std::shared_ptr<FakeOxaIO> make() { return std::make_shared<FakeOxaIO>(); }

  uint32_t reg_read32(uint64_t address, ContextPtr) override {
    std::lock_guard lock(mu_);
    uint32_t value = 0;
    auto script = scripted_.find(address);
    if (script != scripted_.end() && !script->second.empty()) {
      value = script->second.front();
      script->second.pop_front();
    } else if (auto it = words_.find(address); it != words_.end()) {
      value = it->second;
    }
    calls_.push_back({Op::kRegRead, address, 4, value});
    return value;
  }
  // Answers ZQ_ENDPOINT_DMA_FAILED with a value of 0 while register reads fail.
  int reg_read(uint64_t address, uint32_t& value, ContextPtr context) override {
    value = reg_read32(address, std::move(context));
    std::lock_guard lock(mu_);
    if (fail_register_reads_) {
      value = 0;
      return 500;
    }
    return 0;
  }
  // A write to an address set to fail answers ZQ_ENDPOINT_DMA_FAILED and stores nothing.
  int reg_write(uint64_t address, uint32_t value, ContextPtr) override {
    std::lock_guard lock(mu_);
    calls_.push_back({Op::kRegWrite, address, 4, value});
    if (failing_writes_.count(address) != 0) {
      return 500;
    }
    words_[address] = value;
    return 0;
  }
  // A read that touches a failing range moves nothing into the destination.
  int buf_read(uint64_t address, void* destination, uint64_t length, ContextPtr) override {
    std::lock_guard lock(mu_);
    auto* out = static_cast<uint8_t*>(destination);
    for (const auto& [start, end] : failing_reads_) {
      if (address < end && start < address + length) {
        calls_.push_back({Op::kBufRead, address, length, 0});
        return 500;
      }
    }
    // Only the bytes ever written are visited, so large reads of untouched memory stay cheap.
    std::memset(out, 0, length);
    for (auto it = bytes_.lower_bound(address); it != bytes_.end() && it->first < address + length;
         ++it) {
      out[it->first - address] = it->second;
    }
    uint32_t first = 0;
    std::memcpy(&first, out, length < 4 ? length : 4);
    calls_.push_back({Op::kBufRead, address, length, first});
    if (length >= 4 && wrong_reads_.contains(address)) {
      out[0] ^= 0x80;
    }
    return fail_buffers_ ? 500 : 0;
  }
  int buf_write(uint64_t address, const void* source, uint64_t length, ContextPtr) override {
    std::lock_guard lock(mu_);
    const auto* in = static_cast<const uint8_t*>(source);
    for (uint64_t i = 0; i < length; ++i) {
      bytes_[address + i] = in[i];
    }
    uint32_t first = 0;
    std::memcpy(&first, in, length < 4 ? length : 4);
    calls_.push_back({Op::kBufWrite, address, length, first});
    return fail_buffers_ ? 500 : 0;
  }
  std::string get_name() override { return "FakeOxaIO"; }
  // Answers ZQ_ENDPOINT_DMA_FAILED, and sets nothing up, while set to fail.
  int set_pcie_interface() override {
    std::lock_guard lock(mu_);
    if (fail_set_pcie_interface_) {
      return 500;
    }
    if (!info_) {
      info_ = std::make_shared<dev_info>();
    }
    info_->interface_type = kOxaInterfacePcie;
    return 0;
  }
  std::shared_ptr<dev_info> get_device_info() override {
    std::lock_guard lock(mu_);
    return info_;
  }
  std::shared_ptr<zq_version> record_driver_version() override { return nullptr; }
  uint32_t get_temperature(int, ContextPtr) override { return 0; }
  int get_thermal_state(ContextPtr) override { return 4; }
  int reserved() override { return 0; }
  int init() override { return 0; }
  int run() override { return 0; }
  int exit() override { return 0; }

  // ---- Set-up and inspection ----
  void set_word(uint64_t address, uint32_t value) {
    std::lock_guard lock(mu_);
    words_[address] = value;
  }
  // Reads of `address` answer these values first, in order, then the stored word.
  void script_reads(uint64_t address, std::vector<uint32_t> values) {
    std::lock_guard lock(mu_);
    auto& q = scripted_[address];
    q.insert(q.end(), values.begin(), values.end());
  }
  // Buffer transfers answer ZQ_ENDPOINT_DMA_FAILED (their data still moves).
  void fail_buffers(bool on) {
    std::lock_guard lock(mu_);
    fail_buffers_ = on;
  }
  // Buffer reads that touch [start, start + length) answer ZQ_ENDPOINT_DMA_FAILED.
  void fail_reads(uint64_t start, uint64_t length) {
    std::lock_guard lock(mu_);
    failing_reads_.emplace_back(start, start + length);
  }
  // Buffer reads of 4 bytes or more that start at `address` answer a wrong first word (bit 7 of
  // its first byte flipped); the stored bytes stay right.
  void answer_wrong_word(uint64_t address) {
    std::lock_guard lock(mu_);
    wrong_reads_.insert(address);
  }
  void fail_set_pcie_interface(bool on) {
    std::lock_guard lock(mu_);
    fail_set_pcie_interface_ = on;
  }
  // Register reads answer ZQ_ENDPOINT_DMA_FAILED and the value 0.
  void fail_register_reads(bool on) {
    std::lock_guard lock(mu_);
    fail_register_reads_ = on;
  }
  // Register writes to `address` fail (on) or succeed again (off).
  void fail_register_writes(uint64_t address, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      failing_writes_.insert(address);
    } else {
      failing_writes_.erase(address);
    }
  }
  uint32_t word(uint64_t address) {
    std::lock_guard lock(mu_);
    auto it = words_.find(address);
    return it == words_.end() ? 0 : it->second;
  }
  std::vector<Call> take_calls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, uint32_t> words_;
  std::map<uint64_t, std::deque<uint32_t>> scripted_;
  std::map<uint64_t, uint8_t> bytes_;
  std::vector<Call> calls_;
  std::shared_ptr<dev_info> info_;
  bool fail_buffers_ = false;
  bool fail_register_reads_ = false;
  bool fail_set_pcie_interface_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> failing_reads_;  // [start, end)
  std::set<uint64_t> failing_writes_;
  std::set<uint64_t> wrong_reads_;
};

}  // namespace vlt::zeu::oxadevice::testing
