// A device for tests of device management and flows: records state changes and aborts, and can
// hold the next state change until released (to catch a flow in the middle of its work). Memory
// reads go to the chip I/O it is given (none: zeros) under the device's access rule.
// Thread-safe.
#pragma once

#include <oxa/zq_status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oxadevice/i_oxa_io.h"
#include "proxy/device_manager/i_device.h"

namespace vlt::zeu::proxy::device_manager::testing {

class FakeDevice : public IDevice {
 public:
  explicit FakeDevice(uint64_t id, std::shared_ptr<IOxaIO> io = nullptr)
      : id_(id), io_(std::move(io)) {}

  std::string get_name() override { return "Device_" + std::to_string(id_); }
  int init() override { return init_status_; }
  int run() override { return 0; }
  int exit() override { return 0; }
  ENDPOINT_STATE get_device_state() override {
    std::lock_guard lock(mu_);
    return state_;
  }
  uint64_t get_id() override { return id_; }
  uint64_t get_key() override { return id_; }
  int buf_read(uint64_t address, void* buffer, uint64_t size,
               std::shared_ptr<api_context::Context> context) override {
    if (size == 0) {
      return ZQ_INVALID_VALUE;
    }
    const ENDPOINT_STATE state = get_device_state();
    if (state == ENDPOINT_STATE_NOT_READY || state == ENDPOINT_STATE_REINIT_FAILED) {
      return ZQ_ENDPOINT_NOT_REACHABLE;
    }
    if (!io_) {
      std::memset(buffer, 0, size);
      return ZQ_SUCCESS;
    }
    return io_->buf_read(address, buffer, size, std::move(context));
  }
  int set_device_state(ENDPOINT_STATE state) override {
    std::unique_lock lock(mu_);
    if (gate_armed_) {
      gate_armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_; });
    }
    state_ = state;
    states_.push_back(state);
    return 0;
  }
  int abort_queued_flows() override {
    std::lock_guard lock(mu_);
    ++aborts_;
    return 0;
  }

  // The next set_device_state waits until release_gate.
  void arm_gate() {
    std::lock_guard lock(mu_);
    gate_armed_ = true;
  }
  bool wait_until_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return held_; });
  }
  void release_gate() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }

  std::vector<ENDPOINT_STATE> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  int aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }
  int init_status_ = 0;

 private:
  const uint64_t id_;
  const std::shared_ptr<IOxaIO> io_;
  std::mutex mu_;
  std::condition_variable cv_;
  ENDPOINT_STATE state_ = ENDPOINT_STATE_NOT_READY;
  std::vector<ENDPOINT_STATE> states_;
  int aborts_ = 0;
  bool gate_armed_ = false;
  bool held_ = false;
};

}  // namespace vlt::zeu::proxy::device_manager::testing
