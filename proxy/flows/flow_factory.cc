/*
 * Turns a numeric flow type into a constructed flow through a constant table indexed by type. Each
 * flow gets a work id from one process-wide counter and an instance name built from the table's
 * text and that id. create gathers every piece a request might carry into FlowArgs, and each maker
 * moves out only what its flow's constructor takes, adding process-wide services such as the
 * device manager, model parser, inference services or this factory. Debug-access types 20 to 25
 * are wrapped in a once-abortable decorator before they are handed back. The factory is a single
 * instance created during static initialisation and never deleted.
 */
#include "proxy/flows/flow_factory.h"

#include <array>
#include <utility>

#include "proxy/device_manager/device_manager.h"
#include "proxy/flows/base_flow.h"
#include "proxy/flows/configured.h"
#include "proxy/flows/debug_access_flows.h"
#include "proxy/flows/endpoint_flows.h"
#include "proxy/flows/inference_flow.h"
#include "proxy/flows/llm_config_update_flow.h"
#include "proxy/flows/llm_inference_flows.h"
#include "proxy/flows/model_load_flow.h"
#include "proxy/flows/model_load_sub_flows.h"
#include "proxy/flows/model_unload_flows.h"
#include "proxy/flows/once_abortable_flow_decorator.h"
#include "proxy/flows/version_flows.h"
#include "proxy/model/model_parser_factory.h"

namespace vlt::zeu::proxy::flows {

// Atomic, so concurrent create calls get distinct ids. It is pre-incremented, so the first flow's
// id is 1.
std::atomic<uint64_t> flow_instance_counter{0};

namespace {

// The pieces of a request that create hands to a flow's constructor.
struct FlowArgs {
  // Each maker moves out only the fields its constructor takes; the rest stay in args and are
  // released when create returns.
  std::shared_ptr<protocol::proxy_req> request;
  PayloadPtr payload;
  std::shared_ptr<transporter::FdAttributesList> outputs;
  std::shared_ptr<client_manager::IConnectedClient> client;
  std::shared_ptr<IFlow> parent_flow;
  std::shared_ptr<device_manager::IDevice> device;
  std::shared_ptr<model::IModel> model;
  std::shared_ptr<DeviceList> devices;
};

using FlowMaker = std::shared_ptr<BaseFlow> (*)(std::string name, uint64_t work_id, FlowArgs& args);

// A flow type: the text its instance names are made from and how its flow is constructed
// (null while the type has no flow).
struct FlowKind {
  const char* name_text;
  // Null for a type that has no flow; create checks for it and returns without making anything.
  FlowMaker make;
};

// Flows constructed with (name, request, payload, client, parent, work id).
template <typename Flow>
std::shared_ptr<BaseFlow> make_request_flow(std::string name, uint64_t work_id, FlowArgs& args) {
  return std::make_shared<Flow>(std::move(name), std::move(args.request), std::move(args.payload),
                                std::move(args.client), std::move(args.parent_flow), work_id);
}

// Flows that also read the process-wide device manager's devices and run on its task.
template <typename Flow>
std::shared_ptr<BaseFlow> make_manager_flow(std::string name, uint64_t work_id, FlowArgs& args) {
  // Fetches the process-wide device manager each time a flow is made, instead of keeping a copy in
  // the factory.
  return std::make_shared<Flow>(std::move(name), std::move(args.request), std::move(args.payload),
                                std::move(args.client), std::move(args.parent_flow), work_id,
                                device_manager::get_device_manager());
}

// Flows of the one device their creator chose.
template <typename Flow>
std::shared_ptr<BaseFlow> make_device_flow(std::string name, uint64_t work_id, FlowArgs& args) {
  return std::make_shared<Flow>(std::move(name), std::move(args.request), std::move(args.payload),
                                std::move(args.client), std::move(args.parent_flow), work_id,
                                std::move(args.device));
}

std::shared_ptr<BaseFlow> make_model_load_flow(std::string name, uint64_t work_id, FlowArgs& args) {
  // The model load flow is given no parent flow. It receives the device manager, the model parser
  // and this factory.
  return std::make_shared<ModelLoadFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      work_id, device_manager::get_device_manager(), model::get_model_parder(), get_flow_factory());
}

// The device manager's model map, for a sub-flow that meets a registered model.
RegisteredModelLookup registered_models() {
  // The lambda fetches the device manager on every lookup instead of capturing it, so it always
  // asks whichever manager get_device_manager returns at that moment.
  return [](uint32_t id) { return device_manager::get_device_manager()->get_model_by_id(id); };
}

// The configured load time-out.
int64_t model_load_timeout_us() {
  // Read when each sub-flow is constructed, so a changed configuration affects only sub-flows made
  // afterwards.
  return configured().model_load.model_ld_timeout_us;
}

std::shared_ptr<BaseFlow> make_model_load_sub_flow(std::string name, uint64_t work_id,
                                                   FlowArgs& args) {
  return std::make_shared<ModelLoadSubFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      std::move(args.parent_flow), work_id, std::move(args.device), std::move(args.model),
      registered_models(), model_load_timeout_us());
}

