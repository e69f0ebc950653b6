/*
 * The service's logger registry. One LoggerFactory, kept for the life of the process, owns a
 * dist_sink that every spdlog logger it makes or adopts writes to. configure swaps that
 * distributor's child sink, points other registered spdlog loggers at the distributor, gives
 * facades made before configuration their configured levels, and restarts a PeriodicFlusher. Each
 * facade gets a SpdlogBackend, which writes the thread and name prefix, passes the text to spdlog,
 * and asks the factory's atomic counters whether this warning or error reaches its limit. Sinks
 * and adopted loggers are set to trace, so the facade's level does the filtering.
 */
#include "common/logging/logger_factory.h"

#include <oxa/zq_status.h>
#include <spdlog/details/registry.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "common/logging/thread_name.h"

namespace vlt::zeu::logger {

// Flushes every logger of spdlog's registry once per interval on a thread of its own.
class PeriodicFlusher {
 public:
  // thread_ is declared last, so mu_, cv_ and stop_ are built before the thread can touch them.
  explicit PeriodicFlusher(std::chrono::milliseconds interval)
      : thread_([this, interval] { run(interval); }) {}
  // stop_ is set under the lock, so run cannot miss it between its check and its wait; join then
  // waits for any flush already under way.
  ~PeriodicFlusher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  PeriodicFlusher(const PeriodicFlusher&) = delete;
  PeriodicFlusher& operator=(const PeriodicFlusher&) = delete;

