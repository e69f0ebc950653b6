// The command-line option registry of an application: typed options registered by short name,
// long name, description and a required flag, parsed once by CLI11 and queried by long name.
// Built, filled, parsed and queried on one thread (the application's); no lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/logging/logger_facade.h"

// CLI11 stays in args.cc: its header alone costs more compile time than the rest of a typical
// source file, and every application source includes this one.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vlt::zeu::common::args {

class Args {
 public:
  // With `remove_help` the help and help-all flags of CLI11 are removed.
  Args(std::string name, bool remove_help);
  ~Args();
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  // T is one of int, std::string, std::vector<std::string>, bool (a flag). A name CLI11 already
  // knows throws CLI::OptionAlreadyAdded; an empty long name throws std::runtime_error.
  template <typename T>
  void add_argument(std::string short_name, std::string long_name, std::string description,
                    bool required);

  // "-s,--long", or "--long" when `short_name` is empty. An empty long name writes the critical
  // line "name " and throws std::runtime_error with the line's text.
  std::string make_option_name(const std::string& short_name, const std::string& long_name);

  // Whether the option appeared on the command line at least once.
  [[nodiscard]] bool is_set(const std::string& long_name) const;

  // The option's value when it was given and registered with type T; otherwise empty (no
  // default is ever reported).
  template <typename T>
  [[nodiscard]] std::optional<T> get(const std::string& long_name) const;

  // Parses the command line; returns only when parsing succeeded. A help request writes the help
  // text to standard output and ends the process with status 0; any other parse error writes
  // "failed to parse commandline args : " and the reason, and ends it with status 1.
  void parse(int argc, const char* const* argv);

  // The same parse without ending the process: writes the help or error text to `out` and returns
  // the exit status (0 help, 1 error), or nothing when the program goes on.
  [[nodiscard]] std::optional<int> parse_or_status(int argc, const char* const* argv,
                                                   std::ostream& out);

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  template <typename T>
  using ValueMap = std::map<std::string, std::map<std::string, std::shared_ptr<T>>>;

  template <typename T>
  ValueMap<T>& values();
  template <typename T>
  const ValueMap<T>& values() const;

  std::string name_;
  logger::LoggerPtr logger_;
  std::unique_ptr<CLI::App> app_;
  std::map<std::string, CLI::App*> apps_;
  std::map<std::string, std::map<std::string, CLI::Option*>> groups_;
  ValueMap<int> int_values_;
  ValueMap<std::string> string_values_;
  ValueMap<std::vector<std::string>> list_values_;
  ValueMap<bool> bool_values_;
};

}  // namespace vlt::zeu::common::args
