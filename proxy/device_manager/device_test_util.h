// Test support for the device's tests: a flow that records which task ran which of its steps and
// can hold its begin until released, the host-interface register addresses of queue 6, and the
// values a fake chip I/O saw written to a register. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/thread_name.h"
#include "oxadevice/fake_oxa_io.h"
#include "proxy/flows/stub_flow.h"
#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::proxy::device_manager::testing {

// Queue 6, the service queue.
inline constexpr uint64_t kReqPort = 0x10000060;
inline constexpr uint64_t kRspPort = 0x10000460;
inline constexpr uint64_t kReqDepth = 0x10000A1C;
inline constexpr uint64_t kReqOccupancy = 0x1000101C;
inline constexpr uint64_t kRspOccupancy = 0x1000111C;

// The values written to the register at `address`, in order.
inline std::vector<uint32_t> writes_to(
    const std::vector<oxadevice::testing::FakeOxaIO::Call>& calls, uint64_t address) {
  std::vector<uint32_t> values;
  for (const auto& call : calls) {
    if (call.op == oxadevice::testing::FakeOxaIO::Op::kRegWrite && call.address == address) {
      values.push_back(call.value);
    }
  }
  return values;
}

class StepFlow : public flows::testing::StubFlow, public lb::IWorkItem {
 public:
  struct Step {
    std::string step;
    std::string thread;  // the task that ran it
  };

  StepFlow(std::string name, int32_t work_type, std::optional<double> latency = std::nullopt)
      : name_(std::move(name)), work_type_(work_type), latency_(latency) {}

  // ---- Set-up ----
  void set_begin_status(int status) {
    std::lock_guard lock(mu_);
    begin_status_ = status;
  }
  // begin runs `body` (after a hold) and answers its status instead of the one set.
  void set_begin(std::function<int()> body) {
    std::lock_guard lock(mu_);
    begin_body_ = std::move(body);
  }
  // begin waits until release_begin.
  void hold_begin() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release_begin() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // The flow says when its wait is ready: not before `answer`.
  void answer_later() {
    std::lock_guard lock(mu_);
    tells_ready_ = true;
  }
  // What its wait waits for is in: the readiness action given meanwhile runs (later ones at once).
  void answer() {
    std::function<void()> ready;
    {
      std::lock_guard lock(mu_);
      answered_ = true;
      ready.swap(ready_);
    }
    if (ready) {
      ready();
    }
  }

  // ---- Inspection ----
  std::vector<Step> steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }
  std::vector<std::string> step_names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& s : steps_) {
      names.push_back(s.step);
    }
    return names;
  }
  // Waits until `count` steps were taken (a generous bound: the test expects them).
  bool wait_for_steps(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return steps_.size() >= count; });
  }

  // ---- IWorkItem ----
  const std::string& get_instance_name() override { return name_; }
  uint64_t get_work_id() override { return 0; }
  int32_t get_work_type() override { return work_type_; }
  int32_t get_cycles() override { return 0; }
  std::optional<double> get_latency() override {
    std::lock_guard lock(mu_);
    return latency_;
  }
  int set_latency(std::optional<double> latency) override {
    std::lock_guard lock(mu_);
    latency_ = latency;
    return 0;
  }
  int remove_from_active_load() override { return 0; }

  // ---- IFlow ----
  int run() override { return 0; }
  int begin() override {
    std::unique_lock lock(mu_);
    record("begin");
    cv_.wait(lock, [this] { return !holding_; });
    if (!begin_body_) {
      return begin_status_;
    }
    const std::function<int()> body = begin_body_;
    lock.unlock();
    return body();
  }
  int wait() override { return record_locked("wait"); }
  bool when_wait_ready(std::function<void()> ready) override {
    {
      std::lock_guard lock(mu_);
      if (!tells_ready_) {
        return false;
      }
      if (!answered_) {
        ready_ = std::move(ready);
        return true;
      }
    }
    ready();
    return true;
  }
  int finish() override { return record_locked("finish"); }
  int abort() override { return record_locked("abort"); }
  int init() override { return 0; }

 private:
  void record(const char* step) {
    std::string thread;
    int32_t id = 0;
    logger::get_thread_name(thread, id);
    steps_.push_back({step, thread});
    cv_.notify_all();
  }
  int record_locked(const char* step) {
    std::lock_guard lock(mu_);
    record(step);
    return 0;
  }

  const std::string name_;
  const int32_t work_type_;
  std::optional<double> latency_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Step> steps_;
  int begin_status_ = 0;
  std::function<int()> begin_body_;
  bool holding_ = false;
  bool tells_ready_ = false;
  bool answered_ = false;
  std::function<void()> ready_;
};

}  // namespace vlt::zeu::proxy::device_manager::testing
