/*
 * Holds the process's chips and builds them lazily under one mutex. The count comes from a count
 * forced by reset() or from OXA2SIM_CHIPS, and each chip gets its options from the environment.
 * All chips share one trace file when OXA2SIM_TRACE is set, and a control server gets the chip
 * list when OXA2SIM_CONTROL is set. chips() and chip() both create on first use. reset() stops the
 * control server, drops the chips and clears created_, so the next call builds them again.
 */
#include "platform/oxa2sim/registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vlt::zeu::platform::oxa2sim {

int parse_chip_count(const char* text, bool* valid) {
  *valid = true;
  // An unset or empty value counts as valid and gives 1 chip.
  if (text == nullptr || *text == '\0') {
    return 1;
  }
  int value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // The bound is checked before each new digit, so long inputs stop early. In "999999999999", 99
    // > 16 is caught at the third digit, well before int overflow. Any sign or space is rejected.
    if (*p < '0' || *p > '9' || value > kMaxChips) {
      *valid = false;
      return 1;
    }
    value = value * 10 + (*p - '0');
  }
  // Catches a last digit that pushes the value past 16, as in "17".
  if (value > kMaxChips) {
    *valid = false;
    return 1;
  }
  return value;
}

Registry& Registry::instance() {
  static Registry registry;
  return registry;
}

void Registry::create_locked() {
  if (created_) {
    return;
  }
  int count = 1;
  // A count forced by reset() skips the environment and its validation.
  if (forced_count_) {
    count = *forced_count_;
  } else {
    const char* text = std::getenv(kChipCountVariable);
    bool valid = true;
    count = parse_chip_count(text, &valid);
    if (!valid) {
      // Standard error, like the rest of the platform stand-ins: the simulation links no
      // logging backend, so any program (service, tests, tools) can use it.
      std::fprintf(stderr, "oxa2sim: %s=%s is not a chip count from 0 to 16; using 1 chip\n",
                   kChipCountVariable, text);
    }
  }
  chips_.clear();
  // Options are taken by index for each of the `count` chips.
  std::vector<ChipOptions> options = chip_options_from_environment(count);
  std::shared_ptr<Trace> trace;
  if (const char* path = std::getenv(kTraceVariable); path != nullptr && *path != '\0') {
    // One trace is opened for all the chips of this creation.
    trace = Trace::open(path);
  }
  for (int i = 0; i < count; ++i) {
    chips_.push_back(std::make_shared<Chip>(i, std::move(options[static_cast<size_t>(i)]), trace));
  }
  if (const char* path = std::getenv(kControlVariable); path != nullptr && *path != '\0') {
    std::string error;
    control_ = ControlServer::start(path, chips_, &error);
    // If the control server fails to start, creation still goes on without a control channel.
    if (!control_) {
      std::fprintf(stderr, "oxa2sim: %s: %s; no control channel\n", kControlVariable,
                   error.c_str());
    }
  }
  // created_ is set even after a control failure, so nothing is retried until reset().
  created_ = true;
}

std::vector<std::shared_ptr<Chip>> Registry::chips() {
  MutexLock lock(mu_);
  create_locked();
  return chips_;
}

std::shared_ptr<Chip> Registry::chip(int index) {
  MutexLock lock(mu_);
  create_locked();
  if (index < 0 || static_cast<size_t>(index) >= chips_.size()) {
    return nullptr;
  }
  return chips_[static_cast<size_t>(index)];
}

void Registry::reset(std::optional<int> count) {
  MutexLock lock(mu_);
  control_.reset();  // its thread takes no registry lock
  // Chips still held outside the registry stay alive.
  chips_.clear();
  created_ = false;
  forced_count_ = count;
}

}  // namespace vlt::zeu::platform::oxa2sim
