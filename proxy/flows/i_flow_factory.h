// The maker of flows: turns a flow type and the pieces of a request into a flow that is ready to
// be started. Implementations may be called from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "proxy/flows/i_flow.h"
#include "proxy/transporter/i_oxa_payload.h"

namespace vlt::zeu::proxy::client_manager {
class IConnectedClient;
}  // namespace vlt::zeu::proxy::client_manager
namespace vlt::zeu::proxy::model {
class IModel;
}  // namespace vlt::zeu::proxy::model

namespace vlt::zeu::proxy::flows {

// The request's payload bytes as the connection read them; empty for a request without payload.
using PayloadPtr = std::shared_ptr<transporter::PayloadBytes>;
using DeviceList = std::vector<std::shared_ptr<device_manager::IDevice>>;

class IFlowFactory {
 public:
  virtual ~IFlowFactory() = default;

  // Makes the flow of `type` into `flow`, which stays empty for a type that has no flow. Callers
  // pass empty pointers for what the type does not use: `outputs` (the output pieces of a
  // shared-memory inference) only type 0 reads, `devices` only type 7.
  virtual void create(std::optional<std::shared_ptr<IFlow>>& flow, int32_t type,
                      std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                      std::shared_ptr<transporter::FdAttributesList> outputs,
                      std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<IFlow> parent_flow,
                      std::shared_ptr<device_manager::IDevice> device,
                      std::shared_ptr<model::IModel> model,
                      std::shared_ptr<DeviceList> devices) = 0;
};

}  // namespace vlt::zeu::proxy::flows
