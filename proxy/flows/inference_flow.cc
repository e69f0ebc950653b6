/*
 * Runs one inference request against a device. init finds the model, checks the payload size and
 * any shared-memory output pieces, and chooses a device through the services; run submits the flow
 * to that device, whose side then steps begin, wait and finish. begin borrows an input/output
 * buffer set from the device's tensor manager, writes the payload inputs into it and pushes a
 * hardware request. wait blocks on that request's answer and records statistics. finish reads the
 * outputs back, builds the answer or writes the client's buffers, returns the set and replies. mu_
 * guards the lent set, the sent request, the begin-in-progress flag and the latency, because an
 * abort can arrive from another thread while begin fills the set.
 */
#include "proxy/flows/inference_flow.h"

#include <fmt/format.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/concurrent/buffer_pool.h"
#include "common/metrics/stage_marks.h"
#include "common/utils/bounded_copy.h"
#include "oxadevice/fw_log_dump.h"
#include "proxy/client_manager/i_client_model_map.h"
#include "proxy/client_manager/i_connected_client.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/flows/configured.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/lb/load_balancer.h"
#include "proxy/model/i_model.h"
#include "proxy/model/i_model_bin.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/i_ios_buffer.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/ios_buffer.h"
#include "sysapi/hif.h"

namespace vlt::zeu::proxy::flows {

// Shared by every flow in the process; each pushed request takes the next value, so command ids
// stay distinct until the 32-bit counter wraps.
std::atomic<uint32_t> hif_cmd_counter{0};

namespace {

using device_manager::ENDPOINT_STATE;

// Added to the incremented counter to form each request's command id in push_infer_hif.
constexpr uint32_t kCmdWordBase = 0xABCD0000;
// Where a model's context record keeps the command stream's length, as the device stores it.
constexpr std::size_t kContextStreamLength = 28;

// Answers read straight from the chip: each is written whole before it is sent, and a kept
// buffer spares a fresh megabyte block (zeroed, then faulted in) per inference. An answer lives
// until its client has read most of it (a socket holds far less than a megabyte), so with many
// sessions one answer per session being answered waits on its client: four kept buffers ran out
// at eight sessions, and every miss cost a zero-filled block. At most 32 are kept idle.
concurrent::BufferPool& answer_buffers() {
  static concurrent::BufferPool pool(32, 64 * 1024, 4 * 1024 * 1024);
  return pool;
}

// System time in 100-nanosecond ticks.
int64_t now_ticks() {
  // Nanoseconds since the epoch divided by 100; for example, 1'234'567'890 ns gives 12'345'678
  // ticks.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         100;
}

// A point in time as seconds (u64) and nanoseconds (u32) at `offset`.
void put_time(InferStats& stats, std::size_t offset, int64_t ticks) {
  // Seconds are the ticks over ten million, and nanoseconds are the whole tick count times 100
  // modulo one billion, stored 8 bytes after. For example, 25'000'001 ticks gives 2 s and
  // 500'000'100 ns.
  put_stat<uint64_t>(stats, offset, static_cast<uint64_t>(ticks / 10'000'000));
  put_stat<uint32_t>(stats, offset + 8, static_cast<uint32_t>((ticks * 100) % 1'000'000'000));
}

// A duration in whole microseconds.
void put_duration(InferStats& stats, std::size_t offset, int64_t start_ticks) {
  // Ticks become microseconds by integer division before the float conversion, so any
  // sub-microsecond remainder is dropped; for example, 27 ticks (2.7 µs) records 2.0.
  put_stat<float>(stats, offset, static_cast<float>((now_ticks() - start_ticks) / 10));
}

// Binds the flow's outside needs to the process-wide device manager, load balancer, configuration
// and firmware-log dump. get_inference_services hands out a single instance; the flow's
// constructor accepts any IInferenceServices.
class InferenceServices : public IInferenceServices {
 public:
  std::shared_ptr<model::IModel> get_model_by_id(uint32_t model_id) override {
    // An unknown id becomes nullptr, which init treats as a missing model.
    return device_manager::get_device_manager()->get_model_by_id(model_id).value_or(nullptr);
  }
  std::shared_ptr<device_manager::IDevice> get_best_endpoint(
      std::shared_ptr<lb::IWorkItem> item, std::shared_ptr<const lb::DeviceSet> devices) override {
    // When no endpoint is chosen, the result is nullptr, and choose_inferring_device logs the
    // refusal.
    return lb::get_load_balancer()
        ->get_best_endpoint(std::move(item), std::move(devices))
        .value_or(nullptr);
  }
  std::optional<double> get_model_latency(int32_t endpoint_state, uint32_t model_id) override {
    // The interface carries the endpoint state as an int, and it is cast back to the device
    // manager's enum here and in update_model_latency.
    return device_manager::get_device_manager()->get_model_latency(
        static_cast<ENDPOINT_STATE>(endpoint_state), model_id);
  }
  void update_model_latency(uint32_t model_id, int32_t endpoint_state, double latency) override {
    (void)device_manager::get_device_manager()->update_model_latency(
        model_id, static_cast<ENDPOINT_STATE>(endpoint_state), latency);
  }
  bool write_tse_debug_info() override { return configured().write_tse_debug_info; }
  bool firmware_logging_en() override { return configured().firmware_logging_en; }
  bool dump_firmware_log(std::shared_ptr<device_manager::IDevice> device,
                         std::shared_ptr<lb::IWorkItem> item) override {
    return oxadevice::oxa2device::FwLogDump(std::move(device), std::move(item)).dump();
  }
};

}  // namespace

IInferenceServices* get_inference_services() {
  // A function-local static, so the language makes its first-call initialisation thread-safe.
  static InferenceServices* const services = new InferenceServices();  // lives until the end
  return services;
}

// Only a fully working device accepts new submissions.
bool is_submit_state(ENDPOINT_STATE state) {
  return state == device_manager::ENDPOINT_STATE_WORKING;
}

// Steps of an already submitted flow may also continue at thermal level 3, where is_submit_state
// refuses new submissions.
bool is_step_state(ENDPOINT_STATE state) {
  return state == device_manager::ENDPOINT_STATE_WORKING ||
         state == device_manager::ENDPOINT_STATE_THERMAL_LEVEL_3;
}

std::shared_ptr<device_manager::IDevice> choose_inferring_device(
    IInferenceServices& services, const std::shared_ptr<client_manager::IConnectedClient>& client,
    const std::shared_ptr<model::IModel>& model, std::shared_ptr<lb::IWorkItem> item,
    logger::LoggerFacade& log, const std::string& name) {
  // Stays null when there is no client or the client has no model map, and is passed to the load
  // balancer as null in that case.
  std::shared_ptr<const lb::DeviceSet> candidates;
  if (client) {
    if (const auto map = client->get_client_model_map()) {
      candidates = map->get_devices(model);
    }
  }
  auto device = services.get_best_endpoint(std::move(item), std::move(candidates));
  if (!device) {
    // Never destroyed: flows may still end while the process exits.
    static auto* const refused = new logger::RepeatedLine;
    log.log_repeated(*refused, logger::kError, name, ": failed to get an inferring device");
  }
  return device;
}

// Writes the answer statistics at fixed byte offsets: the work id at 0, the device id at 8, the cp
// index at 16, four clocks from 20, the cycle count at 36, a zero at 40 and all-ones in the 64-bit
// slots at 64, 72 and 80. finish later reads 36 (cycles) and 28 (the sbp clock) back to compute
// latency.
void fill_answer_stats(InferStats& stats, uint64_t work_id, device_manager::IDevice& device,
                       uint8_t cp_index, const sysapi::hif_rsp_t& response) {
  // The result of the call is ignored, so a failed query leaves info as it was constructed.
  dev_info info;
  (void)device.get_device_info(info);
  put_stat<uint64_t>(stats, 0, work_id);
  put_stat<uint64_t>(stats, 8, device.get_id());
  put_stat<uint32_t>(stats, 16, cp_index);
  put_stat<uint32_t>(stats, 20, info.ep_core_clk);
  put_stat<uint32_t>(stats, 24, info.ep_nnp_clk);
  put_stat<uint32_t>(stats, 28, info.ep_sbp_clk);
  put_stat<uint32_t>(stats, 32, info.ep_ddr_clk);
  put_stat<uint32_t>(stats, 36, response.u32(sysapi::kHifRspCycles));
  put_stat<uint32_t>(stats, 40, 0);
  put_stat<uint64_t>(stats, 64, ~uint64_t{0});
  put_stat<uint64_t>(stats, 72, ~uint64_t{0});
  put_stat<uint64_t>(stats, 80, ~uint64_t{0});
}

// Starts from the time-out status and switches to kInferThermalInactive only when the device
// reports that thermal state. In that case it also sets the device's own state to thermal
// inactive.
int no_answer_status(logger::LoggerFacade& log, const std::string& name,
                     device_manager::IDevice& device, uint64_t work_id, uint8_t cp_index) {
  int status = ZQ_INFER_TIME_OUT;
  const ENDPOINT_STATE thermal = device.get_device_thermal_state();
  OXA_LOG_REPEATED(log, logger::kInfo, name, ": thermal status: ", static_cast<int>(thermal));
  if (thermal == device_manager::ENDPOINT_STATE_THERMAL_INACTIVE) {
    OXA_LOG_REPEATED(log, logger::kError, name, ": entered thermal inactive");
    (void)device.set_device_state(device_manager::ENDPOINT_STATE_THERMAL_INACTIVE);
    status = kInferThermalInactive;
  }
  dev_info info;
  (void)device.get_device_info(info);
  OXA_LOG_REPEATED(log, logger::kInfo, name, ": device_info->ep_core_clk ", info.ep_core_clk,
                   " device_info->ep_sbp_clk ", info.ep_sbp_clk, " device_info->ep_nnp_clk ",
                   info.ep_nnp_clk, " device_info->ep_ddr_clk ", info.ep_ddr_clk,
                   " inf_device->get_id() ", device.get_id(), " get_work_id() ", work_id,
                   " cp_index ", static_cast<int>(cp_index));
  return status;
}

// Passes a null device to the base class; the device is chosen later in init, not here.
InferenceFlow::InferenceFlow(std::string name, std::shared_ptr<protocol::proxy_req> request,
                             PayloadPtr payload,
                             std::shared_ptr<transporter::FdAttributesList> outputs,
                             std::shared_ptr<client_manager::IConnectedClient> client,
                             uint64_t work_id, IInferenceServices* services)
    : BaseFlow(std::move(name), std::move(request), std::move(payload), std::move(client), nullptr,
               work_id, 0, nullptr),
      logger_(logger::get_logger("InferenceFlow")),
      services_(services),
      outputs_(std::move(outputs)) {
  logger_->debug(get_instance_name(), ": constructor called");
}

// Returns a still-held buffer set when the flow is destroyed without finish having returned it.
// Once the envelope is gone, the call does nothing.
InferenceFlow::~InferenceFlow() { return_ios_buffer(); }

uint32_t InferenceFlow::model_id() const { return get_request()->u.model.model_id; }

// Records the status and the failure state together and returns the status, so each step can end
// with return fail(x).
int InferenceFlow::fail(int status) {
  set_status(status);
  set_state(FLOW_FAILURE);
  return status;
}

// Returns the status a step should give when the flow is no longer working, or when the device
// state fails usable, which also fails the flow; nullopt lets the step go on. The state check
// comes first, so a flow whose init failed returns before inf_device_ is touched.
std::optional<int> InferenceFlow::stop_before_step(bool (*usable)(ENDPOINT_STATE)) {
  if (get_state() != FLOW_WORKING) {
    return get_status();
  }
  if (!usable(inf_device_->get_device_state())) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": device is not in active state ", inf_device_->get_name());
    return fail(ZQ_ENDPOINT_NOT_AVAILABLE);
  }
  return std::nullopt;
}

int InferenceFlow::init() {
  logger_->trace(get_instance_name(), ": init called");
  // Blocks here while a host sleep holds the barrier, before any model or device is chosen.
  if (const auto waited = wait_on_inference_barrier(*logger_, get_instance_name())) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(), " waited for ",
                     waited->count(), " microseconds for barrier to lift");
  }
  model_ = services_->get_model_by_id(model_id());
  if (!model_) {
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": no model object found corresponding to requested model_id : ", model_id());
    return fail(kInferNoModel);
  }
  // The inputs are written straight from the payload: any other length would read past its end
  // or leave part of an input stale.
  if (model_->get_ip_size() != get_payload_size()) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": model expected payload size:", model_->get_ip_size(),
                     " actual payload size received:", get_payload_size());
    return fail(kInferBadPayload);
  }
  // Shared-memory outputs are checked now, so finish can write them without failing late. An
  // absent or empty list means the outputs go back in the answer payload.
  if (outputs_ && !outputs_->empty()) {
    const auto pairs = model_->get_op_offset_size_pair_vec();
    if (!pairs || pairs->size() != outputs_->size()) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": one output piece per model output expected");
      return fail(ZQ_INFER_INVALID_SHM_BUFFERS);
    }
    // Passed handles (103) bring their memory; registered buffers (102) are named by id.
    const bool passed = get_request()->req_type == protocol::kReqInferFd;
    for (std::size_t i = 0; i < outputs_->size(); ++i) {
      const auto& piece = (*outputs_)[i];
      std::shared_ptr<client_manager::ShmBuffer> buffer;
      // Passed memory is taken from the piece itself. Otherwise the handle names a buffer
      // registered with the client, and a negative handle or a missing client leaves buffer empty.
      if (piece && passed) {
        buffer = piece->memory;
      } else if (piece && client() && piece->handle >= 0) {
        buffer = client()->get_shm_buffer(static_cast<uint32_t>(piece->handle));
      }
      // Each piece must be at least as large as its model output and lie inside its buffer. For
      // example, an output of 4096 bytes needs piece->size >= 4096 and holds(offset, size) to be
      // true.
      if (!buffer || piece->size < (*pairs)[i].second || !buffer->holds(piece->offset, piece->size)) {
        OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": output piece ", i,
                         " does not fit output ", i);
        return fail(ZQ_INFER_INVALID_SHM_BUFFERS);
      }
      // Kept in output order, so index i matches model output i in finish.
      output_buffers_.push_back(std::move(buffer));
    }
  }
  // shared_from_this makes the flow itself the load balancer's work item.
  inf_device_ = choose_inferring_device(*services_, client(), model_, shared_from_this(),
                                        *logger_, get_instance_name());
  if (!inf_device_) {
    return fail(ZQ_ENDPOINT_NOT_FOUND);
  }
  logger_->debug(get_instance_name(),
                 ": inference will get submitted to:", inf_device_->get_name());
  (void)set_latency(
      services_->get_model_latency(device_manager::ENDPOINT_STATE_WORKING, model_id()));
  logger_->debug(get_instance_name(), ": inferring device:", inf_device_->get_name());
  return get_status();
}

