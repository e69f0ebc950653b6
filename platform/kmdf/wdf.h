// The driver framework as the driver uses it: driver and device objects with typed contexts,
// device init settings and PnP/power callbacks, device interfaces, I/O queues and requests, DMA
// enabler and common buffer, translated resources, interface queries, idle settings. Objects
// live in the driver host (driver_host.h), which calls the callbacks: per device, PnP/power
// callbacks run one at a time and the queue callbacks never run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "platform/kmdf/nt_status.h"
#include "platform/kmdf/wdm.h"
#include "platform/kmdf/win_types.h"

namespace vlt::zeu::platform::kmdf {

// Each handle type below is a plain pointer to one of these records; the device, queue, request
// and other handles convert to WDFOBJECT by derived-to-base conversion once framework.h, included
// at the end, defines the classes.
class WdfObjectRec;
class DriverRec;
class DeviceRec;
class QueueRec;
class RequestRec;
class DmaEnablerRec;
class CommonBufferRec;
class ResourceListRec;
class StringRec;
class IoTargetRec;
class WorkItemRec;
struct DeviceInitRec;

using WDFOBJECT = WdfObjectRec*;
using WDFDRIVER = DriverRec*;
using WDFDEVICE = DeviceRec*;
using WDFQUEUE = QueueRec*;
using WDFREQUEST = RequestRec*;
using WDFDMAENABLER = DmaEnablerRec*;
using WDFCOMMONBUFFER = CommonBufferRec*;
using WDFCMRESLIST = ResourceListRec*;
using WDFSTRING = StringRec*;
using WDFIOTARGET = IoTargetRec*;
using WDFWORKITEM = WorkItemRec*;
using PWDFDEVICE_INIT = DeviceInitRec*;

// WdfUseDefault leaves the choice to the framework; the INIT helpers below put it in every
// tri-state field they set.
enum WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

// ---- Objects, attributes and contexts ----
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  const char* ContextName;
  size_t ContextSize;
  // Heap path: Create returns a value-initialised object and Destroy deletes it, for contexts too
  // large for the object's own storage.
  void* (*Create)();
  void (*Destroy)(void* context);
  // The same in storage the caller gives (ContextSize bytes, aligned for the type): a small
  // context lives in its object, so a request made per register access allocates none.
  size_t ContextAlignment;
  // Constructs the context with placement new in storage the object owns, so DestroyAt runs only
  // the destructor and frees nothing.
  void* (*CreateAt)(void* storage);
  void (*DestroyAt)(void* context);
};

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT object);

enum WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch,
};
// An object reports its scope through WdfObjectRec::synchronization_scope, which stays
// InheritFromParent unless the attributes say otherwise.
enum WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent,
  WdfSynchronizationScopeDevice,
  WdfSynchronizationScopeQueue,
  WdfSynchronizationScopeNone,
};

// A null ContextTypeInfo means no context; for WdfWorkItemCreate, ParentObject must be a device.
struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

// Passing this gives an object with no callbacks, no context and inherited levels.
inline constexpr PWDF_OBJECT_ATTRIBUTES WDF_NO_OBJECT_ATTRIBUTES = nullptr;
inline constexpr std::nullptr_t WDF_NO_HANDLE = nullptr;

// Zeroing first leaves both callbacks, the parent, the size override and the context type null or
// 0; only the two inherit values differ from zero.
inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
  *a = WDF_OBJECT_ATTRIBUTES{};
  a->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// The typed context of an object; null when the object has no context of that type.
void* WdfObjectGetTypedContextWorker(WDFOBJECT object, const WDF_OBJECT_CONTEXT_TYPE_INFO* info);
void WdfObjectDelete(WDFOBJECT object);
// A further context of the attributes' type on an existing object; STATUS_OBJECT_NAME_EXISTS (a
// success status, with the existing context) when the object has one of that type.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT object, PWDF_OBJECT_ATTRIBUTES attributes,
                                  PVOID* context);