std::shared_ptr<BaseFlow> make_llm_model_load_sub_flow(std::string name, uint64_t work_id,
                                                       FlowArgs& args) {
  // Unlike the plain load sub-flow, the LLM sub-flow is given no load time-out.
  return std::make_shared<LLMModelLoadSubFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      std::move(args.parent_flow), work_id, std::move(args.device), std::move(args.model),
      registered_models());
}

std::shared_ptr<BaseFlow> make_inference_flow(std::string name, uint64_t work_id, FlowArgs& args) {
  // The only maker that passes the outputs list; it passes no parent flow.
  return std::make_shared<InferenceFlow>(std::move(name), std::move(args.request),
                                         std::move(args.payload), std::move(args.outputs),
                                         std::move(args.client), work_id, get_inference_services());
}

std::shared_ptr<BaseFlow> make_model_unload_flow(std::string name, uint64_t work_id, FlowArgs& args) {
  return std::make_shared<ModelUnloadFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      std::move(args.parent_flow), work_id, std::move(args.devices), std::move(args.model),
      device_manager::get_device_manager(), get_flow_factory());
}

std::shared_ptr<BaseFlow> make_model_unload_sub_flow(std::string name, uint64_t work_id,
                                                     FlowArgs& args) {
  return std::make_shared<ModelUnloadSubFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      std::move(args.parent_flow), work_id, std::move(args.device), std::move(args.model),
      get_flow_factory());
}

std::shared_ptr<BaseFlow> make_unload_barrier_flow(std::string name, uint64_t work_id,
                                                   FlowArgs& args) {
  // The barrier takes neither request nor payload; both stay in args.
  return std::make_shared<ModelUnloadBarrierFlow>(std::move(name), std::move(args.client),
                                                  std::move(args.parent_flow), work_id,
                                                  std::move(args.device));
}

std::shared_ptr<BaseFlow> make_disconnect_unload_flow(std::string name, uint64_t work_id,
                                                      FlowArgs& args) {
  return std::make_shared<ClientDisconnectModelUnloadFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      std::move(args.parent_flow), work_id, device_manager::get_device_manager(),
      get_flow_factory());
}

std::shared_ptr<BaseFlow> make_disconnect_unload_sub_flow(std::string name, uint64_t work_id,
                                                          FlowArgs& args) {
  return std::make_shared<ClientDisconnectModelUnloadSubFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      std::move(args.parent_flow), work_id, std::move(args.device), std::move(args.model));
}

// Shared by both LLM inference types because their constructors take the same arguments.
template <typename Flow>
std::shared_ptr<BaseFlow> make_llm_inference_flow(std::string name, uint64_t work_id,
                                                  FlowArgs& args) {
  return std::make_shared<Flow>(std::move(name), std::move(args.request), std::move(args.payload),
                                std::move(args.client), work_id, get_inference_services());
}

std::shared_ptr<BaseFlow> make_llm_config_update_flow(std::string name, uint64_t work_id,
                                                      FlowArgs& args) {
  return std::make_shared<LLMConfigUpdateFlow>(
      std::move(name), std::move(args.request), std::move(args.payload), std::move(args.client),
      std::move(args.parent_flow), work_id, get_inference_services());
}

