// The service's logger registry over spdlog: hands out facades, applies the `logger` settings,
// keeps the process-wide warning and error limits and flushes every logger periodically.
// Thread-safe: any thread may call any member; configure is race-free against logging threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_configuration.h"
#include "common/logging/logger_facade.h"

namespace spdlog {
class logger;
namespace sinks {
class sink;
template <typename Mutex>
class dist_sink;
}  // namespace sinks
}  // namespace spdlog

namespace vlt::zeu::logger {

// spdlog line pattern and end of line of every sink the registry makes.
inline constexpr const char* kLinePattern = "[%^%L:%Y%m%d:%H:%M:%S:%f] [%n] %v";
inline constexpr const char* kLineEnd = "\r\n";

// Facade level (trace 0 .. error 4) for a configuration level (ERROR 0 .. TRACE 4); info for
// any number outside the table.
[[nodiscard]] int32_t facade_level(conf_mgmnt::LogLevel level);

class PeriodicFlusher;

class LoggerFactory {
 public:
  // The one registry of the process, made on first use (before any unit asks for a logger) and
  // kept until the process ends.
  static LoggerFactory& instance();

  LoggerFactory(const LoggerFactory&) = delete;
  LoggerFactory& operator=(const LoggerFactory&) = delete;

  // A new facade. An empty `spdlog_name` gives spdlog's default logger (one-name facades); any
  // other name not registered with spdlog gives a logger of its own on the registry's sink.
  [[nodiscard]] LoggerPtr get_logger(const std::string& spdlog_name, const std::string& name)
      EXCLUDES(mu_);

  // Applies the logging settings; an empty `config` is filled with a default record (console,
  // INFO). Returns 0, or ZQ_OPERATION_NOT_SUPPORTED (205) when the log file path names a
  // directory (nothing then changes but the limits). Throws std::filesystem::filesystem_error
  // when the path cannot be examined, spdlog's exception when the file cannot be opened, and
  // std::runtime_error when the "syslog sink is not supported" error line reaches the limit.
  [[nodiscard]] int configure(std::shared_ptr<conf_mgmnt::LoggerConfiguration>& config)
      EXCLUDES(mu_);

  // -1 switches the error limit off; the counter is left as it is.
  void set_max_error_count(int32_t limit);

  // Called after every warning / error line: false when this line's count equals the limit
  // (the facade then throws). A limit of -1 counts nothing and never answers false.
  [[nodiscard]] bool count_warning();
  [[nodiscard]] bool count_error();

  [[nodiscard]] int32_t warning_count() const { return warning_count_.load(); }
  [[nodiscard]] int32_t error_count() const { return error_count_.load(); }
  [[nodiscard]] bool configured() const EXCLUDES(mu_);
  [[nodiscard]] std::shared_ptr<const conf_mgmnt::LoggerConfiguration> configuration() const
      EXCLUDES(mu_);

  // The process-wide one-name facade "GlobalLogger".
  [[nodiscard]] const LoggerPtr& global_logger() const { return global_logger_; }

  // Flushes every logger now (the periodic flush does the same once a second).
  void flush();

  // Period of the flush started by configure (one second); tests shorten it.
  void set_flush_interval(std::chrono::milliseconds interval) EXCLUDES(mu_);

  // Back to the state right after construction (unconfigured, limits 2147483647 / 1, standard
  // output, no flush thread). Facades made before stay as they are. For tests only.
  void reset_for_testing() EXCLUDES(mu_);

 private:
  LoggerFactory();
  ~LoggerFactory() = delete;  // lives until the process ends

  void stop_flush() EXCLUDES(mu_);
  void install_sink(std::shared_ptr<spdlog::sinks::sink> sink) REQUIRES(mu_);
  int32_t level_for(const std::string& spdlog_name) const REQUIRES(mu_);

  const std::string name_ = "logfct";
  // The one sink every logger of the registry writes to; its child (the configured sink) is
  // swapped under the sink's own lock, so configure never touches a live logger's sink list.
  std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> distributor_;

  mutable Mutex mu_;  // the creation lock; configure holds it too
  std::shared_ptr<conf_mgmnt::LoggerConfiguration> configuration_ GUARDED_BY(mu_);
  std::atomic<int32_t> warning_limit_{2147483647};
  std::atomic<int32_t> error_limit_{1};
  std::atomic<int32_t> warning_count_{0};
  std::atomic<int32_t> error_count_{0};
  const int32_t default_level_ = kInfo;
  bool configured_ GUARDED_BY(mu_) = false;
  std::shared_ptr<spdlog::sinks::sink> default_sink_ GUARDED_BY(mu_);
  std::vector<LoggerPtr> pending_facades_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<spdlog::logger>> pending_loggers_ GUARDED_BY(mu_);
  std::shared_ptr<ILogBackend> default_backend_;  // one-name facades: spdlog's default logger
  LoggerPtr global_logger_;
  std::chrono::milliseconds flush_interval_ GUARDED_BY(mu_){1000};
  std::unique_ptr<PeriodicFlusher> flusher_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::logger