// Declares a context type and its accessor `accessor(handle) -> type*` in the current namespace.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                \
  inline const ::vlt::zeu::platform::kmdf::WDF_OBJECT_CONTEXT_TYPE_INFO*                  \
      WdfContextTypeInfo_##type() {                                                       \
    static const ::vlt::zeu::platform::kmdf::WDF_OBJECT_CONTEXT_TYPE_INFO info{           \
        #type,                                                                            \
        sizeof(type),                                                                     \
        []() -> void* { return new type{}; },                                             \
        [](void* p) { delete static_cast<type*>(p); },                                    \
        alignof(type),                                                                    \
        [](void* at) -> void* { return new (at) type{}; },                                \
        [](void* p) { static_cast<type*>(p)->~type(); }};                                 \
    return &info;                                                                         \
  }                                                                                       \
  inline type* accessor(::vlt::zeu::platform::kmdf::WDFOBJECT handle) {                   \
    return static_cast<type*>(::vlt::zeu::platform::kmdf::WdfObjectGetTypedContextWorker( \
        handle, WdfContextTypeInfo_##type()));                                            \
  }
// For a type Foo this declares WdfContextTypeInfo_Foo() and the accessor WdfObjectGet_Foo(handle);
// the type info is a function-local static, so every lookup passes the same address for Foo.
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)
// Needs WdfContextTypeInfo_type from the declaring macro to be visible, so use it in or under the
// namespace where the type was declared.
#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type) \
  ((attributes)->ContextTypeInfo = WdfContextTypeInfo_##type())
// The comma expression runs INIT first, which would otherwise clear ContextTypeInfo, and then sets
// the type.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type)      \
  (::vlt::zeu::platform::kmdf::WDF_OBJECT_ATTRIBUTES_INIT(attributes), \
   WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type))

// ---- Driver ----
using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT device_init);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

struct WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};
// Leaves EvtDriverUnload null and DriverInitFlags and DriverPoolTag at 0.
inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, PFN_WDF_DRIVER_DEVICE_ADD add) {
  *config = WDF_DRIVER_CONFIG{};
  config->Size = sizeof(WDF_DRIVER_CONFIG);
  config->EvtDriverDeviceAdd = add;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                         PWDF_OBJECT_ATTRIBUTES attributes, WDF_DRIVER_CONFIG* config,
                         WDFDRIVER* driver);
WDFDRIVER WdfGetDriver();
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver);
NTSTATUS WdfDriverRetrieveVersionString(WDFDRIVER driver, WDFSTRING string);

NTSTATUS WdfStringCreate(PCUNICODE_STRING text, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDFSTRING* string);
void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING text);

// ---- Device init and device ----
enum WDF_DEVICE_IO_TYPE {
  WdfDeviceIoUndefined = 0,
  WdfDeviceIoNeither,
  WdfDeviceIoBuffered,
  WdfDeviceIoDirect,
  WdfDeviceIoBufferedOrDirect,
};
struct WDF_IO_TYPE_CONFIG {
  ULONG Size;
  WDF_DEVICE_IO_TYPE ReadWriteIoType;
  WDF_DEVICE_IO_TYPE DeviceControlIoType;
  ULONG DirectTransferThreshold;
};
// Both transfer types are buffered and the threshold is 0 unless the caller changes them before
// WdfDeviceInitSetIoTypeEx.
inline void WDF_IO_TYPE_CONFIG_INIT(WDF_IO_TYPE_CONFIG* config) {
  *config = WDF_IO_TYPE_CONFIG{};
  config->Size = sizeof(WDF_IO_TYPE_CONFIG);
  config->ReadWriteIoType = WdfDeviceIoBuffered;
  config->DeviceControlIoType = WdfDeviceIoBuffered;
}
// These setters fill the DeviceInitRec that WdfDeviceCreate consumes, so they take effect only
// when called before it.
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT device_init, WDF_DEVICE_IO_TYPE type);
void WdfDeviceInitSetIoTypeEx(PWDFDEVICE_INIT device_init, WDF_IO_TYPE_CONFIG* config);
void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT device_init,
                                       PWDF_OBJECT_ATTRIBUTES attributes);

enum WDF_POWER_DEVICE_STATE {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
  WdfPowerDeviceMaximum,
};

using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE target);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS (*)(WDFDEVICE device, WDFCMRESLIST raw,
                                                     WDFCMRESLIST translated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS (*)(WDFDEVICE device, WDFCMRESLIST translated);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = void (*)(WDFDEVICE device);

struct WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0EntryPostInterruptsEnabled;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0ExitPreInterruptsDisabled;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
  PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
};
// Zeroing leaves every callback null; the driver sets only those it implements.
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(WDF_PNPPOWER_EVENT_CALLBACKS* callbacks) {
  *callbacks = WDF_PNPPOWER_EVENT_CALLBACKS{};
  callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT device_init,
                                            WDF_PNPPOWER_EVENT_CALLBACKS* callbacks);

using PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_SX = NTSTATUS (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX = void (*)(WDFDEVICE device);
using PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = void (*)(WDFDEVICE device);

struct WDF_POWER_POLICY_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceArmWakeFromS0;
  PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceDisarmWakeFromS0;
  PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeFromS0Triggered;
  PFN_WDF_DEVICE_ARM_WAKE_FROM_SX EvtDeviceArmWakeFromSx;
  PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX EvtDeviceDisarmWakeFromSx;
  PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED EvtDeviceWakeFromSxTriggered;
};
// As with the PnP callbacks, every wake callback starts null.
inline void WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(WDF_POWER_POLICY_EVENT_CALLBACKS* callbacks) {
  *callbacks = WDF_POWER_POLICY_EVENT_CALLBACKS{};
  callbacks->Size = sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS);
}
void WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT device_init,
                                               WDF_POWER_POLICY_EVENT_CALLBACKS* callbacks);

// A callback that sees IRPs of `major` (and of the listed minor functions, or all when none)
// before the framework; it hands each back with WdfDeviceWdmDispatchPreprocessedIrp.
using PFN_WDFDEVICE_WDM_IRP_PREPROCESS = NTSTATUS (*)(WDFDEVICE device, PIRP irp);
// `minors` points to minor_count codes; a count of 0 registers the callback for every minor
// function of `major`, stored as an empty list in DeviceInitRec::Preprocess.
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT device_init,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback,
                                                     UCHAR major, const UCHAR* minors,
                                                     ULONG minor_count);
// Hands an IRP that a preprocess callback received back to the framework's own handling.
NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE device, PIRP irp);

// Creates the device; on success *device_init is consumed (set to null).
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* device_init, PWDF_OBJECT_ATTRIBUTES attributes,
                         WDFDEVICE* device);
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class,
                                        PCUNICODE_STRING reference_string);
// `alignment` takes the mask form, alignment minus one, as the constants below show:
// FILE_LONG_ALIGNMENT 3 for 4-byte and FILE_QUAD_ALIGNMENT 7 for 8-byte addresses.
void WdfDeviceSetAlignmentRequirement(WDFDEVICE device, ULONG alignment);
ULONG WdfDeviceGetAlignmentRequirement(WDFDEVICE device);
inline constexpr ULONG FILE_LONG_ALIGNMENT = 0x00000003;
inline constexpr ULONG FILE_QUAD_ALIGNMENT = 0x00000007;
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device);
// The target is a member of the device (DeviceRec::io_target), so it lives exactly as long as the
// device and is never deleted on its own.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);

// Asks the bus below for an interface; STATUS_NOT_SUPPORTED when it has none of that class,
// STATUS_INVALID_PARAMETER when `size` is too small or the version is not 1.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE device, const GUID* interface_type, PINTERFACE iface,
                                 USHORT size, USHORT version, PVOID interface_specific_data);
// The same interface query as WdfFdoQueryForInterface, sent through the device's I/O target.
NTSTATUS WdfIoTargetQueryForInterface(WDFIOTARGET target, const GUID* interface_type,
                                      PINTERFACE iface, USHORT size, USHORT version,
                                      PVOID interface_specific_data);

// ---- Idle power policy ----
enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
  IdleCapsInvalid = 0,
  IdleCannotWakeFromS0,
  IdleCanWakeFromS0,
  IdleUsbSelectiveSuspend,
};
enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
  IdleUserControlInvalid = 0,
  IdleDoNotAllowUserControl,
  IdleAllowUserControl,
};
enum WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE {
  DriverManagedIdleTimeout = 0,
  SystemManagedIdleTimeout,
  SystemManagedIdleTimeoutWithHint,
};
// DxState takes a DEVICE_POWER_STATE from wdm.h, not the WDF_POWER_DEVICE_STATE above.
struct WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
  ULONG Size;
  WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
  DEVICE_POWER_STATE DxState;
  ULONG IdleTimeout;  // milliseconds
  WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
  WDF_TRI_STATE Enabled;
  WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
  WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
  WDF_TRI_STATE ExcludeD3Cold;
};
// Only IdleCaps comes from the caller; every other field gets the value below, with the tri-states
// at WdfUseDefault and user control allowed.
inline void WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings, WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps) {
  *settings = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS{};
  settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS);
  settings->IdleCaps = caps;
  settings->DxState = PowerDeviceMaximum;
  settings->IdleTimeout = 0;
  settings->UserControlOfIdleSettings = IdleAllowUserControl;
  settings->Enabled = WdfUseDefault;
  settings->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
  settings->IdleTimeoutType = DriverManagedIdleTimeout;
  settings->ExcludeD3Cold = WdfUseDefault;
}
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE device,
                                       WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS* settings);
