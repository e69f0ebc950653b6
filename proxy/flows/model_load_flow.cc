/*
 * Carries one model load through init, run, begin, wait and finish, in that order, with abort able
 * to mark it at any time. init resolves the devices from the request's endpoint mask, parses the
 * model by request type and checks its version. run hands the flow to the device manager, whose
 * task then calls begin, wait and finish. begin reuses a registered model of the same id (refusing
 * a mismatched LLM), then creates and starts one sub-flow per device that lacks the model. wait
 * and create_sub_flows fill loaded_ and failed_bits_, which finish uses to either roll the device
 * work back or register the model with the device manager and the client.
 */
#include "proxy/flows/model_load_flow.h"

#include <oxa/zq_status.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/utils/version.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/device_manager/i_device_manager.h"
#include "proxy/device_manager/master_map.h"
#include "proxy/flows/configured.h"
#include "proxy/flows/model_load_sub_flows.h"
#include "proxy/model/i_model.h"
#include "proxy/model/llm_model.h"
#include "proxy/model/llm_model_parser.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/model/model_parser_factory.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/tensor_manager/i_tensor_manager.h"

namespace vlt::zeu::proxy::flows {
namespace {
// The first word a request-64 file must carry; any other value refuses the file as "Mismatch in
// model type".
constexpr uint32_t kLlmV2Magic = 0xFAABC0DE;
// Sub-flow kinds handed to the flow factory: kLlmSubFlowType for a model of an LLM type,
// kSubFlowType for any other.
constexpr int32_t kSubFlowType = 2;
constexpr int32_t kLlmSubFlowType = 3;
}  // namespace

ModelLoadFlow::ModelLoadFlow(std::string instance_name,
                             std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                             std::shared_ptr<client_manager::IConnectedClient> client,
                             uint64_t work_id,
                             std::shared_ptr<device_manager::IDeviceManager> device_manager,
                             std::shared_ptr<model::ModelParserFactory> parser_factory,
                             IFlowFactory* flow_factory)
    : BaseFlow(std::move(instance_name), std::move(request), std::move(payload), std::move(client),
               nullptr, work_id, 1, nullptr),
      logger_(logger::get_logger("ModelLoadFlow")),
      device_manager_(std::move(device_manager)),
      parser_factory_(std::move(parser_factory)),
      flow_factory_(flow_factory) {
  logger_->debug(get_instance_name(), ": constructor called");
}

ModelLoadFlow::~ModelLoadFlow() = default;

// Only marks the flow: nothing is rolled back here, and run turns an aborted state into
// kAbortedBeforeRunning. The debug line is written only when mark_aborted reports true.
int ModelLoadFlow::abort() {
  if (mark_aborted()) {
    logger_->debug(get_instance_name(), ": abort is called explicitly");
  }
  return get_status();
}

// Picks the parser by request type and returns the parsed model, or null when the type is not 60,
// 63 or 64, the request-64 file fails its first-word check, no parser is available, or parsing
// fails; init maps every null to ZQ_MODEL_PARSE_FAILURE.
std::shared_ptr<model::IModel> ModelLoadFlow::parse() {
  const auto request = get_request();
  int parser_type = 0;
  // Without a payload the parser receives null rather than an empty buffer.
  auto text = payload() ? std::make_shared<model::ByteBuffer>(*payload()) : nullptr;
  // A file named by the client is opened with the client's rights, never the service's.
  const utils::FileUser user =
      client() ? client()->get_file_user() : utils::FileUser::service();
  switch (request->req_type) {
    case protocol::PROXY_REQ_MODEL_LOAD:
      parser_type = model::kParserTypeOxa2;
      break;
    case 63:
      parser_type = model::kParserTypeLlm;
      break;
    case 64: {
      // The path is the payload's bytes up to the first zero or the payload's end, opened with
      // the parser's own checks (a regular file of at least the parameter record); only its first
      // word is read here.
      uint32_t magic = 0;
      // The first-word read gets its own copy, so whatever it does to the buffer never reaches the
      // text handed to the parser below.
      model::ByteBuffer path = text ? *text : model::ByteBuffer{};
      if (!model::read_llm_model_magic(&path, user, *logger_, magic)) {
        return nullptr;  // its own lines say why, "mmap model file failed" among them
      }
      if (magic != kLlmV2Magic) {
        OXA_LOG_REPEATED(*logger_, logger::kError, "Mismatch in model type");
        return nullptr;
      }
      logger_->debug("Creating v2 model parser");
      parser_type = model::kParserTypeLlmV2;
      break;
    }
    default:
      return nullptr;
  }
  // The chips keep an LLM in their LLM region: a file larger than it cannot load, and is refused
  // before the parser copies it.
  const uint64_t llm_region = configured().memory_manager.llm_reserved_size;
  const auto parser =
      parser_factory_ ? parser_factory_->get_model_parser(parser_type, llm_region) : nullptr;
  if (!parser) {
    return nullptr;
  }
  // A model that came back with ok false is dropped, so a partial parse never reaches init.
  auto [model, ok] = parser->parse_for(std::move(text), user);
  return ok ? model : nullptr;
}

// A version that the model marks invalid, or a packed word of zero, passes without consulting the
// device table. Otherwise the allowed list is looked up under "llm_model" or "cnn_model"; a
// missing key passes an empty list, and the verdict is is_version_compatible's.
bool ModelLoadFlow::version_compatible() {
  const auto [packed, valid] = model_->get_model_version();
  if (!valid) {
    return true;
  }
  utils::PackedVersion version{};
  // Reinterprets the packed word's bytes as the major, minor, patch and patch_minor fields.
  std::memcpy(&version, &packed, sizeof(version));
  logger_->debug("current model version:", static_cast<int>(version.major), ".",
                 static_cast<int>(version.minor), ".", static_cast<int>(version.patch), ".",
                 static_cast<int>(version.patch_minor));
  if (packed == 0) {
    return true;
  }
  const utils::VersionTable table = device_manager_->get_supported_versions();
  const auto it =
      table.find(model::is_llm_type(model_->get_model_type()) ? "llm_model" : "cnn_model");
  const std::vector<utils::PackedVersion> allowed =
      it != table.end() ? it->second : std::vector<utils::PackedVersion>{};
  // A client may send a model of another version again and again.
  static auto* const other_minor = new logger::RepeatedLine;
  static auto* const other_major = new logger::RepeatedLine;
  return utils::is_version_compatible(allowed, version, *logger_, other_minor, other_major);
}

// Each failure sets FLOW_FAILURE plus a specific status and returns it; on success the status is
// left untouched, and model_id_ is kept for begin, roll_back and the answer.
int ModelLoadFlow::init() {
  const auto request = get_request();
  // A missing request looks up mask 0.
  const uint64_t mask = request ? request->u.model_load.ep_id : 0;
  const auto devices =
      device_manager_ ? device_manager_->devices_by_epid_bitmask(mask) : std::nullopt;
  if (!devices || devices->empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": no device found for epid_bimask:", static_cast<uint32_t>(mask));
    set_state(FLOW_FAILURE);
    set_status(ZQ_ENDPOINT_NOT_FOUND);
    return get_status();
  }
  devices_ = *devices;
  model_ = parse();
  if (!model_) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": failed to parse model");
    set_state(FLOW_FAILURE);
    set_status(ZQ_MODEL_PARSE_FAILURE);
    return get_status();
  }
  if (!version_compatible()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": model version is not compatible");
    set_state(FLOW_FAILURE);
    set_status(ZQ_MODEL_UNSUPPORTED_VERSION);
    return get_status();
  }
  const auto bins = model_->get_model_bins();
  logger_->debug(get_instance_name(), ": parsed model bin size:", bins ? bins->size() : 0);
  model_id_ = model_->get_model_id();
  return get_status();
}

