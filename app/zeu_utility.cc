/*
 * Keeps a map of application runners keyed by name, from which the host takes the one with the
 * smallest key. ZeuUtility::run builds the application from its factory, publishes it under mu_,
 * then calls init, run, wait and exit in that order and ignores their results. stop sets a flag
 * under the same mutex, so a stop can reach the application before or after it is published.
 */
#include "app/zeu_utility.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

constexpr const char* kProductVersion = "0.5.6";

using Registry = std::map<std::string, std::shared_ptr<UtilityBase>>;

// A function-local static is built on first use, whatever order the translation units run their
// static initialisers in.
Registry& registry() {
  static Registry entries;
  return entries;
}

// The registry exists before any application's static initialiser registers.
[[maybe_unused]] const Registry& g_registry_made = registry();

}  // namespace

ZeuUtility::ZeuUtility(std::string name, std::string description, AppFactory factory)
    : UtilityBase(std::move(name), std::move(description)), factory_(std::move(factory)) {}

void ZeuUtility::run(int argc, char** argv) {
  std::cerr << make_banner(argc, argv) << "\n" << std::flush;
  auto args = std::make_shared<vlt::zeu::common::args::Args>("ToolArgParser", false);
  if (!factory_) {
    throw std::bad_function_call();
  }
  // The factory gets the new option registry and the raw command line, and a null result throws.
  auto application = factory_(args, argc, argv);
  if (!application) {
    throw std::runtime_error("the application factory made no application: " + name_);
  }
  bool stop_now = false;
  {
    // Publishing the application and reading the flag under one lock means a concurrent stop
    // either finds the application or leaves a flag that is read here.
    vlt::zeu::MutexLock lock(mu_);
    application_ = application;
    stop_now = stop_requested_;
  }
  // An earlier stop is handed over before init, so the application starts already asked to stop.
  if (stop_now && application) {
    (void)application->stop();
  }
  (void)application->init();
  (void)application->run();
  (void)application->wait();
  (void)application->exit();
}

void ZeuUtility::stop() {
  std::shared_ptr<vlt::zeu::common::app1::BaseZeuApp> application;
  {
    vlt::zeu::MutexLock lock(mu_);
    stop_requested_ = true;
    // The pointer is copied so the application's stop runs without mu_ held.
    application = application_;
  }
  if (application) {
    (void)application->stop();
  }
}

std::shared_ptr<vlt::zeu::common::app1::BaseZeuApp> ZeuUtility::application() const {
  vlt::zeu::MutexLock lock(mu_);
  return application_;
}

void register_application(std::string name, std::string description, AppFactory factory) {
  // Worked example: "apps/tool/src/main" gives "apps/tool" after two parent_path calls and then
  // filename "tool". "apps/proxy" gives an empty key and keeps its own name.
  const std::string key = std::filesystem::path(name).parent_path().parent_path().filename().string();
  if (!key.empty()) {
    name = key;
  }
  auto entry = std::make_shared<ZeuUtility>(name, std::move(description), std::move(factory));
  // operator[] replaces any entry already stored under the same key.
  registry()[name] = std::move(entry);
}

std::shared_ptr<UtilityBase> get_application() {
  const auto& entries = registry();
  if (entries.empty()) {
    return nullptr;
  }
  // std::map sorts its keys by string comparison, so begin holds the smallest name.
  return entries.begin()->second;
}

std::string make_banner(int argc, char** argv) {
  std::ostringstream os;
  os << "Veltro Inc. Tessarin version " << kProductVersion << "\n\n";
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // A failing current_path leaves the directory empty instead of throwing.
  os << "Run directory: " << (ec ? std::string() : cwd.string()) << "\n";
  for (int i = 0; i < argc; ++i) {
    // A null argv, or a null element, prints as an empty argument that is still followed by a
    // space.
    os << (argv != nullptr && argv[i] != nullptr ? argv[i] : "") << " ";
  }
  os << "\n";
  return os.str();
}

void clear_applications_for_testing() { registry().clear(); }