int InferenceFlow::run() {
  logger_->trace(get_instance_name(), ": run called");
  // Submission needs a fully working device; the later steps also accept thermal level 3.
  if (const auto stop = stop_before_step(&is_submit_state)) {
    return *stop;
  }
  // On success, the device holds the flow and runs its remaining steps.
  if (inf_device_->submit(shared_from_this()) != 0) {
    logger_->debug(get_instance_name(), ": Failed to submmit inference to the device ",
                   inf_device_->get_name());
    return fail(kInferSubmitFailed);
  }
  logger_->debug(get_instance_name(), ": submmitted inference to the device ",
                 inf_device_->get_name());
  // The device side owns the remaining steps from here: a status its begin or a drain sets
  // meanwhile must not make this task finish the flow a second time.
  return 0;
}

int InferenceFlow::begin() {
  OXA_STAGE_MARK(kBeginStarted);
  logger_->trace(get_instance_name(), ": begin called");
  if (const auto stop = stop_before_step(&is_step_state)) {
    return *stop;
  }
  // Both the optional and the binding inside it must be present. The binding fixes the cp index
  // the request is sent to.
  auto binding = inf_device_->get_model_device_bind_by_id(model_->get_model_id());
  if (!binding || !*binding) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": model is not loaded on the selected endpoint");
    return fail(kInferNoModel);
  }
  binding_ = *binding;
  cp_index_ = static_cast<uint8_t>(binding_->get_cp_index());
  const auto manager = inf_device_->get_tensor_manager();
  // A device without a tensor manager counts as having no set available.
  auto lent = manager ? manager->get_ios_buffer(model_) : std::nullopt;
  if (!lent || !*lent || !(*lent)->ios_buffer) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": inference flow failed to get the IOS buffer for the model ",
                     model_->get_model_id());
    return fail(kInferNoIosBuffer);
  }
  const auto ios = (*lent)->ios_buffer;
  {
    // begin_holds_set_ tells an abort that races with this step that the set is being filled, so
    // return_ios_buffer_when_unused leaves the set's return to begin.
    MutexLock lock(mu_);
    envelope_ = *lent;
    begin_holds_set_ = true;
  }
  // The wait for a free set may have lasted a host sleep: a drain may have aborted this flow, or
  // the device be reinitialising its chip, by now. Then nothing of this flow reaches the chip.
  const std::optional<int> stop = stop_before_step(&is_step_state);
  // fill_and_push fails the flow itself on any error.
  const int status = stop ? *stop : fill_and_push(*ios);
  {
    MutexLock lock(mu_);
    begin_holds_set_ = false;
    // sent_ is published only for a request that was pushed, so when_wait_ready and a later abort
    // wait on it only when the chip actually got the request.
    if (status == 0) {
      sent_ = hif_;
    }
  }
  // An abort while the set was being filled left its return to this step.
  if (get_state() == FLOW_ABORTED) {
    return_ios_buffer_when_unused();
  }
  return status;
}