// A FLOW_FAILURE left by init is answered with ZQ_MODEL_LOAD_FAILURE, replacing the more specific
// status init stored.
int ModelLoadFlow::run() {
  const FlowState state = get_state();
  if (state == FLOW_ABORTED) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": flow aborted");
    set_status(kAbortedBeforeRunning);
    return get_status();
  }
  if (state == FLOW_FAILURE) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": flow cannot proceed");
    set_status(ZQ_MODEL_LOAD_FAILURE);
    return get_status();
  }
  // Any state other than aborted, failed or working returns the stored status without submitting.
  if (state != FLOW_WORKING) {
    return get_status();
  }
  if (!device_manager_->submit_flow(shared_from_this())) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": failed to submit flow");
    set_state(FLOW_FAILURE);
    set_status(kSubFlowsNotStarted);
    return get_status();
  }
  logger_->debug(get_instance_name(), ": flow submitted to device");
  // The device manager's task owns the remaining steps from here: a status its begin sets
  // meanwhile must not make this task finish the flow a second time.
  return 0;
}

// Nothing happens unless the flow is still working, so an abort between run and here skips the
// device work.
int ModelLoadFlow::begin() {
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  if (auto registered = device_manager_->get_model_by_id(model_id_); registered && *registered) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(),
                     ": model requested to be loaded already exists");
    // One LLM id serves every LLM file: only the very file and kind may share the registered one.
    const bool llm = model::is_llm_type((*registered)->get_model_type()) ||
                     model::is_llm_type(model_->get_model_type());
    // For two non-LLM models the reason stays null, so the registered model is reused without
    // comparison.
    const char* reason = llm ? model::llm_model_mismatch(**registered, *model_) : nullptr;
    if (reason != nullptr) {
      const auto identity = model::llm_file_identity(*model_);
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": another model is registered under id ", model_id_, ": ", reason,
                       "; file device ", identity ? identity->device : 0, " inode ",
                       identity ? identity->inode : 0);
      set_state(FLOW_FAILURE);
      set_status(ZQ_OPERATION_NOT_PERMITTED);
      return get_status();
    }
    // From here the registered instance replaces the parsed one, so the master-map checks,
    // sub-flows and final registration all refer to one object.
    model_ = *registered;
  } else {
    // Deviation: at debug, not info: a load served writes one line at info, its sub-flow's.
    logger_->debug(get_instance_name(), ": new model entry received");
  }
  // Emptied before create_sub_flows refills it with the devices that already hold the model.
  loaded_.clear();
  if (devices_.empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": devices list is empty ");
    set_state(FLOW_FAILURE);
    set_status(ZQ_MODEL_LOAD_FAILURE);
    return get_status();
  }
  create_sub_flows();
  start_sub_flows();
  // One device whose sub-flow could not be created or started fails the whole load, even though
  // the others were started; those stay in started_, so finish's rollback waits for them.
  if (failed_bits_ != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": no subflow created");
    set_state(FLOW_FAILURE);
    set_status(kSubFlowsNotStarted);
  } else {
    logger_->debug(get_instance_name(), ": number of subflows created: ", subflows()->size());
  }
  return get_status();
}

