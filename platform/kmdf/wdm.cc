// Kernel routines beside the framework: strings, I/O-space mapping, register access, delays,
// tracing.
#include "platform/kmdf/wdm.h"

#include <atomic>
#include <chrono>
#include <cwchar>
#include <string>
#include <thread>

#include "platform/kmdf/debug_print.h"
#include "platform/kmdf/driver_host.h"
#include "platform/oxa2sim/pci_function.h"

namespace vlt::zeu::platform::kmdf {
namespace {

// Mapped addresses are tokens: the host resolves one to a function, BAR and offset, and the width
// of T picks the BAR accessor. An unmapped address is logged and reads as all ones at that width,
// for example 0xFF for UCHAR and 0xFFFFFFFF for ULONG.
template <typename T>
T read_register(const volatile T* reg) {
  const auto r = DriverHost::instance().resolve(reg, sizeof(T));
  if (!r) {
    DbgPrint("kmdf: register read at an unmapped address %p\n",
             const_cast<const void*>(static_cast<const volatile void*>(reg)));
    return static_cast<T>(~T{0});
  }
  if constexpr (sizeof(T) == 1) {
    return r->function->mmio_read8(r->bar, r->offset);
  } else if constexpr (sizeof(T) == 2) {
    return r->function->mmio_read16(r->bar, r->offset);
  } else if constexpr (sizeof(T) == 4) {
    return r->function->mmio_read32(r->bar, r->offset);
  } else {
    return r->function->mmio_read64(r->bar, r->offset);
  }
}

template <typename T>
void write_register(volatile T* reg, T value) {
  const auto r = DriverHost::instance().resolve(reg, sizeof(T));
  // An unmapped write is logged and dropped.
  if (!r) {
    DbgPrint("kmdf: register write at an unmapped address %p\n",
             const_cast<const void*>(static_cast<volatile void*>(reg)));
    return;
  }
  if constexpr (sizeof(T) == 1) {
    r->function->mmio_write8(r->bar, r->offset, value);
  } else if constexpr (sizeof(T) == 2) {
    r->function->mmio_write16(r->bar, r->offset, value);
  } else if constexpr (sizeof(T) == 4) {
    r->function->mmio_write32(r->bar, r->offset, value);
  } else {
    r->function->mmio_write64(r->bar, r->offset, value);
  }
}

}  // namespace

// Length leaves out the terminator and MaximumLength counts it: with a 2-byte wchar_t, L"ab" gives
// Length 4 and MaximumLength 6. A null source gives a null Buffer and both lengths 0. Both lengths
// are narrowed to USHORT.
void RtlInitUnicodeString(PUNICODE_STRING dest, const wchar_t* source) {
  if (dest == nullptr) {
    return;
  }
  dest->Buffer = source;
  const size_t bytes = source == nullptr ? 0 : std::wcslen(source) * sizeof(wchar_t);
  dest->Length = static_cast<USHORT>(bytes);
  dest->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : bytes + sizeof(wchar_t));
}

// The caching type is ignored here, as is the protection in the Ex form; the last argument to
// map_io_space is true only for the Ex form.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T bytes, MEMORY_CACHING_TYPE) {
  return DriverHost::instance().map_io_space(physical, bytes, false);
}

PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS physical, SIZE_T bytes, ULONG) {
  return DriverHost::instance().map_io_space(physical, bytes, true);
}

void MmUnmapIoSpace(PVOID base, SIZE_T) { DriverHost::instance().unmap_io_space(base); }

// Length is in bytes, so it is divided by the character size, and each character is narrowed to
// its low byte. Only the two mapping routines are ever returned, and only when the host reports
// the name as available.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING name) {
  if (name == nullptr || name->Buffer == nullptr) {
    return nullptr;
  }
  std::string narrow;
  for (size_t i = 0; i < name->Length / sizeof(wchar_t); ++i) {
    narrow += static_cast<char>(name->Buffer[i]);
  }
  if (!DriverHost::instance().system_routine_available(narrow)) {
    return nullptr;
  }
  if (narrow == "MmMapIoSpaceEx") {
    return reinterpret_cast<PVOID>(&MmMapIoSpaceEx);
  }
  if (narrow == "MmMapIoSpace") {
    return reinterpret_cast<PVOID>(&MmMapIoSpace);
  }
  return nullptr;
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg) { return read_register(reg); }
USHORT READ_REGISTER_USHORT(volatile USHORT* reg) { return read_register(reg); }
ULONG READ_REGISTER_ULONG(volatile ULONG* reg) { return read_register(reg); }
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* reg) { return read_register(reg); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value) { write_register(reg, value); }
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value) { write_register(reg, value); }
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value) { write_register(reg, value); }
void WRITE_REGISTER_ULONG64(volatile ULONG64* reg, ULONG64 value) { write_register(reg, value); }

void KeMemoryBarrier() {
  // A sequentially consistent read-modify-write is a full barrier, and the thread sanitizer
  // understands it (it does not model stand-alone fences).
  static std::atomic<int> barrier{0};
  barrier.fetch_add(0, std::memory_order_seq_cst);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* interval) {
  // Zero passes and returns at once, while a positive value would be an absolute time. For -10000
  // the wait is 1,000,000 ns, that is 1 ms. The loop sleeps again if sleep_until returns before
  // the deadline.
  if (interval == nullptr || interval->QuadPart > 0) {
    return STATUS_NOT_SUPPORTED;
  }
  // 100-ns units; rounded up so that the wait is never shorter than asked.
  const auto wait = std::chrono::nanoseconds(-interval->QuadPart * 100);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_until(deadline);
  }
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  // Spins without yielding the thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

// Tracing here only toggles a host flag.
void WPP_INIT_TRACING(PDRIVER_OBJECT, PUNICODE_STRING) { DriverHost::instance().set_tracing(true); }

void WPP_CLEANUP(PDRIVER_OBJECT) { DriverHost::instance().set_tracing(false); }

}  // namespace vlt::zeu::platform::kmdf