int InferenceFlow::fill_and_push(const tensor_manager::IOSBuffer& ios) {
  // Copies the set's index and tensor addresses and sizes into the flow, where push_infer_hif,
  // read_outputs and finish read them.
  ios_index_ = static_cast<uint32_t>(ios.get_index());
  input_address_ = ios.get_input_tensor()->get_address();
  input_size_ = ios.get_input_tensor()->get_size();
  output_address_ = ios.get_output_tensor()->get_address();
  output_size_ = ios.get_output_tensor()->get_size();
  logger_->debug(get_instance_name(), ": input address:", std::hex, input_address_);
  logger_->debug(get_instance_name(), ": output address:", std::hex, output_address_);
  // A model that needs no scratch area is lent none.
  const auto scratch = ios.get_scratch_tensor();
  logger_->debug(get_instance_name(), ": scratch address:", std::hex,
                 scratch ? scratch->get_address() : 0);

  // The start of the input writes is stored at stat offset 104 as seconds and nanoseconds; the
  // duration goes to offset 52.
  const int64_t start = now_ticks();
  put_time(stats_, 104, start);
  const uint8_t* bytes = payload() ? payload()->data() : nullptr;
  uint64_t position = 0;
  // position walks the payload in order: input k is taken from the payload bytes right after input
  // k-1, whatever its offset in the tensor.
  if (const auto pairs = model_->get_ip_offset_size_pair_vec()) {
    for (const auto& [offset, size] : *pairs) {
      if (size == 0) {
        continue;  // the device refuses a write of no bytes
      }
      // Bounds each write to the lent input tensor, and widening to 64 bits keeps offset plus size
      // from wrapping. For example, offset 0x1000 and size 0x800 need input_size_ >= 0x1800.
      if (uint64_t{offset} + size > input_size_) {
        OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                         ": model input lies outside the input tensor");
        return fail(ZQ_TENSOR_WRITE_FAILURE);
      }
      const int status =
          inf_device_->buf_write(input_address_ + offset, bytes + position, size, nullptr);
      if (status != 0) {
        OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                         ": input write failed, status: ", status);
        return fail(status);
      }
      position += size;
    }
  }
  put_duration(stats_, 52, start);
  // The inputs are on the device: the connection may read its next request into their buffer.
  drop_payload();

  if (const int status = push_infer_hif(); status != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": inference flow failed to write request to inf_device");
    return fail(status);
  }
  logger_->debug(get_instance_name(), ": inference flow request loaded to inf_device");
  return 0;
}