// For example, with devices A, B and C where the master map shows A holding the model, A goes
// straight into loaded_ and only B and C get sub-flows. A factory that yields no flow sets that
// device's endpoint bit in failed_bits_ instead.
void ModelLoadFlow::create_sub_flows() {
  const auto master = device_manager_->get_master_map();
  const int32_t type =
      model::is_llm_type(model_->get_model_type()) ? kLlmSubFlowType : kSubFlowType;
  for (const auto& device : devices_) {
    if (master && master->is_model_loaded_on_device(model_, device)) {
      loaded_.insert(device);
      logger_->debug(get_instance_name(), ": model already loaded on the device ",
                     device->get_name(), model_->get_model_name());
      continue;
    }
    std::optional<std::shared_ptr<IFlow>> flow;
    if (flow_factory_) {
      flow_factory_->create(flow, type, get_request(), payload(), nullptr, client(),
                            shared_from_this(), device, model_, nullptr);
    }
    if (!flow || !*flow) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": couldn't create subflow for device: ", device->get_name());
      failed_bits_ |= epid_bit(device->get_id());
      continue;
    }
    subflows()->push_back(*flow);
    logger_->debug(get_instance_name(),
                   ": successfully create subflow for device: ", device->get_name(),
                   (*flow)->get_instance_name());
  }
}

