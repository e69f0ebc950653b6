// The kernel debug print of the driver host and its bounded string formatter, with the driver
// side's printf forms: %d %i %u %x %X %o %c %s %p (16 upper-case hex digits), the length
// modifiers h hh l (32-bit) ll z I64 I32, "%!STATUS!" (a status as 0x%08X) and a bare "%z"
// (taken as %zu). Arguments are typed at the call, so a mismatch cannot read the wrong bytes.
// Lines go to standard error unless a sink is set. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/kmdf/nt_status.h"
#include "platform/kmdf/win_types.h"

namespace vlt::zeu::logger {
class LoggerFacade;
}

namespace vlt::zeu::platform::kmdf {

// One argument of a debug print.
class DebugArg {
 public:
  enum class Kind { kSigned, kUnsigned, kPointer, kText };

  template <typename T>
  requires(std::is_integral_v<T> || std::is_enum_v<T>)
      DebugArg(T v) {  // NOLINT(google-explicit-constructor): built from call arguments
    if constexpr (std::is_enum_v<T>) {
      kind_ = Kind::kSigned;
      bits_ = static_cast<uint64_t>(static_cast<int64_t>(v));
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      bits_ = static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      kind_ = Kind::kUnsigned;
      bits_ = static_cast<uint64_t>(v);
    }
  }
  DebugArg(const char* text) : kind_(Kind::kText), text_(text) {}  // NOLINT
  template <typename T>
  DebugArg(T* p) {  // NOLINT
    if constexpr (std::is_same_v<std::remove_cv_t<T>, char>) {
      kind_ = Kind::kText;
      text_ = p;
    } else {
      kind_ = Kind::kPointer;
      bits_ = reinterpret_cast<uintptr_t>(p);
    }
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] uint64_t bits() const { return bits_; }
  [[nodiscard]] const char* text() const { return text_; }

 private:
  Kind kind_ = Kind::kUnsigned;
  uint64_t bits_ = 0;
  const char* text_ = nullptr;
};

// The formatted text (no size limit).
std::string format_debug_text(const char* format, std::span<const DebugArg> args);

// Where finished print lines go (one trailing newline removed). Null restores standard error.
using DebugPrintSink = std::function<void(std::string_view line)>;
void set_debug_print_sink(DebugPrintSink sink);
// Sends print lines to a service logger: lines tagged "[ERR]" at error level, others at info.
void debug_print_to_logger(std::shared_ptr<logger::LoggerFacade> log);

namespace detail {
void emit_debug_print(std::string text);
NTSTATUS bounded_copy(char* dest, size_t cb_dest, const std::string& text);
}  // namespace detail

// Prints at most 512 characters of the formatted text.
template <typename... Args>
ULONG DbgPrint(const char* format, const Args&... args) {
  const std::array<DebugArg, sizeof...(Args)> list{DebugArg(args)...};
  detail::emit_debug_print(format_debug_text(format, list));
  return 0;
}

// Formats into `dest` of `cb_dest` bytes. A size of 0 or above 0x7FFFFFFF: STATUS_INVALID_PARAMETER
// (and an empty text when there is room for it); a text that does not fit is cut, terminated and
// answered with STATUS_BUFFER_OVERFLOW.
template <typename... Args>
NTSTATUS RtlStringCbPrintfA(char* dest, size_t cb_dest, const char* format, const Args&... args) {
  const std::array<DebugArg, sizeof...(Args)> list{DebugArg(args)...};
  if (cb_dest == 0 || cb_dest > 0x7FFFFFFF) {
    if (cb_dest != 0 && dest != nullptr) {
      dest[0] = '\0';
    }
    return STATUS_INVALID_PARAMETER;
  }
  return detail::bounded_copy(dest, cb_dest, format_debug_text(format, list));
}

}  // namespace vlt::zeu::platform::kmdf