int InferenceFlow::push_infer_hif() {
  auto request =
      std::make_shared<sysapi::hif_req_t>(sysapi::hif_req_vision_infer(cp_index_, ios_index_));
  // The command id is the base plus the counter after incrementing, so the first request in the
  // process gets base + 1.
  request->set_cmd_id(kCmdWordBase + (hif_cmd_counter.fetch_add(1) + 1));
  logger_->debug(get_instance_name(), ": hif_request_packet.data.infer_req.ios_idx:", ios_index_,
                 " input tensor:", std::hex, input_address_,
                 " hif_request_packet.header.cmd_id:", request->cmd_id());
  // The start time in microseconds since the epoch travels in the handle together with the request
  // for the service queue.
  const auto start_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  hif_ = std::make_shared<hif_handle::HifHandle>(sysapi::kHifServiceQueue, std::move(request),
                                                 static_cast<uint64_t>(start_us));
  const int status = inf_device_->push_hif_req(hif_);
  if (status != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": push to hif failed");
  } else {
    logger_->debug(get_instance_name(), ": pushed infer hif");
  }
  // The push end time goes to offset 136 whether or not the push succeeded.
  put_time(stats_, 136, now_ticks());
  return status;
}

int InferenceFlow::wait() {
  logger_->trace(get_instance_name(), ": wait() flow_state: ", get_state(),
                 " status: ", get_status());
  if (const auto stop = stop_before_step(&is_step_state)) {
    return *stop;
  }
  logger_->trace("InferenceFlow: before wait_for_hif_resp");
  // Blocks for up to kWaitTimeoutUs. kHifAborted maps to endpoint-unavailable, and any other
  // non-zero result is handled by no_answer as a missing answer.
  const int waited = inf_device_->wait_for_hif_resp(hif_, kWaitTimeoutUs);
  OXA_STAGE_MARK(kWaitEnded);
  if (waited == hif_handle::kHifAborted) {
    return fail(ZQ_ENDPOINT_NOT_AVAILABLE);
  }
  if (waited != 0) {
    return fail(no_answer());
  }
  const auto rsp = hif_->get_rsp();
  const uint32_t word = rsp ? rsp->u32(kRspStatusWord) : 0;
  if (word != sysapi::kHifStatusOk) {
    // A failure word: the output area holds nothing of this request.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(), ": infer failed: ", std::hex,
                     word);
    return fail(kInferFailed);
  }
  logger_->trace(get_instance_name(), ": Received positive response for INFER");
  // Statistics are filled only for a good answer; offsets 44, 48 and 60 are written below, and
  // finish later reads 28 and 36.
  fill_answer_stats(stats_, get_work_id(), *inf_device_, cp_index_, *rsp);
  put_stat<uint32_t>(stats_, 44, rsp->u32(sysapi::kHifRspReplayTotal));
  put_stat<uint32_t>(stats_, 48, rsp->u32(sysapi::kHifRspReplayCurrent));
  put_stat<float>(stats_, 60, -1.0F);
  // Clears any earlier status, so finish takes its success path.
  set_status(0);
  return 0;
}

