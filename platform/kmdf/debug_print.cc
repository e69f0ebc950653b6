/*
 * Formats driver-style printf text from typed arguments and delivers finished lines to a
 * replaceable sink or to standard error. format_debug_text walks the format once, gathering flags,
 * width, precision and a length modifier for each conversion, and render narrows the argument's
 * stored 64 bits to that width before calling snprintf. The sink sits behind a mutex as a shared
 * pointer, and bounded_copy is the cutting step of the fixed-size formatter.
 */
#include "platform/kmdf/debug_print.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::platform::kmdf {
namespace {

constexpr size_t kMaxPrint = 512;

struct SinkHolder {
  Mutex mu;
  std::shared_ptr<const DebugPrintSink> sink GUARDED_BY(mu);
};

// A function-local static, so the holder is built on first use, before any sink is set or line
// emitted.
SinkHolder& sink_holder() {
  static SinkHolder holder;
  return holder;
}

bool is_conversion(char c) { return std::strchr("diuxXocsp", c) != nullptr; }

// Renders one conversion with the C formatter, the argument converted to the type its
// conversion letter and length modifier name.
void render(std::string& out, const std::string& spec_flags, char conv, int bits,
            const DebugArg* arg) {
  char buf[128];
  if (arg == nullptr) {
    out += "(missing)";
    return;
  }
  const std::string fmt = "%" + spec_flags;
  // Keeps the low `bits` bits: with bits 16, 70000 & 0xFFFF gives 4464.
  auto narrow_u = [&](uint64_t v) -> uint64_t {
    return bits >= 64 ? v : (v & ((uint64_t{1} << bits) - 1));
  };
  // Sign-extends from bit bits-1 by xor and subtract: with bits 32 and -5 stored as 0x...FFFB, the
  // masked 0xFFFFFFFB xor 0x80000000 is 0x7FFFFFFB, and subtracting 0x80000000 wraps back to -5.
  auto narrow_s = [&](uint64_t v) -> int64_t {
    if (bits >= 64) {
      return static_cast<int64_t>(v);
    }
    const uint64_t m = narrow_u(v);
    const uint64_t sign = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>((m ^ sign) - sign);
  };
  switch (conv) {
    case 'd':
    case 'i':
      // Always printed as long long after narrowing, so the length modifier only decides the
      // narrowing and never what snprintf reads.
      std::snprintf(buf, sizeof buf, (fmt + "lld").c_str(),
                    static_cast<long long>(narrow_s(arg->bits())));
      break;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
      std::snprintf(buf, sizeof buf, (fmt + "ll" + conv).c_str(),
                    static_cast<unsigned long long>(narrow_u(arg->bits())));
      break;
    case 'c':
      std::snprintf(buf, sizeof buf, (fmt + "c").c_str(), static_cast<int>(arg->bits() & 0xFF));
      break;
    case 'p':
      std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(arg->bits()));
      break;
    case 's':
      if (arg->kind() != DebugArg::Kind::kText) {
        out += "(not text)";
        return;
      }
      out += arg->text() == nullptr ? "(null)" : arg->text();
      return;
    default:
      return;
  }
  out += buf;
}

}  // namespace

std::string format_debug_text(const char* format, std::span<const DebugArg> args) {
  std::string out;
  if (format == nullptr) {
    return out;
  }
  size_t next_arg = 0;
  // Hands out arguments in order; once they run out it gives null, which render prints as
  // (missing).
  auto take = [&]() -> const DebugArg* {
    return next_arg < args.size() ? &args[next_arg++] : nullptr;
  };
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    if (std::strncmp(p, "!STATUS!", 8) == 0) {
      p += 8;
      out += "0x";
      render(out, "08", 'X', 32, take());
      continue;
    }
    // Flags, width and precision are kept as text and passed to snprintf unchanged, so "%-3u"
    // contributes "-3".
    std::string flags;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
      flags += *p++;
    }
    while (*p >= '0' && *p <= '9') {
      flags += *p++;
    }
    if (*p == '.') {
      flags += *p++;
      while (*p >= '0' && *p <= '9') {
        flags += *p++;
      }
    }
    // With no modifier an integer is narrowed to 32 bits, so %X of 0x100000002 prints 2.
    int bits = 32;
    bool size_modifier = false;
    if (std::strncmp(p, "I64", 3) == 0) {
      bits = 64;
      p += 3;
    } else if (std::strncmp(p, "I32", 3) == 0) {
      p += 3;
    } else if (std::strncmp(p, "ll", 2) == 0) {
      bits = 64;
      p += 2;
    } else if (std::strncmp(p, "hh", 2) == 0) {
      bits = 8;
      p += 2;
    } else if (*p == 'h') {
      bits = 16;
      ++p;
    } else if (*p == 'l') {  // long is 32 bits on the driver's platform
      ++p;
    } else if (*p == 'z') {
      bits = 64;
      size_modifier = true;
      ++p;
    }
    if (*p != '\0' && is_conversion(*p)) {
      render(out, flags, *p, bits, take());
      ++p;
    } else if (size_modifier) {
      render(out, flags, 'u', bits, take());  // "%z" without its conversion letter
    } else {
      // An unrecognised conversion is written back literally with its flags; the following
      // character is copied by the next loop pass.
      out += '%';
      out += flags;
    }
  }
  return out;
}

void set_debug_print_sink(DebugPrintSink sink) {
  SinkHolder& h = sink_holder();
  MutexLock lock(h.mu);
  h.sink = sink ? std::make_shared<const DebugPrintSink>(std::move(sink)) : nullptr;
}

void debug_print_to_logger(std::shared_ptr<logger::LoggerFacade> log) {
  if (!log) {
    set_debug_print_sink(nullptr);
    return;
  }
  set_debug_print_sink([log](std::string_view line) {
    const std::string text(line);
    if (line.starts_with("[ERR]")) {
      log->error(text);
    } else {
      log->info(text);
    }
  });
}

namespace detail {

void emit_debug_print(std::string text) {
  if (text.size() > kMaxPrint) {
    text.resize(kMaxPrint);
  }
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  // Copied under the lock and called after releasing it, so a sink that prints or sets a sink does
  // not wait on the mutex, and a sink replaced meanwhile stays alive for this call.
  std::shared_ptr<const DebugPrintSink> sink;
  {
    SinkHolder& h = sink_holder();
    MutexLock lock(h.mu);
    sink = h.sink;
  }
  if (sink) {
    (*sink)(text);
    return;
  }
  // Without a sink the newline is put back, so lines on standard error stay separated.
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Needs cb_dest of at least 1. With cb_dest 8 a 7-character text fits with its terminator; an
// 8-character one is cut to 7 characters plus the terminator and reports STATUS_BUFFER_OVERFLOW.
NTSTATUS bounded_copy(char* dest, size_t cb_dest, const std::string& text) {
  if (text.size() < cb_dest) {
    std::memcpy(dest, text.c_str(), text.size() + 1);
    return STATUS_SUCCESS;
  }
  std::memcpy(dest, text.data(), cb_dest - 1);
  dest[cb_dest - 1] = '\0';
  return STATUS_BUFFER_OVERFLOW;
}

}  // namespace detail
}  // namespace vlt::zeu::platform::kmdf