 private:
  void run(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for returns false only on timeout with stop_ still clear. The lock is released around
    // the flush so the destructor can set stop_ while it runs.
    while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
      lock.unlock();
      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

namespace {

// Writes the service's line prefix and hands finished lines to one spdlog logger; warnings and
// errors are counted against the registry's limits.
class SpdlogBackend final : public ILogBackend {
 public:
  SpdlogBackend(LoggerFactory& factory, std::shared_ptr<spdlog::logger> logger)
      : factory_(factory), logger_(std::move(logger)) {}

  // Example: a thread named "worker" with kernel id 1234, on facade "fs", gives "[worker_1234][fs]
  // ".
  void write_prefix(std::ostream& os, int32_t, const LoggerFacade& facade) const override {
    std::string thread_name;
    int32_t thread_id = -1;
    get_thread_name(thread_name, thread_id);
    os << '[' << thread_name << '_' << thread_id << "][" << facade.name() << "] ";
  }

  bool emit(int32_t level, const LoggerFacade&, const std::string& text) override {
    // Facade levels 0..5 match spdlog's trace..critical values; anything outside is clamped, so 7
    // logs as critical and -1 as trace.
    const int32_t clamped = level < kTrace ? kTrace : (level > kCritical ? kCritical : level);
    logger_->log(static_cast<spdlog::level::level_enum>(clamped), spdlog::string_view_t(text));
    // The line is always written before its count; a true result makes the facade throw.
    switch (clamped) {
      case kWarning:
        return !factory_.count_warning();
      case kError:
        return !factory_.count_error();
      case kCritical:
        return true;
      default:
        return false;
    }
  }

 private:
  LoggerFactory& factory_;
  const std::shared_ptr<spdlog::logger> logger_;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kLinePattern, spdlog::pattern_time_type::local,
                                                     std::string(kLineEnd));
}

// The sink passes every level, leaving filtering to the facades; every sink gets the same pattern
// and "\r\n" ending.
std::shared_ptr<spdlog::sinks::sink> prepare(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_level(spdlog::level::trace);
  sink->set_formatter(make_formatter());
  return sink;
}

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink() {
  return prepare(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
}

}  // namespace

// Any value outside the five cases falls through to info.
int32_t facade_level(conf_mgmnt::LogLevel level) {
  switch (level) {
    case conf_mgmnt::LogLevel::ERROR:
      return kError;
    case conf_mgmnt::LogLevel::WARNING:
      return kWarning;
    case conf_mgmnt::LogLevel::INFO:
      return kInfo;
    case conf_mgmnt::LogLevel::DEBUG:
      return kDebug;
    case conf_mgmnt::LogLevel::TRACE:
      return kTrace;
  }
  return kInfo;
}

LoggerFactory& LoggerFactory::instance() {
  // The static local runs this lambda once, even under concurrent first calls. The factory is
  // never deleted, so facades may log during exit.
  static LoggerFactory* const factory = [] {
    auto* f = new LoggerFactory();
    f->global_logger_ = f->get_logger("", "GlobalLogger");
    // spdlog's registry was made inside the constructor, so this runs before it is destroyed.
    std::atexit([] { LoggerFactory::instance().stop_flush(); });
    return f;
  }();
  return *factory;
}

// mu_ is taken only because install_sink requires it. The default logger, named "", backs every
// one-name facade through a single shared backend.
LoggerFactory::LoggerFactory()
    : distributor_(std::make_shared<spdlog::sinks::dist_sink<std::mutex>>()) {
  distributor_->set_level(spdlog::level::trace);
  MutexLock lock(mu_);
  install_sink(make_stdout_sink());
  // One-name facades write through spdlog's default logger, which writes to the registry's sink.
  auto default_logger = std::make_shared<spdlog::logger>("", distributor_);
  spdlog::set_default_logger(default_logger);
  spdlog::set_formatter(make_formatter());
  spdlog::set_level(static_cast<spdlog::level::level_enum>(default_level_));
  default_backend_ = std::make_shared<SpdlogBackend>(*this, std::move(default_logger));
}

void LoggerFactory::install_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Lines being written hold the distributor's lock, so once set_sinks returns nobody writes
  // to the old sink any more and its last lines can be flushed.
  std::shared_ptr<spdlog::sinks::sink> old = std::exchange(default_sink_, sink);
  distributor_->set_sinks({std::move(sink)});
  // On the first install there is no old sink.
  if (old) {
    old->flush();
  }
}

// Before configure, every facade starts at info. Afterwards, a per-name entry in logger_levels
// wins over default_log_level.
int32_t LoggerFactory::level_for(const std::string& spdlog_name) const {
  if (!configuration_) {
    return kInfo;
  }
  const auto it = configuration_->logger_levels.find(spdlog_name);
  return facade_level(
      it != configuration_->logger_levels.end() ? it->second : configuration_->default_log_level);
}

// An empty name reuses the shared default backend. Any other name reuses a logger registered with
// spdlog, if one exists; otherwise each call makes a new logger on the distributor. Before
// configuration, facades are remembered so configure can reapply their level, and new loggers so
// it can flush them.
LoggerPtr LoggerFactory::get_logger(const std::string& spdlog_name, const std::string& name) {
  MutexLock lock(mu_);
  std::shared_ptr<ILogBackend> backend;
  if (spdlog_name.empty()) {
    backend = default_backend_;
  }
  if (!backend) {
    std::shared_ptr<spdlog::logger> logger = spdlog::get(spdlog_name);
    if (!logger) {
      // Not registered with spdlog: every call makes a logger of its own.
      logger = std::make_shared<spdlog::logger>(spdlog_name, distributor_);
      logger->set_level(spdlog::level::trace);
      if (!configured_) {
        pending_loggers_.push_back(logger);
      }
    }
    backend = std::make_shared<SpdlogBackend>(*this, std::move(logger));
  }
  auto facade = std::make_shared<LoggerFacade>(std::move(backend), spdlog_name, name);
  facade->set_level(level_for(spdlog_name));
  if (!configured_) {
    pending_facades_.push_back(facade);
  }
  return facade;
}

// configuration_, counters and limits are set before the sink is chosen, so the directory case
// below returns with them already changed.
int LoggerFactory::configure(std::shared_ptr<conf_mgmnt::LoggerConfiguration>& config) {
  MutexLock lock(mu_);
  if (!config) {
    config = std::make_shared<conf_mgmnt::LoggerConfiguration>();
    config->sink_type = conf_mgmnt::SinkType::console;
    config->default_log_level = conf_mgmnt::LogLevel::INFO;
  }
  configuration_ = config;
  error_count_ = 0;
  warning_count_ = 0;
  error_limit_ = config->max_error_count;
  warning_limit_ = config->max_warning_count;

  std::shared_ptr<spdlog::sinks::sink> sink;
  switch (config->sink_type) {
    case conf_mgmnt::SinkType::console:
      sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
      break;
    case conf_mgmnt::SinkType::file: {
      const std::filesystem::path wide(config->file_sink_path);
      const std::string file = wide.string();
      // Throws filesystem_error on a failed query; a missing file is no failure.
      if (std::filesystem::is_directory(std::filesystem::status(file))) {
        // This warning is logged while mu_ is held. That works because the count functions use
        // only atomics, but the line can throw if the new warning limit is 1.
        global_logger_->warning(std::filesystem::path(file), " is a directory, enter a file name");
        return ZQ_OPERATION_NOT_SUPPORTED;
      }
      if (config->file_rotation) {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file, config->file_rotation->rotate_on_size_gt,
            config->file_rotation->max_files_to_retain, /*rotate_on_open=*/true);
      } else {
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, /*truncate=*/false);
      }
      break;
    }
    case conf_mgmnt::SinkType::syslog:
      // The sink stays null, so the current sink is kept.
      global_logger_->error("syslog sink is not supported");
      break;
  }
  if (sink) {
    install_sink(prepare(std::move(sink)));
  }

