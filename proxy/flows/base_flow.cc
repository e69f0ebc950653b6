/*
 * Supplies the defaults and shared helpers of the flows. Every lifecycle step logs and returns
 * ZQ_OPERATION_NOT_SUPPORTED until a concrete flow overrides it. State changes pass a transition
 * check under the flow's mutex, and responses go to the owning client. The model helpers compare
 * device memory with the host copies of a model's bins, and send an unload request over the host
 * interface and judge the chip's answer. Failures are kept in the flow's status, where later
 * checks read them.
 */
#include "proxy/flows/base_flow.h"

#include <fmt/format.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "proxy/client_manager/i_connected_client.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/model/i_model.h"
#include "proxy/model/i_model_bin.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::flows {
namespace {
// Made during static initialisation, like every flow unit's logger.
[[maybe_unused]] const bool g_base_logger_made = (BaseFlow::base_logger(), true);
}  // namespace

// A function-local static, so the logger is created once even when first reached from several
// threads, and the reference stays valid for the rest of the program.
logger::LoggerFacade& BaseFlow::base_logger() {
  static const logger::LoggerPtr log = logger::get_logger("BaseFlow");
  return *log;
}

BaseFlow::BaseFlow(std::string instance_name, std::shared_ptr<protocol::proxy_req> request,
                   PayloadPtr payload, std::shared_ptr<client_manager::IConnectedClient> client,
                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id, int32_t work_type,
                   std::shared_ptr<device_manager::IDevice> device)
    : parent_flow_(std::move(parent_flow)),
      subflows_(std::make_shared<FlowList>()),
      device_(std::move(device)),
      request_(std::move(request)),
      payload_(std::move(payload)),
      client_(std::move(client)),
      instance_name_(std::move(instance_name)),
      work_id_(work_id),
      work_type_(work_type) {}

BaseFlow::~BaseFlow() = default;

// The common body of every default step: logs through the repeated-log macro and reports the
// operation as unsupported.
int BaseFlow::not_implemented() {
  OXA_LOG_REPEATED(base_logger(), logger::kError, "method not implemented");
  return ZQ_OPERATION_NOT_SUPPORTED;
}

int BaseFlow::run() { return not_implemented(); }

int BaseFlow::begin() { return not_implemented(); }

int BaseFlow::wait() { return not_implemented(); }

int BaseFlow::finish() { return not_implemented(); }

int BaseFlow::abort() { return not_implemented(); }

int BaseFlow::init() { return not_implemented(); }

int BaseFlow::wait_for_completion() {
  OXA_LOG_REPEATED(base_logger(), logger::kError,
                   "BaseFlow::wait_for_completion() method not implemented");
  return ZQ_OPERATION_NOT_SUPPORTED;
}

FlowState BaseFlow::get_state() {
  MutexLock lock(mutex_);
  return state_;
}

// A transition the check refuses is logged at debug level and dropped, and the caller is not told,
// so a later get_state still returns the old state.
void BaseFlow::set_state(FlowState state) {
  MutexLock lock(mutex_);
  if (!is_flow_state_transition_allowed(state_, state)) {
    base_logger().debug(instance_name_, ": invalid flow state transition attempted from ",
                        static_cast<int32_t>(state_), " to ", static_cast<int32_t>(state));
    return;
  }
  state_ = state;
}

// Returns the flow's own shared list, not a copy, so additions made through it are seen by the
// flow.
std::optional<std::shared_ptr<FlowList>> BaseFlow::get_subflows() {
  if (subflows_->empty()) {
    return std::nullopt;
  }
  return subflows_;
}

int32_t BaseFlow::get_cycles() { return not_implemented(); }

std::optional<double> BaseFlow::get_latency() {
  (void)not_implemented();
  // Still a value, not nullopt, so callers that only test for presence read a latency of zero.
  return 0.0;
}

int BaseFlow::set_latency(std::optional<double>) { return not_implemented(); }

