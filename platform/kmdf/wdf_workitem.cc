// Work items: one thread per item, started at its first enqueue.
#include "platform/kmdf/wdf.h"

namespace vlt::zeu::platform::kmdf {

// Waits until no run is queued or in progress before setting stop_, so a pending enqueue still
// runs once; the notify then lets run() exit and the join return.
WorkItemRec::~WorkItemRec() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queued_ && !running_; });
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  cleanup();
}

// An enqueue while one is still queued merges into it; the thread starts on the first enqueue
// only.
void WorkItemRec::enqueue() {
  {
    std::lock_guard lock(mu_);
    if (queued_) {
      return;
    }
    queued_ = true;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    }
  }
  cv_.notify_all();
}

// Returns once nothing is queued and no callback is running; an enqueue made after that is not
// waited for.
void WorkItemRec::flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !queued_ && !running_; });
}

void WorkItemRec::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return queued_ || stop_; });
    if (stop_) {
      return;
    }
    // queued_ is cleared before the callback, so an enqueue made during the callback queues one
    // more run.
    queued_ = false;
    running_ = true;
    lock.unlock();
    // The lock is released around the callback so that the callback can call enqueue, which takes
    // mu_.
    config.EvtWorkItemFunc(this);
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

NTSTATUS WdfWorkItemCreate(WDF_WORKITEM_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes,
                           WDFWORKITEM* work_item) {
  if (config == nullptr || config->EvtWorkItemFunc == nullptr || attributes == nullptr ||
      attributes->ParentObject == nullptr || work_item == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (config->AutomaticSerialization) {
    return STATUS_NOT_SUPPORTED;
  }
  // The parent must be a device record, which owns the item in its work_items list.
  auto* parent = dynamic_cast<DeviceRec*>(attributes->ParentObject);
  if (parent == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto item = std::make_unique<WorkItemRec>();
  item->config = *config;
  item->parent = parent;
  item->set_attributes(attributes);
  *work_item = item.get();
  parent->work_items.push_back(std::move(item));
  return STATUS_SUCCESS;
}

void WdfWorkItemEnqueue(WDFWORKITEM work_item) {
  if (work_item != nullptr) {
    work_item->enqueue();
  }
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM work_item) {
  return work_item == nullptr ? nullptr : work_item->parent;
}

void WdfWorkItemFlush(WDFWORKITEM work_item) {
  if (work_item != nullptr) {
    work_item->flush();
  }
}

}  // namespace vlt::zeu::platform::kmdf
