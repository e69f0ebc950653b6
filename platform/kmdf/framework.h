// The framework objects behind the handles of wdf.h. The driver reaches them only through the
// wdf.h calls; the driver host and the framework functions use the members. A device's objects
// are changed on its PnP path before the device starts and on its I/O path under the device's
// lock afterwards (see DeviceSlot in driver_host.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "platform/kmdf/wdf.h"

namespace vlt::zeu::platform::oxa2sim {
class PciFunction;
}

namespace vlt::zeu::platform::kmdf {

class DeviceSlot;

class WdfObjectRec {
 public:
  WdfObjectRec() = default;
  WdfObjectRec(const WdfObjectRec&) = delete;
  WdfObjectRec& operator=(const WdfObjectRec&) = delete;
  // Runs the cleanup callback if cleanup() did not, then the destroy callback, then frees the
  // context.
  virtual ~WdfObjectRec();

  // Takes the callbacks and creates the context the attributes name (null: none).
  void set_attributes(const WDF_OBJECT_ATTRIBUTES* attributes);
  [[nodiscard]] void* context(const WDF_OBJECT_CONTEXT_TYPE_INFO* info) const;
  // Adds a context of another type (WdfObjectAllocateContext); false when it has one already.
  bool add_context(const WDF_OBJECT_CONTEXT_TYPE_INFO* info, void** context);
  // Runs the cleanup callback once.
  void cleanup();
  [[nodiscard]] WDF_SYNCHRONIZATION_SCOPE synchronization_scope() const { return scope_; }

 private:
  // A context this small is made in the object (no allocation for a request's context).
  static constexpr size_t kInlineContextBytes = 16;

  const WDF_OBJECT_CONTEXT_TYPE_INFO* context_type_ = nullptr;
  void* context_ = nullptr;
  bool context_inline_ = false;
  alignas(std::max_align_t) unsigned char inline_context_[kInlineContextBytes];
  std::vector<std::pair<const WDF_OBJECT_CONTEXT_TYPE_INFO*, void*>> more_contexts_;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
  WDF_SYNCHRONIZATION_SCOPE scope_ = WdfSynchronizationScopeInheritFromParent;
  bool cleaned_ = false;
};

class StringRec : public WdfObjectRec {
 public:
  std::wstring text;
};

class DriverRec : public WdfObjectRec {
 public:
  ~DriverRec() override;
  PDRIVER_OBJECT wdm_object = nullptr;
  WDF_DRIVER_CONFIG config{};
  std::vector<std::unique_ptr<StringRec>> strings;
};

struct DeviceInitRec {
  struct Preprocess {
    PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback = nullptr;
    UCHAR major = 0;
    std::vector<UCHAR> minors;  // empty: every minor function
  };

  DeviceSlot* slot = nullptr;
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  WDF_POWER_POLICY_EVENT_CALLBACKS policy{};
  WDF_IO_TYPE_CONFIG io{};
  std::optional<WDF_OBJECT_ATTRIBUTES> request_attributes;
  std::vector<Preprocess> preprocess;
};

class QueueRec : public WdfObjectRec {
 public:
  DeviceRec* device = nullptr;
  WDF_IO_QUEUE_CONFIG config{};
  std::deque<RequestRec*> pending;  // requests waiting in a manual queue
};

class RequestRec : public WdfObjectRec {
 public:
  WDF_REQUEST_TYPE type = WdfRequestTypeDeviceControl;
  ULONG code = 0;
  // Buffers as the driver sees them; `*_available` is false where the transfer type gives the
  // driver no buffer to retrieve.
  void* input = nullptr;
  size_t input_length = 0;
  bool input_available = true;
  void* output = nullptr;
  size_t output_length = 0;
  bool output_available = true;
  QueueRec* queue = nullptr;

  // Completion; the submitting thread waits on `done`.
  Mutex mu;
  CondVar done{&mu};
  bool completed GUARDED_BY(mu) = false;
  NTSTATUS status GUARDED_BY(mu) = STATUS_PENDING;
  ULONG_PTR information GUARDED_BY(mu) = 0;
  // Completed by the thread that delivers it, while it does (a register access, the usual case):
  // no other thread reaches the request then, so its completion takes no lock and wakes no one.
  // Touched by that thread alone.
  bool completed_in_delivery = false;
};

// Marks `request` as being delivered by the calling thread for the scope's life (submit): the
// request calls made on this thread for it meanwhile need no lock.
class DeliveryScope {
 public:
  explicit DeliveryScope(const RequestRec* request);
  ~DeliveryScope();
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
  // Whether the calling thread is delivering `request` now.
  [[nodiscard]] static bool delivering(const RequestRec* request);

 private:
  const RequestRec* saved_;
};

class CommonBufferRec : public WdfObjectRec {
 public:
  // Withdraws the buffer from the function and frees it.
  ~CommonBufferRec() override;
  uint8_t* memory = nullptr;
  size_t length = 0;
  PHYSICAL_ADDRESS logical{};
  oxa2sim::PciFunction* function = nullptr;
};

class DmaEnablerRec : public WdfObjectRec {
 public:
  ~DmaEnablerRec() override;
  DeviceRec* device = nullptr;
  WDF_DMA_ENABLER_CONFIG config{};
  std::vector<std::unique_ptr<CommonBufferRec>> buffers;
};

class ResourceListRec : public WdfObjectRec {
 public:
  std::vector<std::optional<CM_PARTIAL_RESOURCE_DESCRIPTOR>> entries;
};

class IoTargetRec : public WdfObjectRec {
 public:
  DeviceRec* device = nullptr;
};

class WorkItemRec : public WdfObjectRec {
 public:
  // Waits for a queued or running callback, then ends the item's thread.
  ~WorkItemRec() override;
  WDF_WORKITEM_CONFIG config{};
  DeviceRec* parent = nullptr;

  void enqueue();
  void flush();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;   // guarded by mu_
  bool running_ = false;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread thread_;    // started at the first enqueue
};

class DeviceRec : public WdfObjectRec {
 public:
  ~DeviceRec() override;
  DriverRec* driver = nullptr;
  DeviceSlot* slot = nullptr;
  DeviceInitRec init;
  std::vector<std::unique_ptr<QueueRec>> queues;
  QueueRec* default_queue = nullptr;
  std::map<WDF_REQUEST_TYPE, QueueRec*> dispatch;
  std::vector<std::unique_ptr<DmaEnablerRec>> enablers;
  ULONG alignment = 0;
  std::optional<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> idle_settings;
  std::atomic<int> stop_idle_count{0};  // stop-idle calls not yet resumed
  IoTargetRec io_target;
  DEVICE_OBJECT pdo{};
  std::vector<std::unique_ptr<WorkItemRec>> work_items;
};

// Hands a request to a queue: a manual queue keeps it, other queues call their callback for the
// request type (or the default callback; without one the request completes with
// STATUS_INVALID_DEVICE_REQUEST). The caller holds the device's lock.
void deliver_request(QueueRec* queue, RequestRec& request);

}  // namespace vlt::zeu::platform::kmdf
