// The kernel routines the driver uses beside the framework: strings, I/O-space mapping and
// register access (mapped addresses are tokens that resolve to the simulated function's BAR
// accessors and fault if dereferenced), memory barrier, the bus and D3cold interfaces, PCI
// configuration layout, power IRPs, tracing start/stop. Thread-safe.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/kmdf/nt_status.h"
#include "platform/kmdf/win_types.h"

namespace vlt::zeu::platform::kmdf {

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  const wchar_t* Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
void RtlInitUnicodeString(PUNICODE_STRING dest, const wchar_t* source);

struct DRIVER_OBJECT {
  UNICODE_STRING DriverName;
};
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING);

inline void RtlZeroMemory(void* dest, size_t length) { std::memset(dest, 0, length); }
inline void RtlCopyMemory(void* dest, const void* src, size_t length) {
  std::memcpy(dest, src, length);
}

// ---- I/O space ----
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
inline constexpr ULONG PAGE_READWRITE = 0x04;
inline constexpr ULONG PAGE_NOCACHE = 0x200;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE cache);
// The protected mapping; reach it through MmGetSystemRoutineAddress(L"MmMapIoSpaceEx"), as a
// system may lack it.
PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS physical, SIZE_T bytes, ULONG protect);
using PFN_MM_MAP_IO_SPACE_EX = PVOID (*)(PHYSICAL_ADDRESS, SIZE_T, ULONG);
void MmUnmapIoSpace(PVOID base, SIZE_T bytes);
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name);

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
void WRITE_REGISTER_ULONG64(volatile ULONG64* reg, ULONG64 value);
void KeMemoryBarrier();

// ---- Interfaces from the bus driver ----
using PINTERFACE_REFERENCE = void (*)(PVOID context);
using PINTERFACE_DEREFERENCE = void (*)(PVOID context);

struct INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
};
using PINTERFACE = INTERFACE*;

inline constexpr ULONG PCI_WHICHSPACE_CONFIG = 0x0;
using PGET_SET_DEVICE_DATA = ULONG (*)(PVOID context, ULONG data_type, PVOID buffer, ULONG offset,
                                       ULONG length);
using PTRANSLATE_BUS_ADDRESS = BOOLEAN (*)(PVOID context, PHYSICAL_ADDRESS bus_address,
                                           ULONG length, PULONG address_space,
                                           PHYSICAL_ADDRESS* translated);
using PGET_DMA_ADAPTER = PVOID (*)(PVOID context, PVOID description, PULONG map_registers);

struct BUS_INTERFACE_STANDARD {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
  PGET_DMA_ADAPTER GetDmaAdapter;
  PGET_SET_DEVICE_DATA SetBusData;
  PGET_SET_DEVICE_DATA GetBusData;
};
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);

struct D3COLD_SUPPORT_INTERFACE {
  USHORT Size;
  USHORT Version;
  PVOID Context;
  PINTERFACE_REFERENCE InterfaceReference;
  PINTERFACE_DEREFERENCE InterfaceDereference;
  void (*SetD3ColdSupport)(PVOID context, BOOLEAN d3cold_allowed);
  NTSTATUS (*GetIdleWakeInfo)(PVOID context, ULONG system_power_state, PULONG deepest_wake_state);
  NTSTATUS (*GetD3ColdCapability)(PVOID context, BOOLEAN* supported);
  NTSTATUS (*GetBusDriverD3ColdSupport)(PVOID context, BOOLEAN* supported);
  NTSTATUS (*GetLastTransitionStatus)(PVOID context, PULONG last_status);
};
static_assert(sizeof(D3COLD_SUPPORT_INTERFACE) == 72);

// Identifiers of the two interfaces the host's PCI bus answers (values of this host).
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {
    0x0A2D0001, 0x0B05, 0x4C11, {0x9A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr GUID GUID_D3COLD_SUPPORT_INTERFACE = {
    0x0A2D0002, 0x0B05, 0x4C11, {0x9A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

// ---- PCI configuration layout ----
inline constexpr ULONG PCI_COMMON_HDR_LENGTH = 64;
inline constexpr ULONG PCI_COMMON_CONFIG_LENGTH = 256;
inline constexpr USHORT PCI_ENABLE_MEMORY_SPACE = 0x0002;
inline constexpr USHORT PCI_ENABLE_BUS_MASTER = 0x0004;
inline constexpr USHORT PCI_STATUS_CAPABILITIES_LIST = 0x0010;
inline constexpr UCHAR PCI_DEVICE_TYPE = 0x00;
inline constexpr UCHAR PCI_BRIDGE_TYPE = 0x01;
inline constexpr UCHAR PCI_CARDBUS_BRIDGE_TYPE = 0x02;
inline constexpr UCHAR PCI_CAPABILITY_ID_POWER_MANAGEMENT = 0x01;
inline constexpr UCHAR PCI_CAPABILITY_ID_MSI = 0x05;
inline constexpr UCHAR PCI_CAPABILITY_ID_PCI_EXPRESS = 0x10;

// The 64-byte standard header; the fields after BIST differ by header type and are read by
// offset.
struct PCI_COMMON_HEADER {
  USHORT VendorID;
  USHORT DeviceID;
  USHORT Command;
  USHORT Status;
  UCHAR RevisionID;
  UCHAR ProgIf;
  UCHAR SubClass;
  UCHAR BaseClass;
  UCHAR CacheLineSize;
  UCHAR LatencyTimer;
  UCHAR HeaderType;
  UCHAR BIST;
  UCHAR TypeSpecific[48];
};
static_assert(sizeof(PCI_COMMON_HEADER) == PCI_COMMON_HDR_LENGTH);

// ---- Power IRPs ----
inline constexpr UCHAR IRP_MJ_POWER = 0x16;
inline constexpr UCHAR IRP_MN_SET_POWER = 0x02;
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
enum SYSTEM_POWER_STATE {
  PowerSystemUnspecified = 0,
  PowerSystemWorking = 1,
  PowerSystemSleeping1 = 2,
  PowerSystemSleeping2 = 3,
  PowerSystemSleeping3 = 4,
  PowerSystemHibernate = 5,
  PowerSystemShutdown = 6,
};
enum DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0 = 1,
  PowerDeviceD1 = 2,
  PowerDeviceD2 = 3,
  PowerDeviceD3 = 4,
  PowerDeviceMaximum = 5,
};

// What a power IRP carries to a preprocess callback.
struct IRP {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  POWER_STATE_TYPE Type;
  ULONG State;  // a SYSTEM_POWER_STATE or DEVICE_POWER_STATE by Type
  NTSTATUS Status;
};
using PIRP = IRP*;

// ---- Device objects and delays ----
// The bus's device object of a function (what the power framework registers).
struct DEVICE_OBJECT {
  int device_index;
};
using PDEVICE_OBJECT = DEVICE_OBJECT*;

enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
// Waits `interval` in 100-ns units; a negative value is relative to now (the only form
// supported: an absolute time gives STATUS_NOT_SUPPORTED). Not alertable here.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                const LARGE_INTEGER* interval);
// Busy-waits at least `microseconds`.
void KeStallExecutionProcessor(ULONG microseconds);

// ---- Software tracing beside the prints ----
void WPP_INIT_TRACING(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
void WPP_CLEANUP(PDRIVER_OBJECT driver);

}  // namespace vlt::zeu::platform::kmdf
