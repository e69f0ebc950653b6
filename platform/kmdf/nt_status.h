// Status values of the driver side (32-bit, bit 31 set for errors). No state; any thread.
#pragma once

#include "platform/kmdf/win_types.h"

namespace vlt::zeu::platform {

// Turns the unsigned bit pattern into NTSTATUS, so a value with bit 31 set, such as 0xC0000001,
// becomes negative; the NT_* tests below rely on that sign.
constexpr NTSTATUS nt_status(uint32_t v) { return static_cast<NTSTATUS>(v); }

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
// Bit 31 is clear, so NT_SUCCESS counts a pending status as success; a request's status holds this
// value until the request completes.
inline constexpr NTSTATUS STATUS_PENDING = nt_status(0x00000103);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = nt_status(0x40000000);
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = nt_status(0x80000005);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = nt_status(0x8000001A);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = nt_status(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = nt_status(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = nt_status(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = nt_status(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = nt_status(0xC000000E);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = nt_status(0xC0000010);
inline constexpr NTSTATUS STATUS_NO_MEMORY = nt_status(0xC0000017);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = nt_status(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = nt_status(0xC0000034);
inline constexpr NTSTATUS STATUS_ARRAY_BOUNDS_EXCEEDED = nt_status(0xC000008C);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = nt_status(0xC000009A);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = nt_status(0xC00000A3);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = nt_status(0xC00000BB);
inline constexpr NTSTATUS STATUS_CANCELLED = nt_status(0xC0000120);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = nt_status(0xC0000141);
inline constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = nt_status(0xC0000182);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = nt_status(0xC0000184);
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = nt_status(0xC0000206);
inline constexpr NTSTATUS STATUS_NOT_FOUND = nt_status(0xC0000225);
inline constexpr NTSTATUS STATUS_DEVICE_REMOVED = nt_status(0xC00002B6);

// The sign alone decides: values whose top two bits are 00 or 01, such as
// STATUS_OBJECT_NAME_EXISTS, pass, while warnings and errors fail.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// Tests the top two bits: STATUS_BUFFER_OVERFLOW 0x80000005 shifted right by 30 gives 2, a
// warning, and NT_SUCCESS is false for it too.
constexpr bool NT_WARNING(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 2; }
// Top two bits 11: 0xC0000023 shifted right by 30 gives 3.
constexpr bool NT_ERROR(NTSTATUS s) { return (static_cast<uint32_t>(s) >> 30) == 3; }

}  // namespace vlt::zeu::platform
