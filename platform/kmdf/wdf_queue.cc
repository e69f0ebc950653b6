// I/O queues and requests.
#include <algorithm>

#include "platform/kmdf/debug_print.h"
#include "platform/kmdf/driver_host.h"
#include "platform/kmdf/wdf.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// Shared body of the input and output retrieval calls. The outputs are cleared before any other
// check, so every failure after the null check leaves *out null and *out_length 0. An unavailable
// buffer fails with STATUS_INVALID_DEVICE_REQUEST before its size is looked at. A null or empty
// buffer fails as too small even when minimum is 0, and length 8 with minimum 16 fails the same
// way.
NTSTATUS retrieve(void* buffer, size_t length, bool available, size_t minimum, PVOID* out,
                  size_t* out_length) {
  if (out == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *out = nullptr;
  if (out_length != nullptr) {
    *out_length = 0;
  }
  if (!available) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (buffer == nullptr || length == 0 || length < minimum) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  *out = buffer;
  if (out_length != nullptr) {
    *out_length = length;
  }
  return STATUS_SUCCESS;
}

// The request the calling thread's submit delivers now.
thread_local const RequestRec* t_delivering = nullptr;

// Records a request's completion, false when it was completed before. Under the request's lock,
// or on the thread delivering it (nobody else sees it yet, and nobody waits).
bool record_completion(WDFREQUEST request, NTSTATUS status,
                       ULONG_PTR information) NO_THREAD_SAFETY_ANALYSIS {
  // The first completion wins: a repeated one is logged and leaves the first status and
  // information in place.
  if (request->completed) {
    DbgPrint("kmdf: request %p completed twice\n", static_cast<void*>(request));
    return false;
  }
  request->completed = true;
  request->status = status;
  request->information = information;
  return true;
}

// Reads and writes information without the lock, for the delivering thread only, following the
// rule given on record_completion.
ULONG_PTR information_in_delivery(WDFREQUEST request) NO_THREAD_SAFETY_ANALYSIS {
  return request->information;
}

void set_information_in_delivery(WDFREQUEST request,
                                 ULONG_PTR information) NO_THREAD_SAFETY_ANALYSIS {
  request->information = information;
}

}  // namespace

// Saves the outer delivering request so that a nested scope, such as a forward made inside a
// callback, puts it back when it ends.
DeliveryScope::DeliveryScope(const RequestRec* request) : saved_(t_delivering) {
  t_delivering = request;
}

DeliveryScope::~DeliveryScope() { t_delivering = saved_; }

bool DeliveryScope::delivering(const RequestRec* request) {
  return request != nullptr && t_delivering == request;
}

// request.queue is set first so that a callback can forward the request. A manual queue parks the
// request in pending for WdfIoQueueRetrieveNextRequest. Otherwise the callback for the request's
// type runs, then EvtIoDefault, and with neither the request is completed with
// STATUS_INVALID_DEVICE_REQUEST. A read passes the output length, a write the input length, and a
// device control both lengths plus the code.
void deliver_request(QueueRec* queue, RequestRec& request) {
  request.queue = queue;
  const WDF_IO_QUEUE_CONFIG& c = queue->config;
  if (c.DispatchType == WdfIoQueueDispatchManual) {
    queue->pending.push_back(&request);
    return;
  }
  switch (request.type) {
    case WdfRequestTypeDeviceControl:
      if (c.EvtIoDeviceControl != nullptr) {
        c.EvtIoDeviceControl(queue, &request, request.output_length, request.input_length,
                             request.code);
        return;
      }
      break;
    case WdfRequestTypeRead:
      if (c.EvtIoRead != nullptr) {
        c.EvtIoRead(queue, &request, request.output_length);
        return;
      }
      break;
    case WdfRequestTypeWrite:
      if (c.EvtIoWrite != nullptr) {
        c.EvtIoWrite(queue, &request, request.input_length);
        return;
      }
      break;
    default:
      break;
  }
  if (c.EvtIoDefault != nullptr) {
    c.EvtIoDefault(queue, &request);
    return;
  }
  WdfRequestComplete(&request, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config,
                          PWDF_OBJECT_ATTRIBUTES attributes, WDFQUEUE* queue) {
  // Dispatch types past Manual are rejected along with Invalid, and a device takes only one
  // default queue.
  if (device == nullptr || config == nullptr || config->DispatchType == WdfIoQueueDispatchInvalid ||
      config->DispatchType > WdfIoQueueDispatchManual) {
    return STATUS_INVALID_PARAMETER;
  }
  if (config->DefaultQueue && device->default_queue != nullptr) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // The device's queue list owns the record; the handle handed out is a raw pointer to it.
  auto rec = std::make_unique<QueueRec>();
  rec->device = device;
  rec->config = *config;
  rec->set_attributes(attributes);
  if (config->DefaultQueue) {
    device->default_queue = rec.get();
  }
  if (queue != nullptr) {
    *queue = rec.get();
  }
  device->queues.push_back(std::move(rec));
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue,
                                              WDF_REQUEST_TYPE type) {
  if (device == nullptr || queue == nullptr || queue->device != device) {
    return STATUS_INVALID_PARAMETER;
  }
  // Each request type routes to one queue; a second configuration for the same type fails and
  // keeps the first.
  if (device->dispatch.contains(type)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  device->dispatch[type] = queue;
  return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) { return queue == nullptr ? nullptr : queue->device; }

// Only manual queues serve this, first in first out. The retrieved request's queue is cleared, so
// it cannot be forwarded until it is delivered again.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request) {
  if (queue == nullptr || request == nullptr ||
      queue->config.DispatchType != WdfIoQueueDispatchManual) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (queue->pending.empty()) {
    *request = nullptr;
    return STATUS_NO_MORE_ENTRIES;
  }
  *request = queue->pending.front();
  queue->pending.pop_front();
  (*request)->queue = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE queue) {
  // Forwarding needs a request that a queue currently holds, moving to a different queue on the
  // same device; the target's own dispatch type then decides how it is delivered.
  if (request == nullptr || queue == nullptr || request->queue == nullptr ||
      request->queue->device != queue->device || request->queue == queue) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  deliver_request(queue, *request);
  return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer,
                                       size_t* length) {
  if (request == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return retrieve(request->input, request->input_length, request->input_available, minimum, buffer,
                  length);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer,
                                        size_t* length) {
  if (request == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  return retrieve(request->output, request->output_length, request->output_available, minimum,
                  buffer, length);
}

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  // Passing the current information keeps whatever WdfRequestSetInformation stored.
  WdfRequestCompleteWithInformation(request, status, WdfRequestGetInformation(request));
}

void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  if (request == nullptr) {
    return;
  }
  // On the delivering thread no lock is taken and nobody waits, so the completion is only flagged.
  // Elsewhere it is recorded under the lock, and waiters are woken once, on the first completion.
  if (DeliveryScope::delivering(request)) {
    if (record_completion(request, status, information)) {
      request->completed_in_delivery = true;
    }
    return;
  }
  MutexLock lock(request->mu);
  if (record_completion(request, status, information)) {
    request->done.signal_all();
  }
}

void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  if (request == nullptr) {
    return;
  }
  // Same split as completion: the delivering thread writes without the lock.
  if (DeliveryScope::delivering(request)) {
    set_information_in_delivery(request, information);
    return;
  }
  MutexLock lock(request->mu);
  request->information = information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST request) {
  if (request == nullptr) {
    return 0;
  }
  if (DeliveryScope::delivering(request)) {
    return information_in_delivery(request);
  }
  MutexLock lock(request->mu);
  return request->information;
}

}  // namespace vlt::zeu::platform::kmdf