// A sub-flow whose init fails is finished at once and never enters started_. One whose run fails
// stays in started_, because its device work may already be under way.
void ModelLoadFlow::start_sub_flows() {
  for (const auto& flow : *subflows()) {
    const auto device = flow->get_device();
    const uint32_t bit = device ? epid_bit(device->get_id()) : 0;
    if (flow->init() != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                       ": subflow init failed for device", flow->get_instance_name());
      (void)flow->finish();
      failed_bits_ |= bit;
      continue;
    }
    // From here its device work may run: the rollback waits for its end.
    started_.push_back(flow);
    if (flow->run() != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                       ": flow couldn't be submitted to device: ", flow->get_instance_name());
      (void)flow->finish();
      failed_bits_ |= bit;
      continue;
    }
    logger_->debug(get_instance_name(),
                   ": flow successfully submitted to device: ", flow->get_instance_name());
  }
}

// The sub-flows' own return values are ignored: only their final state decides. Example: A already
// held the model, B succeeds and C fails, so loaded_ holds A and B and C's bit is set, giving
// kLoadFailedOnSomeDevices. If every sub-flow fails and no device held the model before, the
// status is ZQ_MODEL_LOAD_FAILURE. With no sub-flows at all (every device already held the model),
// the status is left as it was.
int ModelLoadFlow::wait() {
  if (get_state() != FLOW_WORKING || subflows()->empty()) {
    return get_status();
  }
  for (const auto& flow : *subflows()) {
    (void)flow->wait();
    logger_->debug(get_instance_name(), ": flow wait success:", flow->get_instance_name());
    const auto device = flow->get_device();
    if (flow->get_state() == FLOW_SUCCESS && device) {
      loaded_.insert(device);
    } else if (device) {
      failed_bits_ |= epid_bit(device->get_id());
    }
  }
  logger_->debug(get_instance_name(), ": all sub flows sent ack");
  if (!loaded_.empty() && failed_bits_ != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "Failed to load on these devices", failed_bits_);
    set_state(FLOW_FAILURE);
    set_status(kLoadFailedOnSomeDevices);
  } else if (loaded_.empty()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "Failed to load on all devices");
    set_state(FLOW_FAILURE);
    set_status(ZQ_MODEL_LOAD_FAILURE);
  }
  return get_status();
}

// Only sub-flows of the ModelLoadSubFlowBase type can be waited for; any other kind is passed
// over.
void ModelLoadFlow::wait_for_started_sub_flows() {
  for (const auto& flow : started_) {
    if (auto sub = std::dynamic_pointer_cast<ModelLoadSubFlowBase>(flow)) {
      sub->wait_until_ended();
    }
  }
}

