// The vision model: values computed by the vision parser from the model blob, plus the latency
// statistics per endpoint state. Thread-safe: getters read values fixed at construction;
// get_latency and update_latency serialise on the model's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/map.h"
#include "common/logging/logger_facade.h"
#include "common/metrics/metric_collector.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_base.h"

namespace vlt::zeu::proxy::model {

// What the vision parser hands to the model.
struct VisionModelInfo {
  uint64_t ip_size = 0;
  uint64_t op_size = 0;
  int32_t num_ip = 0;
  int32_t num_op = 0;
  uint64_t scratch_size = 0;
  int32_t cycles = 0;
  float ips = 0.0F;
  OffsetSizePairs ip_pairs;  // sorted by offset, then size
  OffsetSizePairs op_pairs;
  uint32_t model_id = 0;  // the blob's crc
  uint32_t version = 0;   // major in the lowest byte
  bool version_valid = false;
  std::string name = "unknown";
  std::shared_ptr<ByteBuffer> model_stream;  // the blob itself
  ModelBins bins;
  int32_t last_sg_qid = 0;
  int32_t last_sg_pktid = 0;
  int32_t last_sg_cmdid = 0;
  uint32_t model_flag = 1;
};

// One latency collector per endpoint state, made at the state's first sample. Thread-safe.
class LatencyTable {
 public:
  // Collectors are named model_name + "_latency_" + the state in decimal.
  LatencyTable(std::string model_name, logger::LoggerPtr log);

  // {mean, true} for a served state (4, 5, 6) that has samples; {0, false} otherwise.
  [[nodiscard]] std::pair<double, bool> get(int32_t endpoint_state) EXCLUDES(mu_);
  // Adds a sample for a served state: 0; 1 for any other state. `owner_name` starts the line.
  int update(int32_t endpoint_state, double latency, const std::string& owner_name,
             uint32_t model_id) EXCLUDES(mu_);
  // The state's collector; empty before its first sample.
  [[nodiscard]] std::shared_ptr<common::stats::MetricCollector> collector(int32_t endpoint_state);

 private:
  using Collectors = concurrent::Map<int32_t, std::shared_ptr<common::stats::MetricCollector>>;

  const std::string model_name_;
  const logger::LoggerPtr log_;
  Mutex mu_;
  const std::shared_ptr<Collectors> collectors_ = std::make_shared<Collectors>();
};

class Model final : public ModelBase, public std::enable_shared_from_this<Model> {
 public:
  // Lines go to `log`, by default the logger "Model".
  explicit Model(VisionModelInfo info, logger::LoggerPtr log = nullptr);

  [[nodiscard]] std::string get_instance_name() const override { return "Model"; }
  [[nodiscard]] uint32_t get_model_id() const override { return info_.model_id; }
  [[nodiscard]] std::pair<uint32_t, bool> get_model_version() const override {
    return {info_.version, info_.version_valid};
  }
  [[nodiscard]] uint64_t get_ip_size() const override { return info_.ip_size; }
  [[nodiscard]] uint64_t get_op_size() const override { return info_.op_size; }
  [[nodiscard]] int32_t get_num_ip() const override { return info_.num_ip; }
  [[nodiscard]] int32_t get_num_op() const override { return info_.num_op; }
  [[nodiscard]] uint64_t get_scratch_size() const override { return info_.scratch_size; }
  [[nodiscard]] std::string get_model_name() const override { return info_.name; }
  [[nodiscard]] std::shared_ptr<ByteBuffer> get_model_stream() const override {
    return info_.model_stream;
  }
  [[nodiscard]] std::shared_ptr<ModelBins> get_model_bins() const override { return bins_; }
  [[nodiscard]] int32_t get_cycles() const override { return info_.cycles; }
  [[nodiscard]] float get_ips() const override { return info_.ips; }
  [[nodiscard]] int32_t get_last_sg_qid() const override { return info_.last_sg_qid; }
  [[nodiscard]] int32_t get_last_sg_pktid() const override { return info_.last_sg_pktid; }
  [[nodiscard]] int32_t get_last_sg_cmdid() const override { return info_.last_sg_cmdid; }
  [[nodiscard]] uint32_t get_model_flag() const override { return info_.model_flag; }
  [[nodiscard]] int32_t get_model_type() const override {
    return info_.model_flag != 0 ? kModelTypeVision : 0;
  }
  [[nodiscard]] std::shared_ptr<OffsetSizePairs> get_ip_offset_size_pair_vec() const override {
    return ip_pairs_;
  }
  [[nodiscard]] std::shared_ptr<OffsetSizePairs> get_op_offset_size_pair_vec() const override {
    return op_pairs_;
  }
  [[nodiscard]] std::shared_ptr<model_context> get_proxy_model_metadata_ptr() const override;
  [[nodiscard]] std::pair<double, bool> get_latency(int32_t endpoint_state) override;
  int update_latency(int32_t endpoint_state, double latency) override;

 private:
  const VisionModelInfo info_;
  const std::shared_ptr<ModelBins> bins_;
  const std::shared_ptr<OffsetSizePairs> ip_pairs_;
  const std::shared_ptr<OffsetSizePairs> op_pairs_;
  LatencyTable latency_;
};

}  // namespace vlt::zeu::proxy::model
