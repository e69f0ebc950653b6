// The device's readings (temperature, thermal state, DRAM use) and the operations with which a
// recovery brings a chip back: MCP stop, model reload, LLM configuration resend, and the transfer
// engine's debug dump after an inference got no answer.
#include <fmt/format.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "common/concurrent/wait_scale.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/dram_memory_stats.h"
#include "proxy/memory_manager/i_memory_manager.h"
#include "proxy/model/model_device_binding.h"
#include "sysapi/car.h"
#include "sysapi/ipcu.h"
#include "sysapi/tse.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

constexpr uint64_t kDramPage = 4096;
// Buffer sets a vision model holds on a device.
constexpr uint64_t kBufferSetsPerModel = 3;

// The configuration answer and what its failures give.
constexpr std::size_t kConfigVerdict = 16;
constexpr int kConfigNotSent = 304;
constexpr int kConfigRefused = 303;

// The transfer engine's readiness is polled this often, this far apart (times the wait scale),
// before a debug dump gives up: the chip may be dead when it is asked for.
constexpr int kTseReadyPolls = 1000;
constexpr auto kTseReadyPoll = std::chrono::milliseconds(1);

uint64_t whole_pages(uint64_t bytes) { return (bytes + kDramPage - 1) / kDramPage * kDramPage; }

// Asks the chip I/O to log the raw thermal register when the configuration wants it. The context
// is immutable, so one serves every read (the thermal state is read for every inference).
IOxaIO::ContextPtr stats_context() {
  if (!conf_mgmnt::proxy::get_proxy_config().enable_stats_logging) {
    return nullptr;
  }
  static const IOxaIO::ContextPtr flagged =
      std::make_shared<api_context::Context>(api_context::Context::kLogRawRegister);
  return flagged;
}

std::string interface_name(IOxaIO& io) {
  const auto info = io.get_device_info();
  const int kind = info ? info->interface_type : kOxaInterfaceNone;
  return kind == kOxaInterfacePcie ? "PCIE" : kind == kOxaInterfaceUsb ? "USB" : "";
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  (void)localtime_r(&now, &local);
  char text[32] = {};
  (void)std::strftime(text, sizeof text, "%Y-%m-%d_%H:%M:%S", &local);
  return text;
}

}  // namespace

// ---- Readings ----

int Device::get_device_temp(uint32_t) {
  if (!is_accessible()) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_,
                     "device is not in good state, do not allow access for checking temperature");
    return -1;
  }
  logger_->trace(name_, ": get_device_temp");
  return static_cast<int>(io_->get_temperature(0, stats_context()));
}

ENDPOINT_STATE Device::get_device_thermal_state() {
  if (!is_accessible()) {
    OXA_LOG_REPEATED(
        *logger_, logger::kWarning, name_,
        "device is not in good state, not allowing thermal state check, return unknown");
    return ENDPOINT_STATE_THERMAL_UNKNOWN;
  }
  logger_->trace(name_, ": get_device_thermal_state");
  return static_cast<ENDPOINT_STATE>(io_->get_thermal_state(stats_context()));
}

std::shared_ptr<DramMemoryStats> Device::get_dram_memory_stats() {
  memory_manager::StatsValues memory;
  if (const auto manager = get_memory_manager()) {
    memory = manager->get_stats()->snapshot();
  }
  uint64_t model_bins = 0;
  uint64_t ios_buffers = 0;
  const std::shared_ptr<ModelBindingList> bindings = get_models();
  for (const auto& binding : *bindings) {
    const std::shared_ptr<model::IModel> model = binding ? binding->get_model() : nullptr;
    if (!model) {
      continue;
    }
    if (const auto bins = model->get_model_bins()) {
      for (const auto& bin : *bins) {
        const auto meta = bin ? bin->get_bin_meta() : nullptr;
        model_bins += meta ? whole_pages(meta->size) : 0;
      }
    }
    ios_buffers += kBufferSetsPerModel *
                       (whole_pages(model->get_ip_size()) + whole_pages(model->get_op_size())) +
                   whole_pages(model->get_scratch_size());
  }
  return std::make_shared<DramMemoryStats>(memory.total_mem, memory.allocated_mem, memory.free_mem,
                                           memory.reserved_occupancy_size, model_bins, ios_buffers);
}

// ---- Recovery ----

int Device::stop_mcp() {
  const int power = sysapi::car_proc_power(io_, sysapi::kCarProcMcp0, 0);
  const int stall = sysapi::ipcu_runstall_enable(io_, sysapi::kCarProcMcp0);
  return power != 0 || stall != 0 ? 1 : 0;
}