// Calls are counted in DeviceRec::stop_idle_count until a matching WdfDeviceResumeIdle, so each
// stop needs its own resume.
NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, BOOLEAN wait_for_d0);
void WdfDeviceResumeIdle(WDFDEVICE device);

// The bus's device object below the framework device.
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device);

// Stops in the debugger under the framework's verifier; here it prints a line and is counted
// (DriverHost::verifier_breaks).
void WdfVerifierDbgBreakPoint();

// ---- Work items ----
// A callback run once per enqueue at passive level on a thread of the host's own. An item
// enqueued again before its callback started runs once. Items belong to their parent device and
// are flushed when it goes. Automatic serialisation is not offered (STATUS_NOT_SUPPORTED).
using PFN_WDF_WORKITEM = void (*)(WDFWORKITEM work_item);
struct WDF_WORKITEM_CONFIG {
  ULONG Size;
  PFN_WDF_WORKITEM EvtWorkItemFunc;
  BOOLEAN AutomaticSerialization;
};
// AutomaticSerialization starts as TRUE, which WdfWorkItemCreate refuses, so set it to FALSE
// before creating the item.
inline void WDF_WORKITEM_CONFIG_INIT(WDF_WORKITEM_CONFIG* config, PFN_WDF_WORKITEM callback) {
  *config = WDF_WORKITEM_CONFIG{};
  config->Size = sizeof(WDF_WORKITEM_CONFIG);
  config->EvtWorkItemFunc = callback;
  config->AutomaticSerialization = TRUE;
}
// The attributes' ParentObject must be a device.
NTSTATUS WdfWorkItemCreate(WDF_WORKITEM_CONFIG* config, PWDF_OBJECT_ATTRIBUTES attributes,
                           WDFWORKITEM* work_item);
// The item's own thread is started at its first enqueue (WorkItemRec::thread_), not at creation.
void WdfWorkItemEnqueue(WDFWORKITEM work_item);
// Returns the device passed as ParentObject when the item was created.
WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM work_item);
// Waits until a queued or running callback has returned.
void WdfWorkItemFlush(WDFWORKITEM work_item);

// ---- Queues and requests ----
enum WDF_IO_QUEUE_DISPATCH_TYPE {
  // A manual queue keeps requests in QueueRec::pending until WdfIoQueueRetrieveNextRequest takes
  // them; the other dispatch types call the queue's callbacks on delivery.
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual,
};
// The values match the WDM IRP major function codes of the same names.
enum WDF_REQUEST_TYPE {
  WdfRequestTypeCreate = 0x0,
  WdfRequestTypeClose = 0x2,
  WdfRequestTypeRead = 0x3,
  WdfRequestTypeWrite = 0x4,
  WdfRequestTypeDeviceControl = 0xE,
  WdfRequestTypeDeviceControlInternal = 0xF,
};

using PFN_WDF_IO_QUEUE_IO_DEFAULT = void (*)(WDFQUEUE queue, WDFREQUEST request);
using PFN_WDF_IO_QUEUE_IO_READ = void (*)(WDFQUEUE queue, WDFREQUEST request, size_t length);
using PFN_WDF_IO_QUEUE_IO_WRITE = void (*)(WDFQUEUE queue, WDFREQUEST request, size_t length);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE queue, WDFREQUEST request,
                                                    size_t output_length, size_t input_length,
                                                    ULONG io_control_code);
using PFN_WDF_IO_QUEUE_IO_STOP = void (*)(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags);
using PFN_WDF_IO_QUEUE_IO_RESUME = void (*)(WDFQUEUE queue, WDFREQUEST request);

