// The application registry and its runner. Applications register from static initialisers; the
// service host takes the first one by name and runs it. Registration runs during static
// initialisation (one thread); run runs on the host's worker thread; stop may come from any
// thread at any time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/args.h"
#include "app/base_zeu_app.h"
#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

using AppFactory = std::function<std::shared_ptr<vlt::zeu::common::app1::BaseZeuApp>(
    std::shared_ptr<vlt::zeu::common::args::Args>, int, char**)>;

// One registry entry.
class UtilityBase {
 public:
  UtilityBase(std::string name, std::string description)
      : description_(std::move(description)), name_(std::move(name)) {}
  virtual ~UtilityBase() = default;
  UtilityBase(const UtilityBase&) = delete;
  UtilityBase& operator=(const UtilityBase&) = delete;

  // Runs the application to its end.
  virtual void run(int argc, char** argv) = 0;
  // Asks the running application to stop.
  virtual void stop() = 0;

  [[nodiscard]] const std::string& description() const { return description_; }
  [[nodiscard]] const std::string& name() const { return name_; }

 protected:
  std::string description_;
  std::string name_;
};

// The runner: prints the banner, makes the option registry "ToolArgParser", creates the
// application and drives it through init, run, wait and exit.
class ZeuUtility : public UtilityBase {
 public:
  ZeuUtility(std::string name, std::string description, AppFactory factory);

  // Exceptions of the application's steps leave run; an empty factory throws
  // std::bad_function_call.
  void run(int argc, char** argv) override EXCLUDES(mu_);
  // Stops the application. A stop that arrives before the application exists is kept and
  // handed to it as soon as it is created, so a stop during start-up is never lost.
  void stop() override EXCLUDES(mu_);

  [[nodiscard]] std::shared_ptr<vlt::zeu::common::app1::BaseZeuApp> application() const
      EXCLUDES(mu_);

 private:
  AppFactory factory_;
  mutable vlt::zeu::Mutex mu_;
  std::shared_ptr<vlt::zeu::common::app1::BaseZeuApp> application_ GUARDED_BY(mu_);
  bool stop_requested_ GUARDED_BY(mu_) = false;
};

// Adds or replaces the entry of `name`. A name of at least three path elements registers under
// the element two levels above its last one (a/b/c/d -> b); shorter names register unchanged.
void register_application(std::string name, std::string description, AppFactory factory);

// The entry with the smallest name, or an empty pointer when nothing is registered.
std::shared_ptr<UtilityBase> get_application();

// The start banner: the company line with the version, an empty line, "Run directory: " with the
// working directory, and every argument followed by one space.
std::string make_banner(int argc, char** argv);

// Removes every registration. For tests only.
void clear_applications_for_testing();