  // Every registered logger is flushed, made to write only to the distributor, and set to trace.
  spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& l) {
    l->flush();
    // Loggers that others registered with spdlog get the registry's sink too.
    if (l->sinks().size() != 1 || l->sinks().front() != distributor_) {
      l->sinks() = {distributor_};
    }
    l->set_level(spdlog::level::trace);
  });
  // Facades made after this get their level directly in get_logger.
  for (const auto& facade : pending_facades_) {
    facade->set_level(level_for(facade->spdlog_name()));
  }
  pending_facades_.clear();
  for (const auto& l : pending_loggers_) {
    l->flush();
  }
  pending_loggers_.clear();
  configured_ = true;

  // The old flusher is joined before a new one starts, so only one flush thread runs.
  flusher_.reset();
  flusher_ = std::make_unique<PeriodicFlusher>(flush_interval_);
  return ZQ_SUCCESS;
}

void LoggerFactory::set_max_error_count(int32_t limit) { error_limit_ = limit; }

bool LoggerFactory::count_warning() {
  const int32_t limit = warning_limit_.load();
  if (limit == -1) {
    return true;
  }
  return warning_count_.fetch_add(1) + 1 != limit;
}

// With the default limit of 1, the first error line throws.
bool LoggerFactory::count_error() {
  const int32_t limit = error_limit_.load();
  if (limit == -1) {
    return true;
  }
  return error_count_.fetch_add(1) + 1 != limit;
}

bool LoggerFactory::configured() const {
  MutexLock lock(mu_);
  return configured_;
}

std::shared_ptr<const conf_mgmnt::LoggerConfiguration> LoggerFactory::configuration() const {
  MutexLock lock(mu_);
  return configuration_;
}

// Loggers made by get_logger but never registered are not visited by apply_all; flushing the
// distributor reaches their output.
void LoggerFactory::flush() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  distributor_->flush();
}

// Before configure there is no flusher; the stored interval is then used by the one configure
// starts.
void LoggerFactory::set_flush_interval(std::chrono::milliseconds interval) {
  MutexLock lock(mu_);
  flush_interval_ = interval;
  if (flusher_) {
    flusher_ = std::make_unique<PeriodicFlusher>(interval);
  }
}

// Runs from the atexit handler so the flush thread stops and the last lines reach the sink.
void LoggerFactory::stop_flush() {
  MutexLock lock(mu_);
  flusher_.reset();
  distributor_->flush();
}

void LoggerFactory::reset_for_testing() {
  MutexLock lock(mu_);
  flusher_.reset();
  flush_interval_ = std::chrono::milliseconds(1000);
  configuration_.reset();
  warning_limit_ = 2147483647;
  error_limit_ = 1;
  warning_count_ = 0;
  error_count_ = 0;
  configured_ = false;
  pending_facades_.clear();
  pending_loggers_.clear();
  install_sink(make_stdout_sink());
  spdlog::set_level(static_cast<spdlog::level::level_enum>(default_level_));
  global_logger_->set_level(kInfo);
  // The global facade goes back on the pending list so the next configure sets its level again.
  pending_facades_.push_back(global_logger_);
}

// The two free functions both go through the process-wide instance.
LoggerPtr get_logger(const std::string& name) {
  return LoggerFactory::instance().get_logger("", name);
}

LoggerPtr get_logger(const std::string& spdlog_name, const std::string& name) {
  return LoggerFactory::instance().get_logger(spdlog_name, name);
}

}  // namespace vlt::zeu::logger