// Indexed by flow type. Name texts with "{}" take the number there; the others have it appended.
constexpr std::array<FlowKind, kFlowTypeCount> kFlowKinds = {{
    {"InferenceFlow_{}", &make_inference_flow},                                     // 0
    {"ModelLoadFlow_{}", &make_model_load_flow},                                    // 1
    {"ModelLoadSubFlow_{}", &make_model_load_sub_flow},                             // 2
    {"LLMModelLoadSubFlow_{}", &make_llm_model_load_sub_flow},                      // 3
    {"LLMInferenceFlow_{}", &make_llm_inference_flow<LLMInferenceFlow>},            // 4
    {"LLMv2InferenceFlow_{}", &make_llm_inference_flow<LLMv2InferenceFlow>},        // 5
    {"LLMConfigUpdateFlow_{}", &make_llm_config_update_flow},                       // 6
    {"ModelUnloadFlow_{}", &make_model_unload_flow},                                // 7
    {"ModelUnloadSubFlow_{}", &make_model_unload_sub_flow},                         // 8
    {"EndpointListFlow_{}", &make_manager_flow<EndpointListFlow>},                  // 9
    {"EndpointBringupFlow_", &make_manager_flow<EndpointBringupFlow>},              // 10
    {"", nullptr},                                                                  // 11: no flow
    {"EndpointPowerSwitchFlow_", &make_manager_flow<EndpointPowerSwitchFlow>},      // 12
    {"EndpointDRAMStatFlow_", &make_manager_flow<EndpointDRAMStatFlow>},            // 13
    {"EndpointStatsFlow_", &make_manager_flow<EndpointStatsFlow>},                  // 14
    {"EndpointThermalStateFlow_", &make_device_flow<EndpointThermalFlow>},          // 15
    {"EndpointStatusFlow_", &make_device_flow<EndpointStatusFlow>},                 // 16
    {"EndpointBusyStatsFlow_", &make_manager_flow<EndpointBusyStatsFlow>},          // 17
    {"ClientDisconnectModelUnloadFlow_{}", &make_disconnect_unload_flow},           // 18
    {"ClientDisconnectModelUnloadSubFlow_{}", &make_disconnect_unload_sub_flow},    // 19
    {"SondarRegReadFlow_{}", &make_manager_flow<SondarRegReadFlow>},                // 20
    {"SondarRegWriteFlow_{}", &make_manager_flow<SondarRegWriteFlow>},              // 21
    {"SondarMemReadFlow_{}", &make_manager_flow<SondarMemReadFlow>},                // 22
    {"SondarMemWriteFlow_{}", &make_manager_flow<SondarMemWriteFlow>},              // 23
    {"SondarBlkReadFlow_{}", &make_manager_flow<SondarBlkReadFlow>},                // 24
    {"SondarBlkWriteFlow_{}", &make_manager_flow<SondarBlkWriteFlow>},              // 25
    {"ModelUnloadBarrierFlow_{}", &make_unload_barrier_flow},                       // 26
    {"ClientVersionValidateFlow_", &make_request_flow<ClientVersionValidateFlow>},  // 27
    {"VersionExchangeFlow_", &make_request_flow<VersionExchangeFlow>},              // 28
    {"VersionGetFlow_", &make_request_flow<VersionGetFlow>},                        // 29
}};

// The debug-access flows travel in a decorator so that they can be aborted once.
constexpr bool is_decorated(int32_t type) { return type >= 20 && type <= 25; }

}  // namespace

// Replaces only the first "{}" with the number, or appends the number when there is none. For
// example "EndpointListFlow_{}" with id 9 gives "EndpointListFlow_9", and "EndpointBringupFlow_"
// with id 12 gives "EndpointBringupFlow_12". The number is the work id, not the type.
std::string flow_instance_name(std::string_view text, uint64_t n) {
  std::string name(text);
  const std::string number = std::to_string(n);
  if (const auto at = name.find("{}"); at != std::string::npos) {
    name.replace(at, 2, number);
  } else {
    name += number;
  }
  return name;
}

void FlowFactory::create(std::optional<std::shared_ptr<IFlow>>& flow, int32_t type,
                         std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                         std::shared_ptr<transporter::FdAttributesList> outputs,
                         std::shared_ptr<client_manager::IConnectedClient> client,
                         std::shared_ptr<IFlow> parent_flow,
                         std::shared_ptr<device_manager::IDevice> device,
                         std::shared_ptr<model::IModel> model,
                         std::shared_ptr<DeviceList> devices) {
  // Rejects negative types, types past the table and types with no maker (11) by returning with
  // flow untouched, so the caller's optional keeps whatever it held.
  if (type < 0 || type >= kFlowTypeCount || kFlowKinds[type].make == nullptr) {
    return;
  }
  const FlowKind& kind = kFlowKinds[type];
  // Incremented only after the type is accepted, so rejected types use up no id.
  const uint64_t work_id = ++flow_instance_counter;
  FlowArgs args{std::move(request),     std::move(payload), std::move(outputs), std::move(client),
                std::move(parent_flow), std::move(device),  std::move(model),   std::move(devices)};
  std::shared_ptr<BaseFlow> made =
      kind.make(flow_instance_name(kind.name_text, work_id), work_id, args);
  // For the debug-access types the caller receives the decorator wrapping the flow, not the flow
  // itself.
  if (is_decorated(type)) {
    flow = std::make_shared<OnceAbortableFlowDecorator>(std::move(made));
  } else {
    flow = std::move(made);
  }
}

IFlowFactory* get_flow_factory() {
  // A function-local static is initialised only once even under concurrent first calls. It is
  // never deleted, so the pointer stays valid until the process ends.
  static FlowFactory* const factory = new FlowFactory("FlowFactory");
  return factory;
}

namespace {
// Made during static initialisation, before the application runs.
[[maybe_unused]] const bool g_flow_factory_made = (get_flow_factory(), true);
}  // namespace

}  // namespace vlt::zeu::proxy::flows