int Device::reload_models(std::shared_ptr<IOxaIO> io) {
  logger_->debug(name_, "Reloading models");
  const std::shared_ptr<ModelBindingList> bindings = get_models();
  if (bindings->empty()) {
    logger_->info(name_, "No models to reload");
    return 0;
  }
  // Every binding is tried; the first failure is what the caller hears, so that a model the
  // firmware no longer holds is not reported as reloaded.
  int first_failure = 0;
  for (const auto& binding : *bindings) {
    const std::shared_ptr<model::IModel> model = binding ? binding->get_model() : nullptr;
    if (!model) {
      continue;
    }
    const std::shared_ptr<model::TensorList> tensors = binding->get_bin_tensors();
    const std::shared_ptr<model::ModelBins> bins = model->get_model_bins();
    const std::size_t count = bins ? bins->size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& bin = (*bins)[i];
      if (!bin) {
        logger_->error(name_, ": model bin is empty");
        return ZQ_TENSOR_WRITE_FAILURE;
      }
      if (!tensors || i >= tensors->size() || !(*tensors)[i]) {
        logger_->error(name_, ": tensor is empty");
        return ZQ_TENSOR_WRITE_FAILURE;
      }
      logger_->debug(name_, ": writing bin: ", i);
      if (const int status = write_model_bin_to_tensor((*tensors)[i], bin, io); status != 0) {
        logger_->error(name_, ": write failed at bin:", i);
        return status;
      }
    }
    const int status = prepare_and_write_model_context(
        binding->get_model_context(), static_cast<uint32_t>(binding->get_cp_index()), model,
        tensors, io);
    if (status != 0) {
      logger_->error(name_, "Reload model failed.");
      first_failure = first_failure != 0 ? first_failure : status;
      continue;
    }
    if (model->get_model_type() != model::kModelTypeLlmV2) {
      continue;
    }
    zq_llm_cfg_upd_req_t config{};
    const int fetched = model->get_llm_cfg_params(config);
    if (fetched == model::kLlmParamsNotSet) {
      continue;  // no configuration was ever sent: nothing to send again
    }
    if (fetched != 0) {
      logger_->warning(name_, "get config params failed.");
      first_failure = first_failure != 0 ? first_failure : fetched;
      continue;
    }
    if (const int sent = send_config_request(config, io); sent != 0) {
      logger_->error(name_, "Re config failed.");
      first_failure = first_failure != 0 ? first_failure : sent;
    }
  }
  return first_failure;
}

int Device::send_config_request(const zq_llm_cfg_upd_req_t& config, std::shared_ptr<IOxaIO> io) {
  sysapi::hif_req_t request = sysapi::hif_req_llm_config(config);
  request.set_cmd_id(sysapi::kHifCmdIdDirect);
  sysapi::hif_rsp_t response;
  int sent = 0;
  const int status = exchange_request(io, request, &response, &sent);
  if (sent != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, "infer timedout");
    return kConfigNotSent;
  }
  // Without an answer there is nothing to read.
  if (!io && status != 0) {
    return status;
  }
  OXA_LOG_REPEATED(*logger_, logger::kInfo, name_,
                   fmt::format("[HIF_RSP] id={:x}", response.cmd_id()));
  const uint32_t verdict = response.u32(kConfigVerdict);
  if (verdict == sysapi::kHifStatusOk) {
    OXA_LOG_REPEATED(*logger_, logger::kInfo, name_, "Received positive response");
    return status;
  }
  OXA_LOG_REPEATED(
      *logger_, logger::kError, name_,
      "[HIF_RSP] Received negative response for inference: " + fmt::format("{:#x}", verdict));
  return kConfigRefused;
}

void Device::write_tse_debug_info(const std::string& text) {
  const std::string file_name = "debug_info_" + std::to_string(id_) + "_" + interface_name(*io_) +
                                "_" + text + "_" + local_time_text() + ".csv";
  const sysapi::ChipHandle chip = io_;
  bool ready = false;
  for (int poll = 0; poll < kTseReadyPolls && !ready; ++poll) {
    ready = sysapi::zq_tse_ready(chip, 0) == 0;
    if (!ready) {
      std::this_thread::sleep_for(concurrent::scaled_wait(kTseReadyPoll));
    }
  }
  if (!ready) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": transfer engine not ready, no tse debug info written");
    return;
  }
  std::FILE* file = std::fopen(file_name.c_str(), "w+");
  if (file == nullptr) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": cannot open", file_name);
    return;
  }
  (void)sysapi::tse_dump_debug_info(chip, file);
  (void)std::fclose(file);
  OXA_LOG_REPEATED(*logger_, logger::kInfo, name_, "tse debug info written to ", file_name);
}

}  // namespace vlt::zeu::proxy::device_manager
