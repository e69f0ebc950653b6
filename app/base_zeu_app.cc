/*
 * Provides the shared start-up of applications. init registers the common options plus the
 * subclass's and parses the command line. It then loads configuration using the program's real
 * path, applies command-line overrides and key:type:value settings, and answers man and version
 * requests by ending the process. Key-value settings go to three process-wide maps that exist from
 * static initialisation on. setup_logging hands the logger section init loaded to the logger
 * registry.
 */
#include "app/base_zeu_app.h"

#include <CLI/Version.hpp>
#include <spdlog/version.h>
#include <strings.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/build_id.h"
#include "app/process_exit.h"
#include "common/files/file_system.h"
#include "common/logging/logger_factory.h"
#include "common/random/random_seed.h"
#include "conf_mgmnt/config_manager.h"

namespace vlt::zeu::common::app1 {

const char* const kConfigDbHelp =
    "Set key value pairs. Eg: DEVICE_MANAGER.CLIENT_IO_LIB:BOOL:true \n"
    "Supported keys: \n"
    "DM.CLIENT_LIB_IO:BOOL  -> true/false : Enabled client lib io enumeration for utilities. \n"
    "DM.NAMED_PIPE:STRING   -> Name of the pipe used to communicate with proxy. \n"
    "JTAG.NUM_TAPS:UINT32   -> Number of Oxa-2 devices in chain for JTAG. (default:1)\n"
    "JTAG.TAP_IDX:UINT32    -> tap index to work with for current run. valid: 0..(num_taps-1), "
    "(default:0)  \n";

namespace {

// strcasecmp compares letters without case, so BOOL, Bool and bool all match.
bool equals_ignoring_case(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// std::stoi with base 0, reporting failures with the texts the settings document.
uint32_t convert_uint32(const std::string& value) {
  try {
    // Base 0 accepts 0x hex, leading-0 octal and decimal after optional blanks. The int is cast,
    // so -1 becomes 0xFFFFFFFF, while anything beyond int range, such as 0x1FFFFFFFF, throws
    // out_of_range.
    return static_cast<uint32_t>(std::stoi(value, nullptr, 0));
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  }
}

}  // namespace

std::map<std::string, bool>& bool_settings() {
  // A function-local static, built on first call and shared by every application of the process.
  static std::map<std::string, bool> settings;
  return settings;
}

std::map<std::string, std::string>& string_settings() {
  static std::map<std::string, std::string> settings;
  return settings;
}

std::map<std::string, uint32_t>& uint32_settings() {
  static std::map<std::string, uint32_t> settings;
  return settings;
}

namespace {
// The settings exist from static initialisation on, before any application registers.
[[maybe_unused]] const bool g_settings_made =
    (bool_settings(), string_settings(), uint32_settings(), true);
}  // namespace

BaseZeuApp::BaseZeuApp(std::string name, std::shared_ptr<args::Args> args, int argc, char** argv)
    : logger_(logger::get_logger("BaseZeuApp", name)),
      name_(name),
      args_(std::move(args)),
      argc_(argc),
      argv_(argv),
      app_name_(std::move(name)) {}

BaseZeuApp::~BaseZeuApp() = default;

void BaseZeuApp::setup_options() {
  args_->add_argument<std::string>("", "log-level",
                                   "console and file logging level (global setting)", false);
  args_->add_argument<std::string>("", "log-file", "enable and direct log messages to file", false);
  args_->add_argument<std::string>("", "config", "file to read configuration from", false);
  args_->add_argument<int>("", "random-seed", "random seed value", false);
  args_->add_argument<bool>("", "man", "show detailed documentation", false);
  args_->add_argument<bool>("", "version", "show version", false);
  args_->add_argument<std::vector<std::string>>("", "configdb", kConfigDbHelp, false);
}

bool BaseZeuApp::init() {
  const auto seed = args_->get<int>("random-seed");
  utils::seed_random(args_->is_set("random-seed"), seed.value_or(0));
  // The base options go in before the subclass's, so a subclass reusing one of these long names
  // throws.
  setup_options();
  (void)setup_app_options();
  // Help and parse errors end the process here, from whatever thread runs the application, with
  // their text flushed first.
  if (const auto status = args_->parse_or_status(argc_, argv_, std::cout)) {
    end_process(*status);
  }

  const AppPaths paths = make_app_paths(argc_ > 0 && argv_ != nullptr && argv_[0] != nullptr
                                            ? std::string(argv_[0])
                                            : std::string());
  auto& manager = conf_mgmnt::get_config_manager();
  manager.load(app_name_, paths.exe, paths.dir, paths.output_dir, args_);
  configuration_ = manager.get_configuration();
  if (configuration_) {
    // Command-line options are applied over the loaded configuration only when one was produced.
    configuration_->apply_args(args_);
  }

  // Key-value settings are applied after the configuration load; a bad uint32 value throws out of
  // init.
  if (const auto items = args_->get<std::vector<std::string>>("configdb")) {
    apply_key_values(*items);
  }
  if (args_->is_set("man")) {
    // Without documentation, --man is ignored and start-up continues.
    if (const auto documentation = get_documentation()) {
      std::cerr << *documentation << std::endl;
      end_process(0);
    }
  }
  if (args_->is_set("version")) {
    // Writes to standard error and then ends with status 0, so initialised_ stays false.
    std::cerr << "commit=" << kBuildCommit << "\n"
              << "branch=" << kBuildBranch << "\n"
              << "spdlog=" << SPDLOG_VER_MAJOR << "." << SPDLOG_VER_MINOR << "."
              << SPDLOG_VER_PATCH << "\n"
              << "cli11=" << CLI11_VERSION << std::endl;
    end_process(0);
  }

  logger_ = logger::get_logger("BaseZeuApp", name_);
  initialised_ = true;
  return true;
}

bool BaseZeuApp::wait() {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(100);
  // The deadline is re-checked after each sleep, so an early wake sleeps again for the rest. For
  // example, waking at 99.6 ms sleeps 1 ms more.
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    // Whole milliseconds, rounded up, so the loop never spins on a sub-millisecond rest.
    std::this_thread::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
  return true;
}

bool BaseZeuApp::stop() {
  logger_->warning("stop is not implemented");
  return false;
}

bool BaseZeuApp::exit() { return true; }

void BaseZeuApp::setup_logging() {
  std::shared_ptr<conf_mgmnt::LoggerConfiguration> section;
  // With no configuration or no logger section, section stays null and the registry gets nothing.
  if (configuration_ && configuration_->logger_configuration) {
    section = configuration_->logger_configuration;
  }
  int status = 0;
  try {
    status = logger::LoggerFactory::instance().configure(section);
  } catch (const std::exception& e) {
    // A log file that cannot be opened or examined is a failed set-up like a refused one.
    std::cerr << "logging set-up failed: " << e.what() << std::endl;
    status = -1;
  }
  if (status != 0) {
    // Any non-zero status, including a thrown failure mapped to -1, ends the process with -1.
    end_process(-1);
  }
}

void BaseZeuApp::apply_key_values(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    const auto parts = split(item, ":");
    // An item of fewer than three parts, such as short:bool, is skipped. Parts beyond the third
    // are dropped, so S:string:a:b stores a.
    if (parts.size() < 3) {
      continue;
    }
    const std::string& key = parts[0];
    const std::string& type = parts[1];
    const std::string& value = parts[2];
    if (equals_ignoring_case(type, "bool")) {
      // emplace leaves an existing key untouched, so the first setting wins. Any value but true,
      // in any case, stores false; yes, for example, stores false.
      bool_settings().emplace(key, equals_ignoring_case(value, "true"));
    } else if (equals_ignoring_case(type, "string")) {
      string_settings().emplace(key, value);
    } else if (equals_ignoring_case(type, "uint32")) {
      // The value is converted before emplace, so a throw stores nothing for this item, while
      // earlier items of the same call remain.
      const uint32_t number = convert_uint32(value);
      uint32_settings().emplace(key, number);
    }
  }
}

AppPaths make_app_paths(const std::string& argv0) {
  AppPaths paths;
  paths.exe = utils::get_real_path(argv0);
  paths.dir = utils::get_parent_directory(paths.exe);
  // Appended without a separator: directory /x/tools gives /x/tools_output.
  paths.output_dir = paths.dir + "_output";
  return paths;
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
  if (delimiter.empty()) {
    return {text};
  }
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (auto found = text.find(delimiter, start); found != std::string::npos;
       found = text.find(delimiter, start)) {
    // Worked example: ":a:" at ":" finds 0 then 2, pushing "" and "a". The push after the loop
    // adds the trailing "", giving three parts.
    parts.push_back(text.substr(start, found - start));
    start = found + delimiter.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace vlt::zeu::common::app1
