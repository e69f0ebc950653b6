#include "proxy/flows/inference_barrier.h"

#include "common/logging/logger_facade.h"

namespace vlt::zeu::proxy::flows {

std::atomic<bool> inference_barrier{false};

namespace {
const logger::LoggerPtr& barrier_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("InferenceFlow");
  return logger;
}
}  // namespace

bool set_inference_barrier() {
  barrier_logger()->warning("setting inference barrier");
  return inference_barrier.exchange(true);
}

bool clear_inference_barrier() {
  barrier_logger()->warning("clearing inference barrier");
  return inference_barrier.exchange(false);
}

}  // namespace vlt::zeu::proxy::flows
