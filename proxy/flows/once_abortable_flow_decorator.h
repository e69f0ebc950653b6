// Wraps a flow so that it can be aborted once: the first abort reaches the wrapped flow, and from
// then on every step through the decorator answers what that abort returned without reaching the
// wrapped flow. The debug-access flows travel in one. Thread-safe: the decorator's mutex is held
// for the whole of each forwarded step, so an abort waits for a running init or run, and no step
// starts through the decorator after an abort. The runner steps the wrapped flow itself (its run
// queues the wrapped flow), not the decorator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "proxy/flows/base_flow.h"
#include "proxy/flows/i_flow.h"
#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::proxy::flows {

class OnceAbortableFlowDecorator : public IFlow, public lb::IWorkItem {
 public:
  explicit OnceAbortableFlowDecorator(std::shared_ptr<BaseFlow> flow);

  // Without the lock.
  const std::string& get_instance_name() override { return flow_->get_instance_name(); }
  // The kept abort result once aborted; else the wrapped flow's result.
  int run() override EXCLUDES(mutex_);
  int begin() override EXCLUDES(mutex_);
  int wait() override EXCLUDES(mutex_);
  // False: the wrapped flows are not waited for by a results task.
  bool when_wait_ready(std::function<void()> /*ready*/) override { return false; }
  int finish() override EXCLUDES(mutex_);
  int init() override EXCLUDES(mutex_);
  // The first call aborts the wrapped flow and keeps its result; every call returns that result.
  int abort() override EXCLUDES(mutex_);
  // 0 without reaching the wrapped flow.
  int wait_for_completion() override { return 0; }
  FlowState get_state() override EXCLUDES(mutex_);
  int get_status() override EXCLUDES(mutex_);
  void set_state(FlowState state) override EXCLUDES(mutex_);
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() override
      EXCLUDES(mutex_);
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override {
    return flow_->get_parent_flow();
  }
  std::shared_ptr<device_manager::IDevice> get_device() override { return flow_->get_device(); }

  // The wrapped flow's work-item view, without the lock.
  uint64_t get_work_id() override { return work_item_->get_work_id(); }
  int32_t get_work_type() override { return work_item_->get_work_type(); }
  int32_t get_cycles() override { return work_item_->get_cycles(); }
  std::optional<double> get_latency() override { return work_item_->get_latency(); }
  int set_latency(std::optional<double> latency) override {
    return work_item_->set_latency(latency);
  }
  int remove_from_active_load() override { return work_item_->remove_from_active_load(); }

 private:
  template <typename Step>
  int forward_step(Step step) EXCLUDES(mutex_);

  const std::shared_ptr<IFlow> flow_;
  const std::shared_ptr<lb::IWorkItem> work_item_;
  Mutex mutex_;
  bool aborted_ GUARDED_BY(mutex_) = false;
  int32_t abort_result_ GUARDED_BY(mutex_) = 0;
};

}  // namespace vlt::zeu::proxy::flows