int BaseFlow::remove_from_active_load() { return not_implemented(); }

// Needs both the client and the request, because the response header is built from the request.
// The size is the payload's, or 0 without one, and the client's send status is returned.
int BaseFlow::send_response(int32_t status, PayloadPtr payload) {
  if (!client_ || !request_) {
    OXA_LOG_REPEATED(base_logger(), logger::kError, instance_name_, ": no client to answer");
    return ZQ_OPERATION_NOT_SUPPORTED;
  }
  const uint64_t size = payload ? payload->size() : 0;
  auto header =
      std::make_shared<protocol::proxy_resp>(protocol::make_response(*request_, status, size));
  return client_->send_response(std::move(header), std::move(payload));
}

namespace {
// The host-interface queue of the flows' requests, and how long a flow waits for an answer (the
// device's own bound decides the effective limit).
constexpr uint32_t kFlowHifQueue = 6;
constexpr uint32_t kUnloadWaitUs = 60000000;
}  // namespace

// A null device argument falls back to the flow's own device.
bool BaseFlow::check_model_integrity(
    const std::shared_ptr<model::IModel>& model,
    const std::shared_ptr<device_manager::DeviceTensorList>& bin_tensors,
    std::shared_ptr<device_manager::IDevice> device) {
  if (!device) {
    device = device_;
  }
  if (!device) {
    OXA_LOG_REPEATED(base_logger(), logger::kError, "no device found");
    return false;
  }
  const auto bins = model ? model->get_model_bins() : nullptr;
  if (!bins) {
    // With no model or no bins nothing is compared, yet a failure recorded earlier in the status
    // still makes the result false.
    return get_status() != kModelIntegrityFailed;
  }
  // A tensor vector shorter than the section list would be read past its end.
  if (!bin_tensors || bin_tensors->size() < bins->size()) {
    OXA_LOG_REPEATED(base_logger(), logger::kError, instance_name_,
                     ": fewer tensors than model bins");
    return false;
  }
  // Bin i is checked against tensor i. Bins without metadata or of size 0 are skipped.
  for (std::size_t i = 0; i < bins->size(); ++i) {
    const auto& bin = (*bins)[i];
    const auto meta = bin ? bin->get_bin_meta() : nullptr;
    if (!meta || meta->size == 0) {
      continue;
    }
    const auto& tensor = (*bin_tensors)[i];
    const uint64_t address = tensor ? tensor->get_address() : 0;
    // A missing tensor reads as size 0 and passes without any bytes being read.
    const uint64_t size = tensor ? tensor->get_size() : 0;
    const auto* host = reinterpret_cast<const uint8_t*>(meta->host_address);
    // Device bytes beyond the host copy have nothing to be compared with.
    bool matched = size <= meta->size;
    if (matched && size > 0) {
      // The buffer holds at most one chunk. A tensor 2.5 chunks long is read in three pieces, the
      // last one half a chunk.
      std::vector<uint8_t> buffer(std::min(size, kIntegrityChunk));
      for (uint64_t offset = 0; offset < size && matched; offset += kIntegrityChunk) {
        const uint64_t piece = std::min(kIntegrityChunk, size - offset);
        // Only the comparison decides; a failed read leaves bytes that will not match.
        (void)device->buf_read(address + offset, buffer.data(), piece, nullptr);
        matched = std::memcmp(buffer.data(), host + offset, piece) == 0;
      }
    }
    if (matched) {
      base_logger().debug("bin idx", i, "model bin integrity check successful");
    } else {
      OXA_LOG_REPEATED(base_logger(), logger::kError, "model integrity failed");
      // The failure stays in the status, and the loop goes on, so each failing bin is logged and
      // the final check returns false.
      set_status(kModelIntegrityFailed);
    }
  }
  return get_status() != kModelIntegrityFailed;
}

