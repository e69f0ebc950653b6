// The base of every application the registry runs: name, option registry, command line, logger
// and loaded configuration, and the life operations init, run, wait, stop and exit.
// init, setup_logging, run, wait and exit run on the application's thread; stop may be called
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/args.h"
#include "app/log_level.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/zeu_configuration.h"

namespace vlt::zeu::common::app1 {

class BaseZeuApp {
 public:
  BaseZeuApp(std::string name, std::shared_ptr<args::Args> args, int argc, char** argv);
  virtual ~BaseZeuApp();
  BaseZeuApp(const BaseZeuApp&) = delete;
  BaseZeuApp& operator=(const BaseZeuApp&) = delete;

  // Registers the base option set (log-level, log-file, config, random-seed, man, version,
  // configdb).
  virtual void setup_options();
  virtual bool setup_app_options() = 0;
  // The common start-up: seed, options, parse, paths, configuration load, command-line overrides,
  // key-value settings, documentation and version requests. A help request or a parse error
  // ends the process (0 / 1); so do the man (when documented) and version requests (0).
  // Configuration and number-conversion errors leave it as exceptions. True when it returns.
  virtual bool init();
  virtual bool run() = 0;
  // Waits 100 ms on the steady clock; true.
  virtual bool wait();
  // Writes the warning "stop is not implemented"; false.
  virtual bool stop();
  virtual bool exit();
  virtual std::optional<std::string> get_documentation() = 0;

  // Hands the loaded logger section (or nothing: the defaults) to the logger registry; ends the
  // process with status -1 when the registry refuses it.
  void setup_logging();

  // Stores items "key:type:value" (type bool, string or uint32, any letter case) in the
  // process-wide key-value settings; the first setting of a key wins. Items of fewer than three
  // parts or another type are skipped. A uint32 value that does not convert throws
  // std::invalid_argument ("invalid stoi argument") or std::out_of_range ("stoi argument out of
  // range").
  void apply_key_values(const std::vector<std::string>& items);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool initialised() const { return initialised_; }
  [[nodiscard]] const std::shared_ptr<conf_mgmnt::ZeuConfiguration>& configuration() const {
    return configuration_;
  }

 protected:
  logger::LoggerPtr logger_;
  std::string name_;
  std::shared_ptr<args::Args> args_;
  int argc_;
  char** argv_;
  bool initialised_ = false;
  std::string app_name_;
  std::shared_ptr<conf_mgmnt::ZeuConfiguration> configuration_;
};

// The paths init derives from argv[0]: the canonical program path, its directory, and the output
// directory (the directory with "_output" appended, no separator).
struct AppPaths {
  std::string exe;
  std::string dir;
  std::string output_dir;
};
[[nodiscard]] AppPaths make_app_paths(const std::string& argv0);

// Splits at every occurrence of `delimiter`: "a::b" at ":" gives a, "", b; "" gives one "".
// An empty delimiter gives the whole text as the only element.
[[nodiscard]] std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// The process-wide key-value settings filled by apply_key_values (written only during init).
std::map<std::string, bool>& bool_settings();
std::map<std::string, std::string>& string_settings();
std::map<std::string, uint32_t>& uint32_settings();

// The help text of the configdb option.
extern const char* const kConfigDbHelp;

}  // namespace vlt::zeu::common::app1