// Runs only on finish's failure path. Devices where the master map reports the model loaded keep
// it untouched.
void ModelLoadFlow::roll_back() {
  // What a sub-flow still running would do afterwards must not outlive the rollback.
  wait_for_started_sub_flows();
  if (!model_) {
    return;
  }
  // Only a device this load worked on has anything of it: on the others a binding under the same
  // id belongs to a model registered before (every LLM model shares one id).
  std::set<std::shared_ptr<device_manager::IDevice>> worked_on;
  for (const auto& flow : started_) {
    worked_on.insert(flow->get_device());
  }
  const auto master = device_manager_->get_master_map();
  auto devices = devices_;
  // The device list is fetched again by the same mask; if that lookup yields nothing, the list
  // from init is used.
  if (auto now = device_manager_->devices_by_epid_bitmask(get_request()->u.model_load.ep_id)) {
    devices = *now;
  }
  for (const auto& device : devices) {
    if (worked_on.count(device) == 0 ||
        (master && master->is_model_loaded_on_device(model_, device))) {
      continue;
    }
    // I/O buffers are released before the binding check, so a device that got no binding still has
    // its buffers freed.
    const auto tensors = device->get_tensor_manager();
    if (tensors && !tensors->deallocate_ios_buffer(model_)) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": failed to free the ios buffers of a model ", model_->get_model_name());
    }
    const auto binding = device->get_model_device_bind_by_id(model_id_);
    if (!binding || !*binding) {
      continue;
    }
    // When the binding cannot be removed, the slot message, CP index and bin tensors are all left
    // in place for that device.
    if (!device->remove_from_model_device_bind_map(model_id_)) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": failed to remove the model bindings for ", model_->get_model_name(),
                       " on ", device->get_name());
      continue;
    }
    // The chip holds the model in that slot: told, it frees the slot too (kept, the chip would
    // run out of slots after enough such loads).
    const uint64_t cp_index = (*binding)->get_cp_index();
    if (const int told = tell_chip_of_unload(*device, model_, static_cast<uint32_t>(cp_index));
        told != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": the firmware of ",
                       device->get_name(), " did not take back the slot of ",
                       model_->get_model_name(), ", status ", told);
    }
    // The binding owned the CP index: it goes back with the binding, once.
    (void)device->free_cp_idx(cp_index);
    // Each bin tensor is returned to the device's tensor manager, then the binding's list is
    // emptied so none is freed twice.
    if (const auto bin_tensors = (*binding)->get_bin_tensors(); bin_tensors && tensors) {
      for (const auto& tensor : *bin_tensors) {
        (void)tensors->deallocate_tensor(tensor);
      }
      bin_tensors->clear();
    }
  }
}

// The response carries no payload, only the status, failed_bits_ and model_id_; without a client
// nothing is sent, though finish still clears its lists.
void ModelLoadFlow::answer(int status) {
  if (!client()) {
    logger_->debug("instance name: ", get_instance_name(),
                   ", client doesnt exists, not sending response");
    return;
  }
  logger_->debug(get_instance_name(), ": sending response to client");
  auto header =
      std::make_shared<protocol::proxy_resp>(protocol::make_response(*get_request(), status, 0));
  header->u.model_load.failed_mask = failed_bits_;
  header->u.model_load.model_id_t = model_id_;
  (void)client()->send_response(std::move(header), nullptr);
}

// kLoadFailedOnSomeDevices takes the success path: the model is registered and tied to the devices
// in loaded_ only, while the client still receives that partial-failure status.
int ModelLoadFlow::finish() {
  logger_->debug(get_instance_name(), ": finish");
  const int status = get_status();
  if (status != 0 && status != kLoadFailedOnSomeDevices) {
    roll_back();
  } else {
    set_state(FLOW_SUCCESS);
    (void)device_manager_->insert_into_model_map(model_id_, model_);
    if (const auto map = client() ? client()->get_client_model_map() : nullptr) {
      // The client's map gets the model once; repeated loads only add devices to the existing
      // entry.
      if (!map->contains(model_)) {
        map->insert(model_, nullptr);
      }
      for (const auto& device : loaded_) {
        map->add_device(model_, device);
      }
    }
  }
  // The outcome acted on above, even when an abort stores another status meanwhile.
  answer(status);
  // Cleared after the answer, dropping this flow's references to its sub-flows and devices.
  subflows()->clear();
  started_.clear();
  loaded_.clear();
  return get_status();
}

}  // namespace vlt::zeu::proxy::flows
