// The logger every class holds. Builds one line from its arguments and hands it to a backend:
// the service's registry (spdlog, limits that throw) or the client library's standard-error writer.
// Thread-safe: any thread may log through any facade.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/logging/repeated_line.h"

namespace vlt::zeu::logger {

enum LogLevel : int32_t {
  kTrace = 0,
  kDebug = 1,
  kInfo = 2,
  kWarning = 3,
  kError = 4,
  kCritical = 5,
};

class LoggerFacade;

// Where a facade's lines go. One backend may serve many facades.
class ILogBackend {
 public:
  virtual ~ILogBackend() = default;
  // Writes what stands in front of the arguments (thread, names, time) into `os`.
  virtual void write_prefix(std::ostream& os, int32_t level, const LoggerFacade& facade) const = 0;
  // Takes the finished text of one line. Returns true when the caller must throw
  // std::runtime_error carrying `text` (a limit was reached, or a critical line).
  virtual bool emit(int32_t level, const LoggerFacade& facade, const std::string& text) = 0;
  // Service lines show pointers as 16 upper-case hex digits; the client library as the stream does.
  [[nodiscard]] virtual bool fixed_width_pointers() const { return true; }
};

namespace detail {

template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

// Text pointers print as their characters; every other data pointer prints as an address.
template <typename D>
inline constexpr bool is_text_pointer_v =
    std::is_pointer_v<D>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>;
template <typename D>
inline constexpr bool is_data_pointer_v =
    std::is_pointer_v<D> && !is_text_pointer_v<D> && !std::is_function_v<std::remove_pointer_t<D>>;

template <typename T>
void write_arg(std::ostream& os, const T& v, bool fixed_ptr) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, signed char> || std::is_same_v<D, unsigned char>) {
    // One-byte integers (int8_t, uint8_t) print as numbers; plain char stays text. The
    // stream's current base applies, so a preceding std::hex prints them in hexadecimal.
    os << static_cast<int>(v);
  } else if constexpr (is_text_pointer_v<D>) {
    const char* const text = v;
    // A null text would put the stream in its failed state and lose the rest of the line.
    os << (text != nullptr ? text : "nullptr");
  } else if constexpr (is_data_pointer_v<D>) {
    const auto* const p = v;
    if (fixed_ptr) {
      const auto flags = os.flags();
      const auto fill = os.fill();
      os << std::uppercase << std::hex << std::setw(16) << std::setfill('0')
         << reinterpret_cast<std::uintptr_t>(p);
      os.flags(flags);
      os.fill(fill);
    } else {
      os << reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p));
    }
  } else if constexpr (is_shared_ptr<D>::value) {
    if (v) {
      os << '*';
      write_arg(os, *v, fixed_ptr);
    } else {
      os << "nullptr";
    }
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    // Quoted, with every '"' and '\\' inside escaped by a backslash.
    os << std::quoted(v.string());
  } else {
    // Numbers, text, manipulators (std::hex, std::dec) and types with an inserter of their own.
    os << v;
  }
}

}  // namespace detail

class LoggerFacade {
 public:
  LoggerFacade(std::shared_ptr<ILogBackend> backend, std::string spdlog_name, std::string name)
      : backend_(std::move(backend)),
        spdlog_name_(std::move(spdlog_name)),
        name_(std::move(name)) {}

  template <typename... Args>
  void trace(const Args&... args) {
    log(kTrace, args...);
  }
  template <typename... Args>
  void debug(const Args&... args) {
    log(kDebug, args...);
  }
  template <typename... Args>
  void info(const Args&... args) {
    log(kInfo, args...);
  }
  template <typename... Args>
  void warning(const Args&... args) {
    log(kWarning, args...);
  }
  template <typename... Args>
  void error(const Args&... args) {
    log(kError, args...);
  }
  template <typename... Args>
  void critical(const Args&... args) {
    log(kCritical, args...);
  }

  // One line at `level` (0..5); throws std::runtime_error when the backend says so.
  template <typename... Args>
  void log(int32_t level, const Args&... args) {
    if (level_.load(std::memory_order_relaxed) > level) {
      return;
    }
    std::ostringstream os;
    backend_->write_prefix(os, level, *this);
    const bool fixed = backend_->fixed_width_pointers();
    bool first = true;
    ((first ? void(first = false) : void(os << ' '), detail::write_arg(os, args, fixed)), ...);
    std::string text = os.str();
    if (backend_->emit(level, *this, text)) {
      throw std::runtime_error(text);
    }
  }

  // A line of a kind that clients can repeat at will (`line` is that kind's, see RepeatedLine):
  // written as log() writes it when `line` admits it, followed by the count of those not written
  // at `level` since the last one; otherwise counted, and written at debug level when the facade
  // writes debug lines (so that the debug level keeps every line). Lines below the facade's level
  // are not counted; a line of debug level or below is not a kind that is counted.
  template <typename... Args>
  void log_repeated(RepeatedLine& line, int32_t level, const Args&... args) {
    if (level_.load(std::memory_order_relaxed) > level) {
      return;
    }
    if (level <= kDebug) {
      log(level, args...);
      return;
    }
    uint64_t not_written = 0;
    if (!line.admit(&not_written)) {
      log(kDebug, args...);  // formats nothing unless debug lines are written
      return;
    }
    if (not_written == 0) {
      log(level, args...);
    } else {
      log(level, args..., "[" + std::to_string(not_written) + " more like it not written]");
    }
  }

  void set_level(int32_t level) { level_.store(level, std::memory_order_relaxed); }
  [[nodiscard]] int32_t level() const { return level_.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& spdlog_name() const { return spdlog_name_; }
  [[nodiscard]] const std::shared_ptr<ILogBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<ILogBackend> backend_;
  std::string spdlog_name_;
  std::string name_;
  std::atomic<int32_t> level_{kInfo};
};

using LoggerPtr = std::shared_ptr<LoggerFacade>;

// Defined by the logging backend linked into the program: the service's registry
// (target oxa::common_log) or the client library's own logger. Never return null.
LoggerPtr get_logger(const std::string& name);
LoggerPtr get_logger(const std::string& spdlog_name, const std::string& name);

}  // namespace vlt::zeu::logger

// A line of a kind that clients can repeat at will, written through `facade.log_repeated` with the
// kind's own state: one for the whole process, made at the line's first use and never destroyed (a
// line may be written on another thread while the process exits). One use is one kind; a kind
// written from two places shares a RepeatedLine of its own instead.
//
//   OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": refused request ", id);
#define OXA_LOG_REPEATED(facade, level, ...)                                           \
  do {                                                                                 \
    static auto* const oxa_repeated_line_state = new ::vlt::zeu::logger::RepeatedLine; \
    (facade).log_repeated(*oxa_repeated_line_state, (level), __VA_ARGS__);             \
  } while (false)
