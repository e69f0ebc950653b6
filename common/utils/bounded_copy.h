// Checked copies into fixed-size buffers: they refuse instead of overrunning and return their own
// result codes (not zq_status_code numbers). No state, no allocation, no logging: any thread may
// call them on buffers it owns for the duration of the call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlt::zeu::utils {

inline constexpr int kCopyOk = 0;
inline constexpr int kCopyNullPointer = 310;     // destination or source is null
inline constexpr int kCopyDestTooSmall = 311;    // the request does not fit the destination
inline constexpr int kCopySourceTooSmall = 312;  // the source holds fewer bytes than requested
inline constexpr int kCopyStringFailed = 315;    // the bounded string copy itself failed (see below)

// Copies `count` bytes; a count equal to a size is allowed. Checks, in order: null pointer 310,
// count > dest_size 311, count > src_size 312. Overlapping ranges are copied as if through a
// temporary buffer. A refused copy leaves the destination untouched.
[[nodiscard]] int vlt_memcpy(void* dest, std::size_t dest_size, const void* src,
                             std::size_t src_size, std::size_t count) noexcept;

// Fills `count` bytes with the low byte of `value`. Null destination 310, count > dest_size 311.
[[nodiscard]] int vlt_memset(void* dest, std::size_t dest_size, int value,
                             std::size_t count) noexcept;

// Copies at most `count` characters of `src`, stopping at its terminating zero, and always
// terminates `dest`. Null pointer 310; count >= dest_size 311 (room for the zero must remain).
// 315 where a bounded platform string copy reports a failure past those checks: the characters
// read from `src` overlap the bytes written to `dest`, or `dest_size` exceeds SIZE_MAX / 2 (the
// mark of a negative size converted to unsigned). The destination is untouched on every failure.
[[nodiscard]] int vlt_strncpy(char* dest, std::size_t dest_size, const char* src,
                              std::size_t count) noexcept;

}  // namespace vlt::zeu::utils
