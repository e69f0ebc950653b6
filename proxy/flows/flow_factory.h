// The process-wide maker of flows, reached through get_flow_factory. It numbers each flow with
// the process-wide counter, names it after its class, constructs it and, for the debug-access
// types 20 to 25, wraps it in OnceAbortableFlowDecorator. create may run on any thread at once:
// the counter is the only shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/flows/i_flow_factory.h"

namespace vlt::zeu::proxy::flows {

// Flow types that the factory makes (the request each answers in brackets).
inline constexpr int32_t kInferenceFlowType = 0;               // 100, 102, 103
inline constexpr int32_t kClientVersionValidateFlowType = 27;  // 26
inline constexpr int32_t kVersionExchangeFlowType = 28;        // 11
inline constexpr int32_t kVersionGetFlowType = 29;             // 10
inline constexpr int32_t kFlowTypeCount = 30;                  // types are 0 to 29

// Counts every flow the factory made; the value after a flow's increment is its work id.
extern std::atomic<uint64_t> flow_instance_counter;

// `text` with `n` in decimal in place of "{}", or appended when the text has no "{}".
[[nodiscard]] std::string flow_instance_name(std::string_view text, uint64_t n);

class FlowFactory : public IFlowFactory {
 public:
  explicit FlowFactory(std::string name) : name_(std::move(name)) {}

  // A type outside 0..29, or one whose flow is not built (11 never is), leaves `flow` empty and
  // counts nothing.
  void create(std::optional<std::shared_ptr<IFlow>>& flow, int32_t type,
              std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
              std::shared_ptr<transporter::FdAttributesList> outputs,
              std::shared_ptr<client_manager::IConnectedClient> client,
              std::shared_ptr<IFlow> parent_flow, std::shared_ptr<device_manager::IDevice> device,
              std::shared_ptr<model::IModel> model, std::shared_ptr<DeviceList> devices) override;

  [[nodiscard]] const std::string& get_name() const { return name_; }

 private:
  const std::string name_;
};

// The process-wide factory "FlowFactory", made during static initialisation and never freed.
IFlowFactory* get_flow_factory();

}  // namespace vlt::zeu::proxy::flows