// Copies sent_ under the lock and registers outside it, so ready, which may run at once on this
// thread, never runs while mu_ is held.
bool InferenceFlow::when_wait_ready(std::function<void()> ready) {
  std::shared_ptr<hif_handle::HifHandle> request;
  {
    MutexLock lock(mu_);
    request = sent_;
  }
  // A flow that stopped working meanwhile ends its wait at once.
  if (!request || get_state() != FLOW_WORKING) {
    return false;
  }
  request->when_settled(std::move(ready));
  return true;
}

// Gathers diagnostics for a request that got no answer in time: optional TSE debug info and a
// firmware log dump, the thermal check, the model integrity check and a log of the model's context
// addresses. It returns either the time-out status or the thermal-inactive status.
int InferenceFlow::no_answer() {
  OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": wait on hif failed");
  OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(), ": infer timedout");
  const std::string name = model_->get_model_name();
  if (services_->write_tse_debug_info() && !name.empty()) {
    inf_device_->write_tse_debug_info(name);
  }
  if (services_->firmware_logging_en()) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), ": Firmware logging enabled");
    if (!services_->dump_firmware_log(inf_device_, shared_from_this())) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": Firmware logging failed");
    }
  }
  const int status =
      no_answer_status(*logger_, get_instance_name(), *inf_device_, get_work_id(), cp_index_);
  // A thermal-inactive device already got its own state in no_answer_status; every other missing
  // answer marks the device as not responding.
  if (status != kInferThermalInactive) {
    (void)inf_device_->set_device_state(device_manager::ENDPOINT_STATE_NOT_RESPONDING);
  }
  // A failed check leaves its own status; the caller's failure replaces it with the time-out's.
  if (binding_ &&
      !check_model_integrity(binding_->get_model(), binding_->get_bin_tensors(), inf_device_)) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                     ": model bin integrity check failed");
  }
  // Looked up again from the device rather than taken from binding_, so the context that gets
  // logged is whatever binding the device holds now.
  if (const auto binding = inf_device_->get_model_device_bind_by_id(model_->get_model_id());
      binding && *binding) {
    if (!name.empty()) {
      OXA_LOG_REPEATED(*logger_, logger::kInfo, get_instance_name(), " model_name: ", name);
    }
    log_model_context(**binding);
  }
  return status;
}

