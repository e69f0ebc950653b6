/*
 * Implements the flows that answer a client's endpoint queries, on the DeviceQueryFlow base. That
 * base holds the logger and the device manager, finds devices by endpoint bit mask, submits a flow
 * to the manager and sends the answer built from the request. The list, control and records flows
 * submit themselves to the manager from run and answer from finish. The list and records flows
 * encode one record per device into the payload and put the device count in the header, while the
 * control flow answers with its status alone. The status flow reads a bound device's thermal
 * state; the thermal flow, sent to the signal handler instead, polls until that state is no longer
 * bad.
 */
#include "proxy/flows/endpoint_flows.h"

#include <oxa/zq_status.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ios>
#include <sstream>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "conf_mgmnt/proxy_config.h"
#include "proxy/device_manager/dram_memory_stats.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/device_manager/signal_handler.h"
#include "proxy/model/i_model.h"
#include "proxy/model/model_device_binding.h"

namespace vlt::zeu::proxy::flows {

using device_manager::IDevice;

namespace {

// Fixed words of the endpoint list record; the client passes them on.
constexpr uint32_t kListInfoVersion = 2;
// The Bare values go into the record of a device that reports no information, the others into
// every record or into a filled one; see list_record.
constexpr uint32_t kListInfoVersionBare = 1;
constexpr uint32_t kListWord52 = 2;
constexpr uint32_t kListWord56 = 8;
constexpr uint32_t kListWord60 = 0x800000;
constexpr uint32_t kListWord60Bare = 0x400000;
constexpr uint32_t kListWord28Bare = 12685;
constexpr uint64_t kListDramBare = 256;
constexpr uint32_t kListWord104Bare = 5000;
constexpr char kDramVendor[] = "NANYA";

// Formats a mask for logs: 255 gives "0xff".
std::string hex_text(uint64_t value) {
  std::ostringstream os;
  os << "0x" << std::hex << value;
  return os.str();
}

uint64_t ep_bit_of(IDevice& device) { return BaseFlow::epid_bit(device.get_id()); }

// A device counts as reporting information when any of these fields differs from a
// default-constructed dev_info; an info left as constructed counts as none.
bool has_device_info(const dev_info& info) {
  const dev_info empty;
  return std::memcmp(info.info, empty.info, sizeof(info.info)) != 0 || !info.description.empty() ||
         info.dram_info != 0 || info.interface_type != kOxaInterfaceNone ||
         !info.sysfs_path.empty();
}

// The status of get_device_info is ignored; has_device_info decides. A device with no information
// gets the fixed bare words and chip strings and keeps the record's default ep_bit. A reporting
// one gets its bit and info words 0 to 3 and 5 copied, with word 4 replaced by kListInfoVersion,
// and its chip name and revision looked up by info word 6.
protocol::EndpointRecord list_record(IDevice& device) {
  protocol::EndpointRecord r;
  dev_info info;
  (void)device.get_device_info(info);
  r.word52 = kListWord52;
  r.word56 = kListWord56;
  r.vendor_name = kDramVendor;
  r.state = static_cast<uint32_t>(device.get_device_state());
  if (!has_device_info(info)) {
    r.word24 = kListInfoVersionBare;
    r.word28 = kListWord28Bare;
    r.chip_id = "ZQ-OXA-2";
    r.chip_rev = "1234";
    r.word60 = kListWord60Bare;
    r.qword78 = kListDramBare;
    r.byte87 = 1;
    r.word104 = kListWord104Bare;
    return r;
  }
  r.ep_bit = ep_bit_of(device);
  r.word8 = info.info[0];
  r.word12 = info.info[1];
  r.word16 = info.info[2];
  r.word20 = info.info[3];
  r.word24 = kListInfoVersion;
  r.word28 = info.info[5];
  r.chip_id = device.get_chip_name(info.info[6]);
  r.chip_rev = device.get_chip_revision(info.info[6]);
  r.word60 = kListWord60;
  // The DRAM word: its size in the low half, then four bytes of its kind.
  const uint32_t dram_kind = static_cast<uint32_t>(info.dram_info >> 32);
  // Example: dram_info 0xC4030201_00001000 gives qword78 0x1000, word64 0x01, byte86 0x02, byte87
  // 0x03, byte88 1 and byte89 3; bits 24 and 25 of the kind go nowhere.
  r.word64 = dram_kind & 0xFF;
  r.qword78 = info.dram_info & 0xFFFFFFFFULL;
  r.byte86 = static_cast<uint8_t>(dram_kind >> 8);
  r.byte87 = static_cast<uint8_t>(dram_kind >> 16);
  r.byte88 = static_cast<uint8_t>((dram_kind >> 26) & 0xF);
  r.byte89 = static_cast<uint8_t>((dram_kind >> 30) & 0x3);
  r.interface_kind = static_cast<uint32_t>(info.interface_type);
  r.word96 = info.interface_info[0];
  r.word100 = info.interface_info[1];
  r.word104 = info.interface_info[2];
  r.sysfs_path = info.sysfs_path;
  return r;
}

// The six DRAM figures in the order of the records: total, allocated, free, reserved, model
// sections, buffer sets. Zeros while the device reports none.
std::array<uint64_t, 6> dram_values(IDevice& device) {
  std::array<uint64_t, 6> values{};
  if (const auto stats = device.get_dram_memory_stats()) {
    values = {stats->get_total_memory(),       stats->get_allocated_memory(),
              stats->get_free_memory(),        stats->get_reserved_occupancy(),
              stats->get_model_bin_memory(),   stats->get_ios_buffer_memory()};
  }
  return values;
}

constexpr uint32_t kStatsValue16 = 600;
constexpr uint64_t kStatsEntryValue = 1024;
constexpr uint64_t kStatsModelValue16 = 1000000;
// Keeps the low ten bits of each temperature reading after the cast; a reading of -1 becomes
// 0x3FF.
constexpr uint32_t kTempCodeMask = 0x3FF;

// Each stats record has one fixed entry and lists the device's models in binding order. Null
// bindings and bindings without a model are skipped, and once kMaxModels are listed the rest are
// dropped without a log.
protocol::EndpointStatsRecord stats_record(IDevice& device) {
  protocol::EndpointStatsRecord r;
  r.ep_bit = ep_bit_of(device);
  r.state = static_cast<uint32_t>(device.get_device_state());
  r.sys_clk = device.get_sys_clk();
  r.value16 = kStatsValue16;
  r.temp_code0 = static_cast<uint32_t>(device.get_device_temp(0)) & kTempCodeMask;
  r.temp_code1 = static_cast<uint32_t>(device.get_device_temp(1)) & kTempCodeMask;
  r.entry_count = 1;
  r.entry = {0, kStatsEntryValue};
  if (const auto models = device.get_models()) {
    for (const auto& binding : *models) {
      const auto model = binding ? binding->get_model() : nullptr;
      if (!model || r.models.size() >= protocol::EndpointStatsRecord::kMaxModels) {
        continue;
      }
      r.models.push_back(
          {model->get_model_id(), 0, 0, kStatsModelValue16, model->get_ip_size(),
           model->get_op_size()});
    }
  }
  r.ep_bit_again = r.ep_bit;
  r.dram = dram_values(device);
  r.aux_value = device.get_aux_value();
  return r;
}

// Builds one record per device in list order and encodes the list into a fresh byte buffer. *out
// is set only on success, so on failure it keeps what it held and the encoder's code is returned.
template <typename Record, typename Make>
int encode_records(const DeviceList& devices, Make make, PayloadPtr* out) {
  std::vector<Record> records;
  records.reserve(devices.size());
  for (const auto& device : devices) {
    records.push_back(make(*device));
  }
  auto bytes = std::make_shared<transporter::PayloadBytes>();
  if (const int rc = protocol::encode_list(std::span<const Record>(records), bytes.get());
      rc != ZQ_SUCCESS) {
    return rc;
  }
  *out = std::move(bytes);
  return ZQ_SUCCESS;
}

// The count field is 16 bits: 65536 devices would be written as 0.
void set_count(protocol::proxy_resp& header, std::size_t count) {
  header.u.list.ep_count = static_cast<uint16_t>(count);
}

}  // namespace

// ---- DeviceQueryFlow -------------------------------------------------------------------------

DeviceQueryFlow::DeviceQueryFlow(std::string instance_name,
                                 std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                                 std::shared_ptr<client_manager::IConnectedClient> client,
                                 std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                 int32_t work_type, std::shared_ptr<IDevice> device,
                                 ManagerPtr manager, const char* logger_name)
    : BaseFlow(std::move(instance_name), std::move(request), std::move(payload), std::move(client),
               std::move(parent_flow), work_id, work_type, std::move(device)),
      logger_(logger::get_logger(logger_name)),
      manager_(std::move(manager)) {}

// Logs a step that does nothing else and passes the current status through.
int DeviceQueryFlow::log_step(const char* text) {
  log().debug(get_instance_name(), text);
  return get_status();
}

// Logs only when mark_aborted returns true; the status is returned either way.
int DeviceQueryFlow::abort() {
  if (mark_aborted()) {
    log().debug(get_instance_name(), ": abort is called explicitly");
  }
  return get_status();
}

// Without a manager there are no devices to find. EndpointRecordsFlow::init treats nullopt, from
// here or from the manager, as no device found.
std::optional<DeviceList> DeviceQueryFlow::devices_by_mask(uint64_t mask) {
  if (!manager_) {
    return std::nullopt;
  }
  return manager_->devices_by_epid_bitmask(mask);
}

// Without a client or a request nothing is sent and kClientDisconnected is returned. The header is
// made from the request with the status and payload size, then fill may set the kind-specific
// fields; the result is the client's send status.
int DeviceQueryFlow::answer(int32_t status, PayloadPtr payload, const HeaderFill& fill) {
  const auto& request = get_request();
  if (!client() || !request) {
    return kClientDisconnected;
  }
  const uint64_t size = payload ? payload->size() : 0;
  auto header =
      std::make_shared<protocol::proxy_resp>(protocol::make_response(*request, status, size));
  if (fill) {
    fill(*header);
  }
  return client()->send_response(std::move(header), std::move(payload));
}

// False without a manager; otherwise whether the manager took the flow.
bool DeviceQueryFlow::submit(std::shared_ptr<IFlow> self) {
  return manager_ && manager_->submit_flow(std::move(self));
}

// Reads the mask from the u.ep view of the request; 0 when there is no request.
uint64_t DeviceQueryFlow::request_mask() const {
  const auto& request = get_request();
  return request ? request->u.ep.ep_id : 0;
}

// ---- EndpointListFlow ------------------------------------------------------------------------

EndpointListFlow::EndpointListFlow(std::string instance_name,
                                   std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client,
                                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                   ManagerPtr manager)
    : DeviceQueryFlow(std::move(instance_name), std::move(request), std::move(payload),
                      std::move(client), std::move(parent_flow), work_id, kWorkType, nullptr,
                      std::move(manager), "EndpointListFlow") {}

// Submits itself only while FLOW_WORKING, so an aborted or failed flow goes no further; whether
// the manager took it is not checked.
int EndpointListFlow::run() {
  log().debug(get_instance_name(), ": run");
  if (get_state() == FLOW_WORKING) {
    (void)submit(shared_from_this());
    set_state(FLOW_WORKING);  // refused and logged: the flow already works
  }
  return get_status();
}

int EndpointListFlow::finish() {
  log().debug(get_instance_name(), ": finish");
  // An aborted list flow sends no answer.
  if (get_state() == FLOW_ABORTED) {
    return ZQ_OPERATION_NOT_PERMITTED;
  }
  DeviceList devices;
  // No manager, or no list from it, leaves devices empty, which is answered as success with no
  // payload and a count of 0.
  if (auto all = manager() ? manager()->get_list_of_devices() : std::nullopt) {
    devices = std::move(*all);
  }
  for (const auto& device : devices) {
    log().debug("device: ", device->get_id());
  }
  PayloadPtr payload;
  int32_t status = ZQ_SUCCESS;
  if (!devices.empty()) {
    // An encode failure is answered with ZQ_HOST_OUT_OF_MEMORY, whatever code the encoder gave.
    status = encode_records<protocol::EndpointRecord>(devices, &list_record, &payload);
    if (status != ZQ_SUCCESS) {
      OXA_LOG_REPEATED(log(), logger::kError,
                       "failed to allocate host memory for ep_list payload, size: ",
                       devices.size() * protocol::EndpointRecord::kWireSize);
      status = ZQ_HOST_OUT_OF_MEMORY;
    }
  }
  // The count follows the payload, so a failed encode reports 0 devices, not the list's size. The
  // answer's own result is ignored, and finish returns 0 in every case.
  const std::size_t count = payload ? devices.size() : 0;
  log().debug("epcount = ", count, " ep payload size is: ", payload ? payload->size() : 0);
  (void)answer(status, std::move(payload),
               [count](protocol::proxy_resp& header) { set_count(header, count); });
  return 0;
}

// ---- EndpointControlFlow ---------------------------------------------------------------------

EndpointControlFlow::EndpointControlFlow(std::string instance_name,
                                         std::shared_ptr<protocol::proxy_req> request,
                                         PayloadPtr payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                         ManagerPtr manager, Kind kind)
    : DeviceQueryFlow(std::move(instance_name), std::move(request), std::move(payload),
                      std::move(client), std::move(parent_flow), work_id, kWorkType, nullptr,
                      std::move(manager),
                      kind == Kind::kBringup ? "EndpointBringupFlow" : "EndpointPowerSwitchFlow"),
      kind_(kind) {}

// submit is tried only while FLOW_WORKING. A refused submit fails only a bringup flow, with
// kBringupNotQueued; a power switch flow keeps its state and status.
int EndpointControlFlow::run() {
  log().debug(get_instance_name(), ": run");
  if (get_state() == FLOW_WORKING && !submit(shared_from_this()) &&
      kind_ == Kind::kBringup) {
    set_state(FLOW_FAILURE);
    set_status(kBringupNotQueued);
  }
  return get_status();
}

// Answers with whatever status the flow holds and no payload, aborted or not.
int EndpointControlFlow::finish() {
  log().debug(get_instance_name(), ": finish");
  (void)answer(get_status(), nullptr);
  return get_status();
}

// ---- EndpointRecordsFlow ---------------------------------------------------------------------

namespace {

// The final return covers a value outside the three kinds.
const char* records_logger_name(EndpointRecordsFlow::Kind kind) {
  switch (kind) {
    case EndpointRecordsFlow::Kind::kDram:
      return "EndpointDRAMStatFlow";
    case EndpointRecordsFlow::Kind::kStats:
      return "EndpointStatsFlow";
    case EndpointRecordsFlow::Kind::kBusy:
      return "EndpointBusyStatsFlow";
  }
  return "EndpointRecordsFlow";
}

}  // namespace

EndpointRecordsFlow::EndpointRecordsFlow(std::string instance_name,
                                         std::shared_ptr<protocol::proxy_req> request,
                                         PayloadPtr payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                         ManagerPtr manager, Kind kind)
    : DeviceQueryFlow(std::move(instance_name), std::move(request), std::move(payload),
                      std::move(client), std::move(parent_flow), work_id, kWorkType, nullptr,
                      std::move(manager), records_logger_name(kind)),
      kind_(kind) {}

void EndpointRecordsFlow::log_kind_step(const char* name) {
  // DRAM logs the step as ": init", the other kinds as " init".
  log().debug(get_instance_name(), kind_ == Kind::kDram ? ": " : " ", name);
}

// Resolves the mask once, and finish encodes these devices. An unknown mask fails the flow and
// returns ZQ_ENDPOINT_GROUP_INVALID for all kinds. Only the DRAM kind also stores it as the flow's
// status, which its finish answers with.
int EndpointRecordsFlow::init() {
  log_kind_step("init");
  const uint64_t mask = request_mask();
  auto devices = devices_by_mask(mask);
  if (!devices) {
    OXA_LOG_REPEATED(log(), logger::kError, get_instance_name(),
                     ": no device found for epid_bimask: ", hex_text(mask));
    set_state(FLOW_FAILURE);
    if (kind_ == Kind::kDram) {
      set_status(ZQ_ENDPOINT_GROUP_INVALID);
    }
    return ZQ_ENDPOINT_GROUP_INVALID;
  }
  devices_ = std::move(*devices);
  return 0;
}

// Busy gets kFlowAborted and any other kind ZQ_OPERATION_NOT_PERMITTED; the DRAM kind's steps
// never ask.
int EndpointRecordsFlow::aborted_status() const {
  return kind_ == Kind::kBusy ? kFlowAborted : ZQ_OPERATION_NOT_PERMITTED;
}

int EndpointRecordsFlow::run() {
  log_kind_step("run");
  // DRAM submits only while FLOW_WORKING and passes the status on; the other kinds submit unless
  // aborted and return 0 even when the manager refuses.
  if (kind_ == Kind::kDram) {
    if (get_state() == FLOW_WORKING) {
      (void)submit(shared_from_this());
    }
    return get_status();
  }
  if (get_state() == FLOW_ABORTED) {
    return aborted_status();
  }
  (void)submit(shared_from_this());
  return 0;
}

int EndpointRecordsFlow::begin() {
  log_kind_step("begin");
  // The DRAM kind's begin and wait change nothing and pass the status on; for the other kinds,
  // wait marks success unless aborted.
  if (kind_ == Kind::kDram) {
    return get_status();
  }
  return get_state() == FLOW_ABORTED ? aborted_status() : 0;
}

int EndpointRecordsFlow::wait() {
  log_kind_step("wait");
  if (kind_ == Kind::kDram) {
    return get_status();
  }
  if (get_state() == FLOW_ABORTED) {
    return aborted_status();
  }
  set_state(FLOW_SUCCESS);
  return 0;
}

// Encodes one record per device for the kind; a value outside the enum gives ZQ_INVALID_VALUE and
// no payload.
int EndpointRecordsFlow::fill(PayloadPtr* payload) {
  switch (kind_) {
    case Kind::kDram:
      return encode_records<protocol::DramRecord>(
          devices_, [](IDevice& d) { return protocol::DramRecord{ep_bit_of(d), dram_values(d)}; },
          payload);
    case Kind::kStats:
      return encode_records<protocol::EndpointStatsRecord>(devices_, &stats_record, payload);
    case Kind::kBusy:
      return encode_records<protocol::BusyRecord>(
          devices_,
          [](IDevice& d) {
            return protocol::BusyRecord{ep_bit_of(d), static_cast<uint8_t>(d.is_executing())};
          },
          payload);
  }
  return ZQ_INVALID_VALUE;
}

int EndpointRecordsFlow::finish() {
  log_kind_step("finish");
  // An aborted stats or busy flow sends no answer, while an aborted DRAM flow still answers with
  // its status.
  if (kind_ != Kind::kDram && get_state() == FLOW_ABORTED) {
    return aborted_status();
  }
  PayloadPtr payload;
  // An empty device list is answered with no payload; only the DRAM kind logs it.
  if (devices_.empty()) {
    if (kind_ == Kind::kDram) {
      OXA_LOG_REPEATED(log(), logger::kError, "instance_name: ", get_instance_name(),
                       "Empty device list");
    }
  } else if (fill(&payload) != ZQ_SUCCESS) {
    // After a failed fill the payload is dropped. DRAM answers ZQ_HOST_OUT_OF_MEMORY; the other
    // kinds still answer success with no records.
    payload = nullptr;
    if (kind_ == Kind::kDram) {
      log().debug("failed to allocate host memory for ep_list payload, size: ",
                  devices_.size() * protocol::DramRecord::kWireSize);
      set_status(ZQ_HOST_OUT_OF_MEMORY);
    } else {
      OXA_LOG_REPEATED(log(), logger::kError,
                       kind_ == Kind::kStats
                           ? "app failed to allocate host memory for ep dram stats"
                           : "app failed to allocate host memory for ep busy stats");
    }
  }
  const std::size_t count = payload ? devices_.size() : 0;
  // Stats and busy answer success whatever happened; DRAM answers with, and returns, the status
  // its init and fill left.
  const int32_t status = kind_ == Kind::kDram ? get_status() : ZQ_SUCCESS;
  (void)answer(status, std::move(payload),
               [count](protocol::proxy_resp& header) { set_count(header, count); });
  return status;
}

// ---- EndpointStatusFlow ----------------------------------------------------------------------

EndpointStatusFlow::EndpointStatusFlow(std::string instance_name,
                                       std::shared_ptr<protocol::proxy_req> request,
                                       PayloadPtr payload,
                                       std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                       std::shared_ptr<IDevice> device)
    : DeviceQueryFlow(std::move(instance_name), std::move(request), std::move(payload),
                      std::move(client), std::move(parent_flow), work_id, kWorkType,
                      std::move(device), nullptr, "EndpointStatusFlow") {}

// run only logs; this flow does not submit itself.
int EndpointStatusFlow::run() { return log_step(": run"); }

// Takes the thermal state from the device bound at construction; without one the flow fails with
// ZQ_ENDPOINT_INVALID_HANDLE.
int EndpointStatusFlow::begin() {
  log().debug(get_instance_name(), ": begin");
  if (const auto device = get_device()) {
    thermal_state_ = static_cast<uint32_t>(device->get_device_thermal_state());
    set_status(ZQ_SUCCESS);
  } else {
    set_status(ZQ_ENDPOINT_INVALID_HANDLE);
    set_state(FLOW_FAILURE);
  }
  return get_status();
}

// Without a client nothing is sent. The answer carries the request's mask, the thermal state begin
// read and the flow's status.
int EndpointStatusFlow::finish() {
  log().debug(get_instance_name(), ": finish");
  if (!client()) {
    log().debug("instance name: ", get_instance_name(),
                ", client doesnt exists, not sending response");
    return get_status();
  }
  log().debug(get_instance_name(), ": sending response to client");
  const uint64_t mask = request_mask();
  const uint32_t state = thermal_state_;
  (void)answer(get_status(), nullptr, [mask, state](protocol::proxy_resp& header) {
    header.u.ep_status.ep_mask = mask;
    header.u.ep_status.ep_state = state;
  });
  return get_status();
}

// Only logs: the state is untouched and 0 is returned.
int EndpointStatusFlow::abort() {
  (void)log_step(": abort");
  return 0;
}

// ---- EndpointThermalFlow ---------------------------------------------------------------------

EndpointThermalFlow::EndpointThermalFlow(std::string instance_name,
                                         std::shared_ptr<protocol::proxy_req> request,
                                         PayloadPtr payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                         std::shared_ptr<IDevice> device)
    : DeviceQueryFlow(std::move(instance_name), std::move(request), std::move(payload),
                      std::move(client), std::move(parent_flow), work_id, kWorkType,
                      std::move(device), nullptr, "EndpointThermalFlow") {}

// Goes to the signal handler, not the device manager; the submit result is ignored.
int EndpointThermalFlow::run() {
  log().debug(get_instance_name(), ": run");
  (void)signal_handler::get_signal_handler()->submit_flow(shared_from_this());
  return 0;
}

// Without a bound device there is nothing to wait for. Otherwise polls the thermal state while it
// reads ENDPOINT_STATE_BAD, sleeping the configured time between reads. The sleep is read from the
// config each round, and a value of 0 or less polls without sleeping. The state that ended the
// loop is stored as the device state.
int EndpointThermalFlow::wait() {
  log().debug(get_instance_name(), ": wait");
  const auto device = get_device();
  if (!device) {
    return 0;
  }
  auto state = device->get_device_thermal_state();
  while (state == device_manager::ENDPOINT_STATE_BAD) {
    const auto sleep_ms = static_cast<int64_t>(
        conf_mgmnt::proxy::get_proxy_config().device_manager.thermal_thread_sleep_time);
    if (sleep_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
    state = device->get_device_thermal_state();
  }
  (void)device->set_device_state(state);
  return 0;
}

int EndpointThermalFlow::finish() { return log_step(": finish"); }

int EndpointThermalFlow::abort() {
  (void)log_step(": abort");
  return 0;
}

}  // namespace vlt::zeu::proxy::flows
