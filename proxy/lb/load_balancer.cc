/*
 * Implements the balancer's single pass over the device set in set order. Devices that are null or
 * not working are skipped. A working device whose chip reports thermal inactivity gets that state
 * written to it and is skipped. The first working device with no pending load is chosen at once.
 * Otherwise a reference load, starting at the largest double, decides. A load more than 10 below
 * the reference takes over the choice. A load within 10 replaces the choice only when it has fewer
 * inferences, and it moves the reference either way. The only state kept is the repeated-line
 * throttles; one instance is made during static initialisation.
 */
#include "proxy/lb/load_balancer.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vlt::zeu::proxy::lb {
namespace {

using device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
using device_manager::ENDPOINT_STATE_WORKING;

// Loads closer than this to the reference count as equal.
constexpr double kLoadWindow = 10.0;

}  // namespace

LoadBalancer::LoadBalancer(std::string name)
    : name_(std::move(name)), logger_(logger::get_logger("LoadBalancer")) {}

void LoadBalancer::init() { logger_->trace(name_, "init"); }

void LoadBalancer::run() { logger_->trace(name_, "run"); }

std::optional<std::shared_ptr<device_manager::IDevice>> LoadBalancer::get_best_endpoint(
    std::shared_ptr<IWorkItem> /*work*/, std::shared_ptr<const DeviceSet> devices) {
  if (logger_->level() <= logger::kTrace) {  // the name's copy only for a line that is on
    logger_->trace(name_ + ": get_best_endpoint");
  }
  if (!devices || devices->empty()) {
    logger_->log_repeated(no_list_line_, logger::kWarning,
                          name_ + ": returning null. passing empty worker list");
    return std::nullopt;
  }
  std::shared_ptr<device_manager::IDevice> chosen;
  // Starting at the largest double makes the first loaded device satisfy the lesser-load branch
  // and become the choice.
  double reference = std::numeric_limits<double>::max();
  for (const auto& device : *devices) {
    if (!device || device->get_device_state() != ENDPOINT_STATE_WORKING) {
      continue;
    }
    if (device->get_device_thermal_state() == ENDPOINT_STATE_THERMAL_INACTIVE) {
      logger_->error(name_, "device is bad.. marking it inactive");
      (void)device->set_device_state(ENDPOINT_STATE_THERMAL_INACTIVE);
      continue;
    }
    const auto load = device->get_worker_load();
    if (!load) {
      if (logger_->level() <= logger::kDebug) {
        logger_->debug(name_ + ": found device with empty-queue: ", device->get_name());
      }
      chosen = device;
      break;
    }
    if (logger_->level() <= logger::kDebug) {
      logger_->debug(name_ + ": worker queue is non-empty, worker_load:", *load);
    }
    // Loads 100 then 95: the first sets the reference to 100, and 95 is within 5, so it wins only
    // by having fewer inferences. Loads 100 then 90 are exactly 10 apart and fit neither branch,
    // so the first stays chosen. A load more than 10 above the reference is passed over.
    if (std::fabs(*load - reference) < kLoadWindow) {
      // The reference follows every load inside the window, chosen or not.
      if (chosen && device->get_inference_counter() < chosen->get_inference_counter()) {
        chosen = device;
      }
      reference = *load;
    } else if (reference > *load + kLoadWindow) {
      if (logger_->level() <= logger::kDebug) {
        logger_->debug(name_ + ": found a worker with lesser load: ", device->get_name());
      }
      chosen = device;
      reference = *load;
    }
  }
  if (!chosen) {
    // When no loaded device was seen, the logged reference is still the largest double.
    logger_->log_repeated(no_device_line_, logger::kWarning,
                          name_ + ": returning null. no suitable device for load=", reference);
    return std::nullopt;
  }
  if (logger_->level() <= logger::kTrace) {  // the name's copy only for a line that is on
    logger_->trace(name_ + ": found the device,", chosen->get_name());
  }
  return chosen;
}

std::shared_ptr<LoadBalancer> get_load_balancer() {
  // A function-local static: one instance, built once even when first reached from several
  // threads.
  static const std::shared_ptr<LoadBalancer> balancer =
      std::make_shared<LoadBalancer>("LoadBalancer");
  return balancer;
}

namespace {
// Made during static initialisation, before the application runs.
[[maybe_unused]] const bool g_load_balancer_made = (get_load_balancer(), true);
}  // namespace

}  // namespace vlt::zeu::proxy::lb