void InferenceFlow::log_model_context(const model::ModelDeviceBinding& binding) {
  // The sections' device addresses, as the device wrote them into the firmware's context.
  uint64_t address[model::kVpuKernelBin + 1] = {};
  uint64_t stream_size = 0;
  if (const auto tensors = binding.get_bin_tensors()) {
    // Indexed by section kind, up to kVpuKernelBin and up to the number of tensors the binding
    // has; a missing tensor leaves its address at 0.
    for (std::size_t kind = 0; kind < std::size(address) && kind < tensors->size(); ++kind) {
      if (const auto& tensor = (*tensors)[kind]) {
        address[kind] = tensor->get_address();
      }
    }
    // The host-side command-stream size is taken from the first bin tensor.
    if (!tensors->empty() && tensors->front()) {
      stream_size = tensors->front()->get_size();
    }
  }
  const auto context = binding.get_model_context();
  // Read from the device-written context and logged next to the host-side size, so the two can be
  // compared; it is 0 when there is no context.
  const uint32_t actual_stream_size = context ? context->read<uint32_t>(kContextStreamLength) : 0;
  const auto model = binding.get_model();
  OXA_LOG_REPEATED(
      *logger_, logger::kInfo, get_instance_name(),
      fmt::format(" model cp_index: {} kernel_lib_addr: {:#x} weights_addr: 0x{:x} "
                  "params_addr: 0x{:x} vpu_params_addr: 0x{:x} cmd_stream_addr: 0x{:x} "
                  "cmd_stream_size: {} actual_stream_size: {} last_sg_qid: {} "
                  "last_sg_pktid: {} last_sg_cmdid: {}",
                  binding.get_cp_index(), address[model::kNnpKernelBin],
                  address[model::kWeightsBin], address[model::kParamsBin],
                  address[model::kVpuParamsBin], address[model::kCmdStreamBin], stream_size,
                  actual_stream_size, model ? model->get_last_sg_qid() : 0,
                  model ? model->get_last_sg_pktid() : 0, model ? model->get_last_sg_cmdid() : 0));
}