namespace {

// The unload request of `model`: 0x101 with its slot, or 0x111 for an LLM model.
std::shared_ptr<sysapi::hif_req_t> unload_request(const std::shared_ptr<model::IModel>& model,
                                                  uint32_t cp_index) {
  // Word 0 carries the first command id. An LLM model is addressed by the fixed kLlmModelAddress,
  // and cp_index is then ignored. Any other model, a null one included, is addressed by its
  // cp_index.
  auto request = std::make_shared<sysapi::hif_req_t>();
  request->set_u32(0, sysapi::kHifCmdIdFirst);
  if (model && model::is_llm_type(model->get_model_type())) {
    request->set_code(sysapi::kHifLlmUnload);
    request->set_u64(20, kLlmModelAddress);
  } else {
    request->set_code(sysapi::kHifVisionUnload);
    request->set_u32(16, cp_index);
  }
  return request;
}

// Pushes the request and waits for its answer: the push's or the wait's status, else 0 with
// *answer holding the answer's result word.
int exchange_unload(device_manager::IDevice& device, std::shared_ptr<sysapi::hif_req_t> request,
                    uint32_t* answer, logger::LoggerFacade& log) {
  // *answer is written only when both the push and the wait succeed. A missing response is read as
  // 0.
  auto handle = std::make_shared<hif_handle::HifHandle>(kFlowHifQueue, std::move(request), 0);
  if (const int status = device.push_hif_req(handle); status != 0) {
    OXA_LOG_REPEATED(log, logger::kError, " push to hif failed");
    return status;
  }
  if (const int status = device.wait_for_hif_resp(handle, kUnloadWaitUs); status != 0) {
    OXA_LOG_REPEATED(log, logger::kError, " wait on hif failed");
    return status;
  }
  const auto response = handle->get_rsp();
  *answer = response ? response->u32(40) : 0;
  return 0;
}

// Only kModelUnloadAck counts as success. Any other word, including the 0 of a missing response,
// returns kModelLoadTimedOut.
int judge_unload_answer(uint32_t answer, logger::LoggerFacade& log) {
  if (answer == kModelUnloadAck) {
    log.debug("received positive response for model un load");
    return 0;
  }
  OXA_LOG_REPEATED(log, logger::kError,
                   "model unload failed, received negative response for model unload hif request:",
                   fmt::format("{:#x}", answer));
  return kModelLoadTimedOut;
}

}  // namespace

// Failures to reach the chip go into the flow's status and the call returns 0, so a caller must
// check the status as well as the chip's verdict returned here. Without a device the status
// becomes ZQ_ENDPOINT_NOT_FOUND.
int BaseFlow::send_model_unload(const std::shared_ptr<model::IModel>& model, uint32_t cp_index) {
  OXA_LOG_REPEATED(base_logger(), logger::kInfo, "sending model unload request");
  auto request = unload_request(model, cp_index);
  if (!device_) {
    OXA_LOG_REPEATED(base_logger(), logger::kError, "no device found");
    set_status(ZQ_ENDPOINT_NOT_FOUND);
    return 0;
  }
  uint32_t answer = 0;
  set_status(exchange_unload(*device_, std::move(request), &answer, base_logger()));
  if (get_status() != 0) {
    return 0;
  }
  return judge_unload_answer(answer, base_logger());
}

// Makes the same exchange with the given device but leaves the flow's status alone. The transport
// status or the chip's verdict comes back as the single return value.
int BaseFlow::tell_chip_of_unload(device_manager::IDevice& device,
                                  const std::shared_ptr<model::IModel>& model, uint32_t cp_index) {
  OXA_LOG_REPEATED(base_logger(), logger::kInfo, "sending model unload request");
  uint32_t answer = 0;
  if (const int status =
          exchange_unload(device, unload_request(model, cp_index), &answer, base_logger());
      status != 0) {
    return status;
  }
  return judge_unload_answer(answer, base_logger());
}

}  // namespace vlt::zeu::proxy::flows
