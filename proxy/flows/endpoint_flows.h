// The flows that answer a client's endpoint requests: the endpoint list (request 40), bring-up
// (41), power-state switch (46), DRAM statistics (44), statistics (43), busy statistics (48) and
// status (47), and the internal thermal flow that copies a device's thermal state into its
// device state. The client's endpoint task makes and starts them; all but the status flow are
// then stepped on the device manager's flow task (the thermal flow on the thermal task), the
// status flow inline on the endpoint task. They read the devices through the devices' own locked
// operations and hold no lock of their own; abort may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/logging/logger_facade.h"
#include "proxy/device_manager/i_device_manager.h"
#include "proxy/flows/base_flow.h"

namespace vlt::zeu::proxy::flows {

// Statuses of the endpoint and debug-access flows that have no name among the client's codes.
inline constexpr int kBringupNotQueued = 701;    // the device manager refused the flow
inline constexpr int kClientDisconnected = 604;  // the client left before the answer

// What the endpoint and debug-access flows share: their logger, the device manager whose devices
// they read and on whose task they run, the answer with the per-request header words, and the
// abort that keeps a status already set.
class DeviceQueryFlow : public BaseFlow {
 public:
  using ManagerPtr = std::shared_ptr<device_manager::IDeviceManager>;
  using HeaderFill = std::function<void(protocol::proxy_resp&)>;

  DeviceQueryFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                  PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                  std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
                  std::shared_ptr<device_manager::IDevice> device, ManagerPtr manager,
                  const char* logger_name);

  // FLOW_ABORTED; with no status set yet ": abort is called explicitly" and 702. Returns the
  // status.
  int abort() override;
  // Steps that only log their name and return the status.
  int init() override { return log_step(": init"); }
  int begin() override { return log_step(": begin"); }
  int wait() override { return log_step(": wait"); }

 protected:
  // The device manager's good devices whose endpoint bit is set in `mask`; nothing when there
  // is none.
  std::optional<DeviceList> devices_by_mask(uint64_t mask);
  // Sends the answer with `status`, the payload's size and the words `fill` sets; what the
  // client's send_response returned, or 604 without a client.
  int answer(int32_t status, PayloadPtr payload, const HeaderFill& fill = nullptr);
  // Hands the flow (itself, not a decorator) to the device manager's task.
  bool submit(std::shared_ptr<IFlow> self);
  // The endpoint bit mask of the request (u64 at offset 32).
  [[nodiscard]] uint64_t request_mask() const;

  int log_step(const char* text);
  logger::LoggerFacade& log() { return *logger_; }
  const ManagerPtr& manager() const { return manager_; }

 private:
  logger::LoggerPtr logger_;
  const ManagerPtr manager_;
};

// Request 40: one 8304-byte record per device, working devices first, then bad ones.
class EndpointListFlow : public DeviceQueryFlow,
                         public std::enable_shared_from_this<EndpointListFlow> {
 public:
  static constexpr int32_t kWorkType = 9;
  EndpointListFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                   PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id, ManagerPtr manager);
  int run() override;
  // Aborted: 204, nothing sent. Without any device the answer is status 0 with endpoint count 0
  // and no payload, so that the client does not wait out its time-out.
  int finish() override;
};

// One request kind of a flow class that serves several: the factory's constructor, with the kind
// fixed. `Flow` takes the factory's arguments followed by the kind.
template <typename Flow, auto kKind>
class FlowOfKind final : public Flow {
 public:
  FlowOfKind(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
             PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
             std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
             DeviceQueryFlow::ManagerPtr manager)
      : Flow(std::move(instance_name), std::move(request), std::move(payload), std::move(client),
             std::move(parent_flow), work_id, std::move(manager), kKind) {}
};

// Requests 41 and 46: answered with the flow's status; no device is touched.
class EndpointControlFlow : public DeviceQueryFlow,
                            public std::enable_shared_from_this<EndpointControlFlow> {
 public:
  static constexpr int32_t kWorkType = 10;
  enum class Kind { kBringup, kPowerSwitch };

  // Bring-up: a refused submission ends the flow failed with 701.
  int run() override;
  int finish() override;

 protected:
  EndpointControlFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                      PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<IFlow> parent_flow, uint64_t work_id, ManagerPtr manager,
                      Kind kind);

 private:
  const Kind kind_;
};

using EndpointBringupFlow = FlowOfKind<EndpointControlFlow, EndpointControlFlow::Kind::kBringup>;
using EndpointPowerSwitchFlow =
    FlowOfKind<EndpointControlFlow, EndpointControlFlow::Kind::kPowerSwitch>;

// Requests 44, 43 and 48: one record per device the mask selects. `init` selects the devices.
class EndpointRecordsFlow : public DeviceQueryFlow,
                            public std::enable_shared_from_this<EndpointRecordsFlow> {
 public:
  static constexpr int32_t kWorkType = 9;
  enum class Kind { kDram, kStats, kBusy };

  // No device for the mask: FLOW_FAILURE and 234 (the DRAM flow also keeps 234 as its status).
  int init() override;
  int run() override;
  int begin() override;
  int wait() override;
  int finish() override;

 protected:
  EndpointRecordsFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                      PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<IFlow> parent_flow, uint64_t work_id, ManagerPtr manager,
                      Kind kind);

 private:
  // Logs the step's name after the instance name (the DRAM flow with a colon).
  void log_kind_step(const char* name);
  // The status an aborted flow answers its steps with.
  [[nodiscard]] int aborted_status() const;
  int fill(PayloadPtr* payload);

  const Kind kind_;
  DeviceList devices_;
};

using EndpointDRAMStatFlow = FlowOfKind<EndpointRecordsFlow, EndpointRecordsFlow::Kind::kDram>;
using EndpointStatsFlow = FlowOfKind<EndpointRecordsFlow, EndpointRecordsFlow::Kind::kStats>;
using EndpointBusyStatsFlow = FlowOfKind<EndpointRecordsFlow, EndpointRecordsFlow::Kind::kBusy>;

// Request 47, stepped whole on the client's endpoint task: the thermal state of the device its
// creator chose (230 without one).
class EndpointStatusFlow : public DeviceQueryFlow,
                           public std::enable_shared_from_this<EndpointStatusFlow> {
 public:
  static constexpr int32_t kWorkType = 16;
  EndpointStatusFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                     PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                     std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                     std::shared_ptr<device_manager::IDevice> device);
  int run() override;
  int begin() override;
  int finish() override;
  int abort() override;
  int32_t get_cycles() override { return 0; }

 private:
  uint32_t thermal_state_ = 0;
};

// Internal: copies its device's thermal state into the device state on the thermal task, after
// waiting while the chip reports the device bad.
class EndpointThermalFlow : public DeviceQueryFlow,
                            public std::enable_shared_from_this<EndpointThermalFlow> {
 public:
  static constexpr int32_t kWorkType = 15;
  EndpointThermalFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                      PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                      std::shared_ptr<device_manager::IDevice> device);
  int run() override;
  int wait() override;
  int finish() override;
  int abort() override;
  int32_t get_cycles() override { return 0; }
};

}  // namespace vlt::zeu::proxy::flows