// The read start goes to offset 120 and its duration to 56, and the tensor addresses go to 88 and
// 96. A zero size skips the device read and counts as success.
int InferenceFlow::read_outputs(uint8_t* host, uint64_t size) {
  const int64_t start = now_ticks();
  put_time(stats_, 120, start);
  const int status = size == 0 ? 0 : inf_device_->buf_read(output_address_, host, size, nullptr);
  put_duration(stats_, 56, start);
  put_stat<uint64_t>(stats_, 88, input_address_);
  put_stat<uint64_t>(stats_, 96, output_address_);
  return status;
}

int InferenceFlow::finish() {
  logger_->trace(get_instance_name(), ": finish request=", get_request()->req_id,
                 " status: ", get_status(), " flow_state: ", get_state());
  PayloadPtr answer;
  int status = get_status();
  // The state decides the answer status first: a failure keeps the failing step's status, any
  // other state that is not working answers kFlowAborted, and a working flow on a device outside
  // the step states answers endpoint-unreachable.
  const FlowState state = get_state();
  if (state == FLOW_FAILURE) {
    // the failing step's status is answered
  } else if (state != FLOW_WORKING) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ":  Flow is already aborted.");
    status = kFlowAborted;
  } else if (!is_step_state(inf_device_->get_device_state())) {
    OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": endpoint not active");
    status = ZQ_ENDPOINT_NOT_REACHABLE;
  } else if (status != 0) {
    set_state(FLOW_FAILURE);
    // Deviation: through the repeated-line rule, not once per request.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, get_instance_name(),
                     ": infer error, status:", status);
  } else {
    // Latency is the cycle count over the sbp clock, both as wait stored them; for example,
    // 2'000'000 cycles at a clock of 500 gives 4000.
    const auto cycles = get_stat<uint32_t>(stats_, 36);
    const auto clock = get_stat<uint32_t>(stats_, 28);
    if (clock != 0) {  // a zero clock gives no latency worth recording
      const double latency = static_cast<double>(cycles) / static_cast<double>(clock);
      logger_->debug(get_instance_name(), ": infer_stats.hw_total_cycles: ", cycles,
                     " ep_sbp_clk: ", clock, " updating model latency with: ", latency);
      services_->update_model_latency(model_id(), device_manager::ENDPOINT_STATE_WORKING, latency);
    }
    // total is the end of the furthest output and sum is the byte count of all outputs. For
    // example, pairs (0,100),(100,50) give total 150, sum 150 and packed true, while
    // (0,100),(200,50) give total 250, sum 150 and packed false.
    const auto pairs = model_->get_op_offset_size_pair_vec();
    uint64_t total = 0;
    uint64_t sum = 0;
    bool packed = true;  // each output starts where the one before it ended, the first at 0
    if (pairs && !pairs->empty()) {
      total = uint64_t{pairs->back().first} + pairs->back().second;
      for (const auto& pair : *pairs) {
        packed = packed && pair.first == sum;
        sum += pair.second;
        total = std::max<uint64_t>(total, uint64_t{pair.first} + pair.second);
      }
    }
    logger_->debug(get_instance_name(), ": output address::", std::hex, output_address_,
                   " op tensor size: ", std::dec, total);
    // Packed outputs answered in the payload are read straight into it: the answer is the
    // output area as it lies, and a megabyte output is not copied twice more on its way.
    const bool straight = packed && total == sum && output_buffers_.empty();
    std::vector<uint8_t> host(straight ? 0 : total);
    if (straight) {
      // A pooled buffer of sum plus the statistics bytes: the outputs are read into its front and
      // the statistics are copied after them.
      answer = answer_buffers().take(sum + kInferStatsBytes);
    }
    uint8_t* area = straight ? answer->data() : host.data();
    // An output area larger than the lent output tensor is refused before any read.
    status = total > output_size_ ? ZQ_TENSOR_READ_FAILURE : read_outputs(area, total);
    if (status != 0) {
      OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(),
                       ": output read failed, status: ", status);
      set_state(FLOW_FAILURE);
    } else if (straight) {
      std::memcpy(answer->data() + sum, stats_.data(), kInferStatsBytes);
    } else if (output_buffers_.empty()) {
      answer = std::make_shared<transporter::PayloadBytes>(sum + kInferStatsBytes);
      uint64_t at = 0;
      if (pairs) {
        for (const auto& [offset, size] : *pairs) {
          std::memcpy(answer->data() + at, host.data() + offset, size);
          at += size;
        }
      }
      std::memcpy(answer->data() + at, stats_.data(), kInferStatsBytes);
    } else {
      // With shared-memory pieces the answer carries only the statistics. Each output is copied
      // from host into its piece's buffer at the piece's offset, and the loop stops at the first
      // failed write.
      answer = std::make_shared<transporter::PayloadBytes>(stats_.begin(), stats_.end());
      for (std::size_t i = 0; i < output_buffers_.size() && status == 0; ++i) {
        const auto& piece = *(*outputs_)[i];
        const auto& [offset, size] = (*pairs)[i];
        // init checked that the piece lies in its buffer and holds the output; the client may
        // still have made its memory unwritable since.
        status = output_buffers_[i]->write(piece.offset, host.data() + offset, size);
        if (status != 0) {
          OXA_LOG_REPEATED(*logger_, logger::kError, get_instance_name(), ": output ", i,
                           " cannot be written, status: ", status);
          set_state(FLOW_FAILURE);
        }
      }
    }
    if (status == 0) {
      set_state(FLOW_SUCCESS);
    }
  }
  // Every path reaches this cleanup. The set is returned, the load removed and the output memory
  // released before the reply, and the answer payload is sent only on status 0.
  set_status(status);
  return_ios_buffer();
  (void)remove_from_active_load();
  release_output_memory();
  if (client()) {
    (void)send_response(status, status == 0 ? answer : nullptr);
  }
  return status;
}