// Delivery picks the callback for the request's type, then EvtIoDefault; without either,
// deliver_request fails the request with STATUS_INVALID_DEVICE_REQUEST.
struct WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
  PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
  PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoInternalDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
  PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
};
// PowerManaged is WdfUseDefault, DefaultQueue is FALSE and every callback is null.
inline void WDF_IO_QUEUE_CONFIG_INIT(WDF_IO_QUEUE_CONFIG* config,
                                     WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  *config = WDF_IO_QUEUE_CONFIG{};
  config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
  config->DispatchType = dispatch;
  config->PowerManaged = WdfUseDefault;
}
// The device records such a queue as DeviceRec::default_queue, apart from the per-type queues in
// DeviceRec::dispatch.
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  WDF_IO_QUEUE_CONFIG_INIT(config, dispatch);
  config->DefaultQueue = TRUE;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, WDF_IO_QUEUE_CONFIG* config,
                          PWDF_OBJECT_ATTRIBUTES attributes, WDFQUEUE* queue);
// The device maps each request type to one queue (DeviceRec::dispatch).
NTSTATUS WdfDeviceConfigureRequestDispatching(WDFDEVICE device, WDFQUEUE queue,
                                              WDF_REQUEST_TYPE type);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
// Next request of a manual queue; STATUS_NO_MORE_ENTRIES when it holds none.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request);
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE queue);

// Buffers of a request. A missing or zero-length buffer, or one shorter than `minimum`, gives
// STATUS_BUFFER_TOO_SMALL; a request type without that buffer STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer,
                                       size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer,
                                        size_t* length);
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST request);

// ---- DMA ----
enum WDF_DMA_PROFILE {
  WdfDmaProfileInvalid = 0,
  WdfDmaProfilePacket,
  WdfDmaProfileScatterGather,
  WdfDmaProfilePacket64,
  WdfDmaProfileScatterGather64,
  WdfDmaProfileScatterGatherDuplex,
  WdfDmaProfileScatterGather64Duplex,
};
struct WDF_DMA_ENABLER_CONFIG {
  ULONG Size;
  WDF_DMA_PROFILE Profile;
  size_t MaximumLength;
  ULONG WdmDmaVersionOverride;
  ULONG Flags;
};
// WdmDmaVersionOverride and Flags start at 0.
inline void WDF_DMA_ENABLER_CONFIG_INIT(WDF_DMA_ENABLER_CONFIG* config, WDF_DMA_PROFILE profile,
                                        size_t maximum_length) {
  *config = WDF_DMA_ENABLER_CONFIG{};
  config->Size = sizeof(WDF_DMA_ENABLER_CONFIG);
  config->Profile = profile;
  config->MaximumLength = maximum_length;
}
// The device owns the enabler (DeviceRec::enablers), and the enabler owns its common buffers
// (DmaEnablerRec::buffers).
NTSTATUS WdfDmaEnablerCreate(WDFDEVICE device, WDF_DMA_ENABLER_CONFIG* config,
                             PWDF_OBJECT_ATTRIBUTES attributes, WDFDMAENABLER* enabler);
// Host memory the device's function can reach by DMA at the buffer's logical address.
NTSTATUS WdfCommonBufferCreate(WDFDMAENABLER enabler, size_t length,
                               PWDF_OBJECT_ATTRIBUTES attributes, WDFCOMMONBUFFER* buffer);
// Both addresses name the same bytes: the driver writes through the virtual one and gives the
// device the logical one.
PVOID WdfCommonBufferGetAlignedVirtualAddress(WDFCOMMONBUFFER buffer);
PHYSICAL_ADDRESS WdfCommonBufferGetAlignedLogicalAddress(WDFCOMMONBUFFER buffer);
size_t WdfCommonBufferGetLength(WDFCOMMONBUFFER buffer);

// ---- Resources ----
inline constexpr UCHAR CmResourceTypeNull = 0;
inline constexpr UCHAR CmResourceTypePort = 1;
inline constexpr UCHAR CmResourceTypeInterrupt = 2;
inline constexpr UCHAR CmResourceTypeMemory = 3;

// Type selects the union member: Port, Memory and Generic share one layout of Start and Length,
// while Interrupt has its own.
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Generic, Port, Memory;
    struct {
      ULONG Level;
      ULONG Vector;
      ULONG_PTR Affinity;
    } Interrupt;
  } u;
};
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

// Indices run from 0 to count − 1, yet an index in range can still give a null descriptor for an
// unreadable entry, so check each one.
ULONG WdfCmResourceListGetCount(WDFCMRESLIST list);
// Null when `index` is past the list or its entry cannot be read.
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST list, ULONG index);

}  // namespace vlt::zeu::platform::kmdf

#include "platform/kmdf/framework.h"  // IWYU pragma: export
