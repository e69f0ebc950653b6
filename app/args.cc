/*
 * Holds one CLI11 application and binds each registered option to a heap value of its type. Both
 * the CLI11 option and the value are filed by long name under the unnamed group. Options must be
 * registered before parsing. Afterwards, is_set asks the option whether it appeared, and get reads
 * the bound value. The typed templates are compiled here for exactly four types.
 */
#include "app/args.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace vlt::zeu::common::args {
namespace {

// Every registration of this program uses the group without a name.
const std::string kGroup;

}  // namespace

Args::Args(std::string name, bool remove_help)
    : name_(std::move(name)),
      logger_(logger::get_logger("Args", name_)),
      app_(std::make_unique<CLI::App>("", "")) {
  logger_->trace("Args::Args");
  apps_[kGroup] = app_.get();
  // Unknown options and stray positionals become extras instead of failing the parse.
  app_->allow_extras(true);
  if (remove_help) {
    // An empty name removes the flag, so -h then parses as an ordinary extra.
    app_->set_help_flag("");
    app_->set_help_all_flag("");
  }
}

Args::~Args() = default;

template <>
Args::ValueMap<int>& Args::values<int>() {
  return int_values_;
}
template <>
Args::ValueMap<std::string>& Args::values<std::string>() {
  return string_values_;
}
template <>
Args::ValueMap<std::vector<std::string>>& Args::values<std::vector<std::string>>() {
  return list_values_;
}
template <>
Args::ValueMap<bool>& Args::values<bool>() {
  return bool_values_;
}

template <typename T>
const Args::ValueMap<T>& Args::values() const {
  // Const reads reach the same four maps through the non-const specialisations; nothing is written
  // through the cast.
  return const_cast<Args*>(this)->values<T>();
}

std::string Args::make_option_name(const std::string& short_name, const std::string& long_name) {
  if (long_name.empty()) {
    logger_->critical("name ");
    // Reached only when the logger is set above critical and did not throw itself.
    throw std::runtime_error("name ");
  }
  if (short_name.empty()) {
    return "--" + long_name;
  }
  return "-" + short_name + ",--" + long_name;
}

template <typename T>
void Args::add_argument(std::string short_name, std::string long_name, std::string description,
                        bool required) {
  // CLI11 writes into *value by reference while parsing, so the value lives on the heap, owned by
  // the value map for the lifetime of this Args.
  auto value = std::make_shared<T>();
  const std::string option_name = make_option_name(short_name, long_name);
  CLI::Option* option = nullptr;
  if constexpr (std::is_same_v<T, bool>) {
    option = app_->add_flag(option_name, *value, description);
  } else {
    option = app_->add_option(option_name, *value, description);
  }
  option->required(required);
  // Reached only when CLI11 accepted the name, so a duplicate registration leaves both maps
  // unchanged.
  groups_[kGroup][long_name] = option;
  values<T>()[kGroup][long_name] = std::move(value);
}

bool Args::is_set(const std::string& long_name) const {
  const auto group = groups_.find(kGroup);
  if (group == groups_.end()) {
    return false;
  }
  const auto it = group->second.find(long_name);
  return it != group->second.end() && it->second->count() > 0;
}

template <typename T>
std::optional<T> Args::get(const std::string& long_name) const {
  // Checking is_set first hides defaults: an absent int option reports empty, not 0.
  if (!is_set(long_name)) {
    return std::nullopt;
  }
  const auto& by_group = values<T>();
  const auto group = by_group.find(kGroup);
  if (group == by_group.end()) {
    return std::nullopt;
  }
  // A name registered with another type is missing from this type's map, so the lookup reports
  // empty.
  const auto it = group->second.find(long_name);
  if (it == group->second.end()) {
    return std::nullopt;
  }
  return *it->second;
}

std::optional<int> Args::parse_or_status(int argc, const char* const* argv, std::ostream& out) {
  try {
    // CLI11 names the program from argv[0] and parses from argv[1]. With no usable argv an empty
    // list is parsed, so a required option still fails.
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
      app_->name(argv[0]);
      app_->parse(argc, argv);
    } else {
      std::vector<std::string> none;
      app_->parse(none);
    }
  } catch (const CLI::ParseError& e) {
    // Only an exact help request counts as help; every other parse error gives status 1.
    if (typeid(e) == typeid(CLI::CallForHelp)) {
      out << app_->help("", CLI::AppFormatMode::All) << std::endl;
      return 0;
    }
    out << "failed to parse commandline args : " << e.what() << std::endl;
    return 1;
  }
  return std::nullopt;
}

void Args::parse(int argc, const char* const* argv) {
  if (const auto status = parse_or_status(argc, argv, std::cout)) {
    std::exit(*status);
  }
}

#define OXA_ARGS_INSTANTIATE(T)                                                     \
  template void Args::add_argument<T>(std::string, std::string, std::string, bool); \
  template std::optional<T> Args::get<T>(const std::string&) const;
OXA_ARGS_INSTANTIATE(int)
OXA_ARGS_INSTANTIATE(std::string)
OXA_ARGS_INSTANTIATE(std::vector<std::string>)
OXA_ARGS_INSTANTIATE(bool)
#undef OXA_ARGS_INSTANTIATE

}  // namespace vlt::zeu::common::args