// Drops the flow's references to the output buffers and to each piece's passed memory, so none of
// the client's memory is held after the reply.
void InferenceFlow::release_output_memory() {
  output_buffers_.clear();
  if (outputs_) {
    for (const auto& piece : *outputs_) {
      if (piece) {
        piece->memory.reset();  // passed memory: its descriptor closed here
      }
    }
  }
}

// Moves the envelope out under the lock so that two callers cannot both return it; the return
// itself happens outside mu_.
void InferenceFlow::return_ios_buffer() {
  std::shared_ptr<tensor_manager::IOSBufferEnvelope> envelope;
  {
    MutexLock lock(mu_);
    envelope = std::move(envelope_);
    envelope_.reset();
  }
  if (envelope && inf_device_) {
    if (const auto manager = inf_device_->get_tensor_manager()) {
      manager->return_ios_buffer(model_, envelope);
    }
  }
}

// The abort path's return: it leaves the set to begin while begin is still filling it. Otherwise
// it returns the set once the sent request settles, or at once when nothing was sent.
void InferenceFlow::return_ios_buffer_when_unused() {
  std::shared_ptr<tensor_manager::IOSBufferEnvelope> envelope;
  std::shared_ptr<hif_handle::HifHandle> request;
  {
    MutexLock lock(mu_);
    if (begin_holds_set_) {
      return;
    }
    envelope = std::move(envelope_);
    envelope_.reset();
    request = sent_;
  }
  const auto manager = envelope && inf_device_ ? inf_device_->get_tensor_manager() : nullptr;
  if (!manager) {
    return;
  }
  // The chip may still write the request's outputs into the set: another inference must not
  // have it before then. A model unloaded meanwhile frees the set's memory at that point too.
  auto give_back = [manager = std::weak_ptr(manager), model = model_, envelope] {
    if (const auto holder = manager.lock()) {
      holder->return_ios_buffer(model, envelope);
    }
  };
  if (request) {
    request->when_settled(std::move(give_back));
  } else {
    give_back();
  }
}

// Removes the load, then marks the flow aborted before trying to return the set. A begin still
// filling the set then sees FLOW_ABORTED afterwards and returns the set itself.
int InferenceFlow::abort() {
  (void)remove_from_active_load();
  const bool stored = mark_aborted();
  return_ios_buffer_when_unused();
  if (stored) {
    logger_->debug(get_instance_name(), ": abort called explicitly");
  }
  return get_status();
}

// Gives 0 until init has found a model.
int32_t InferenceFlow::get_cycles() { return model_ ? model_->get_cycles() : 0; }

std::optional<double> InferenceFlow::get_latency() {
  MutexLock lock(mu_);
  return latency_;
}

int InferenceFlow::set_latency(std::optional<double> latency) {
  MutexLock lock(mu_);
  latency_ = latency;
  return 0;
}

// Takes the flow's expected latency off the device's active load and then clears it. Because of
// the clear, finish and abort can both call this without subtracting twice.
int InferenceFlow::remove_from_active_load() {
  MutexLock lock(mu_);
  if (inf_device_ && latency_) {
    logger_->debug(get_instance_name(), ": removing item from active load, load=", *latency_);
    (void)inf_device_->remove_from_active_load(*latency_);
  }
  latency_.reset();
  return 0;
}

}  // namespace vlt::zeu::proxy::flows
