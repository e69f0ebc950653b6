/*
 * Implements the vision Model and its LatencyTable. Model copies the bins and offset/size pairs
 * out of VisionModelInfo into shared pointers at construction and forwards latency calls to its
 * table. The table keeps one MetricCollector per accepted endpoint state in a concurrent map,
 * guarding lookups and creation with its mutex.
 */
#include "proxy/model/model.h"

#include <algorithm>
#include <string>
#include <utility>

namespace vlt::zeu::proxy::model {
namespace {

// Function-local static, created on first use and shared by every Model built without a logger.
const logger::LoggerPtr& model_logger() {
  static const logger::LoggerPtr log = logger::get_logger("Model");
  return log;
}

// Linear search over kLatencyStates. Any other state is refused by both get and update.
bool is_latency_state(int32_t state) {
  return std::find(std::begin(kLatencyStates), std::end(kLatencyStates), state) !=
         std::end(kLatencyStates);
}

}  // namespace

LatencyTable::LatencyTable(std::string model_name, logger::LoggerPtr log)
    : model_name_(std::move(model_name)), log_(std::move(log)) {}

std::pair<double, bool> LatencyTable::get(int32_t endpoint_state) {
  MutexLock lock(mu_);
  if (!is_latency_state(endpoint_state)) {
    log_->error("endpoint state not suitable for running inferences");
    return {0.0, false};
  }
  auto collector = collectors_->get(endpoint_state);
  // An empty optional and a null pointer both mean the state has no samples yet.
  if (!collector || !*collector) {
    log_->debug("no latency entry found corresponding to endpoint state:", endpoint_state);
    return {0.0, false};
  }
  return {static_cast<double>((*collector)->mean()), true};
}

int LatencyTable::update(int32_t endpoint_state, double latency, const std::string& owner_name,
                         uint32_t model_id) {
  // The lock is held from lookup to set, so two first samples for the same state cannot each
  // create a collector and lose one another's sample.
  MutexLock lock(mu_);
  if (!is_latency_state(endpoint_state)) {
    log_->error("endpoint state, not suitable for running inferences");
    return 1;
  }
  auto collector = collectors_->get(endpoint_state);
  if (collector && *collector) {
    (*collector)->add(static_cast<float>(latency));
    log_->debug(owner_name, ": updated latency for model id:", model_id);
    return 0;
  }
  // For a model named "m" and state 5, the collector is named "m_latency_5".
  auto fresh = std::make_shared<common::stats::MetricCollector>(
      model_name_ + "_latency_" + std::to_string(endpoint_state), std::vector<std::string>{});
  fresh->add(static_cast<float>(latency));
  collectors_->set(endpoint_state, fresh);
  log_->debug(owner_name, ": recorded first latency for model id:", model_id);
  return 0;
}

std::shared_ptr<common::stats::MetricCollector> LatencyTable::collector(int32_t endpoint_state) {
  // Reads the map without taking mu_. value_or turns a missing state into an empty pointer.
  return collectors_->get(endpoint_state).value_or(nullptr);
}

Model::Model(VisionModelInfo info, logger::LoggerPtr log)
    : ModelBase(log ? std::move(log) : model_logger()),
      info_(std::move(info)),
      bins_(std::make_shared<ModelBins>(info_.bins)),
      ip_pairs_(std::make_shared<OffsetSizePairs>(info_.ip_pairs)),
      op_pairs_(std::make_shared<OffsetSizePairs>(info_.op_pairs)),
      latency_(info_.name, log_) {}

std::shared_ptr<model_context> Model::get_proxy_model_metadata_ptr() const {
  OXA_LOG_REPEATED(*log_, logger::kError, "not implemented");
  return nullptr;
}

std::pair<double, bool> Model::get_latency(int32_t endpoint_state) {
  return latency_.get(endpoint_state);
}

int Model::update_latency(int32_t endpoint_state, double latency) {
  // The instance name and model id only go into the table's debug line.
  return latency_.update(endpoint_state, latency, get_instance_name(), info_.model_id);
}

}  // namespace vlt::zeu::proxy::model
