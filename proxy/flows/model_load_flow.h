// ModelLoadFlow: one model load request of a client (60 vision blob, 63 LLM file, 64 LLM v2 file)
// from its arrival to its answer. It parses the model, checks its version, reuses a registered
// model, starts a load sub-flow per device of the request's mask that does not hold the model yet,
// rolls the device work back when the load failed, and registers the model for the client.
// Threads: init and run on the client's model task; begin, wait and finish on the device manager's
// task (finish also on the client's task after a failed init or run); abort from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proxy/flows/base_flow.h"

namespace vlt::zeu::proxy::device_manager {
class IDeviceManager;
}  // namespace vlt::zeu::proxy::device_manager

namespace vlt::zeu::proxy::model {
class ModelParserFactory;
}  // namespace vlt::zeu::proxy::model

namespace vlt::zeu::proxy::flows {

// Statuses of the load flow.
inline constexpr int kSubFlowsNotStarted = 256;
inline constexpr int kAbortedBeforeRunning = 257;
inline constexpr int kLoadFailedOnSomeDevices = 523;

class ModelLoadFlow final : public BaseFlow, public std::enable_shared_from_this<ModelLoadFlow> {
 public:
  ModelLoadFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                uint64_t work_id, std::shared_ptr<device_manager::IDeviceManager> device_manager,
                std::shared_ptr<model::ModelParserFactory> parser_factory,
                IFlowFactory* flow_factory);
  ~ModelLoadFlow() override;

  int init() override;
  int run() override;
  int begin() override;
  int wait() override;
  int finish() override;
  int abort() override;

  [[nodiscard]] uint32_t get_model_id() const { return model_id_; }
  [[nodiscard]] uint32_t get_failed_bits() const { return failed_bits_; }

 private:
  // The model of request 60, 63 or 64; null after an error line.
  std::shared_ptr<model::IModel> parse();
  [[nodiscard]] bool version_compatible();
  void create_sub_flows();
  void start_sub_flows();
  // Waits until every sub-flow that was started has ended its device work.
  void wait_for_started_sub_flows();
  // Undoes the load's device work on the devices where one of its sub-flows was started.
  void roll_back();
  void answer(int status);

  const logger::LoggerPtr logger_;
  const std::shared_ptr<device_manager::IDeviceManager> device_manager_;
  const std::shared_ptr<model::ModelParserFactory> parser_factory_;
  IFlowFactory* const flow_factory_;
  // Touched by one task at a time: init and run, then begin, wait and finish.
  std::shared_ptr<model::IModel> model_;
  std::vector<std::shared_ptr<device_manager::IDevice>> devices_;
  std::set<std::shared_ptr<device_manager::IDevice>> loaded_;
  uint32_t model_id_ = 0;
  uint32_t failed_bits_ = 0;
  // The sub-flows begin started (their device work may still run).
  FlowList started_;
};

}  // namespace vlt::zeu::proxy::flows
