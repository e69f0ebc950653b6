// Device bring-up: init in its order of steps, the firmware version check, the DDR set-up, the
// memory and tensor managers, and the sensor code of the throttle temperature.
#include <oxa/zq_status.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "common/utils/bounded_copy.h"
#include "conf_mgmnt/proxy_config.h"
#include "oxadevice/fw_live_logger.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/memory_manager/memory_manager.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/stats.h"
#include "sysapi/ddr.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

// A packed firmware version as the register and the configuration hold it (little-endian).
struct FirmwareVersion {
  // Field order makes byte 0 of the raw word the patch, byte 1 the minor and bytes 2 and 3 the
  // major number: on a little-endian host the word 0x00010203 reads as major 1, minor 2, patch 3.
  uint8_t patch;
  uint8_t minor;
  uint16_t major;
};
// The struct must fill exactly one 32-bit word, so that the four bytes copied from the register or
// from a config entry land in its three fields with nothing left over.
static_assert(sizeof(FirmwareVersion) == sizeof(uint32_t));

bool same_version(const FirmwareVersion& a, const FirmwareVersion& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

// One curve point per sensor code, so codes run from 0 to 1023 and temperature_to_sensor_code
// clamps into that range.
constexpr uint32_t kSensorCodes = 1024;
constexpr const char* kDdrBoardPreset = "dravik";

// The sensor's transfer curve, T(n) for every code, rounded to a thousandth in single precision.
const std::array<float, kSensorCodes>& sensor_curve() {
  // Built on the first call and kept in a function-local static, which C++ initialises once even
  // with concurrent callers.
  static const std::array<float, kSensorCodes> curve = [] {
    std::array<float, kSensorCodes> points{};
    for (uint32_t n = 0; n < kSensorCodes; ++n) {
      const double x = n;
      const double p = 1.6034e-11 * x * x * x * x + 1.5608e-8 * x * x * x - 1.5089e-4 * x * x +
                       0.33408 * x - 62.861;
      // Scaling by 1000, rounding and dividing back keeps three decimals: 12.34567 is stored as
      // about 12.346, within float's own precision.
      points[n] = std::round(static_cast<float>(p) * 1000.0f) / 1000.0f;
    }
    return points;
  }();
  return curve;
}

}  // namespace

// Returns the code whose curve temperature lies nearest to celsius. The end checks treat the first
// point as the lowest and the last as the highest temperature, so anything outside that span
// clamps to code 0 or 1023.
uint32_t temperature_to_sensor_code(float celsius) {
  const auto& curve = sensor_curve();
  // NaN is caught explicitly here, because it passes neither ordered comparison.
  if (std::isnan(celsius) || celsius <= curve.front()) {
    return 0;
  }
  if (celsius >= curve.back()) {
    return kSensorCodes - 1;
  }
  // Scans for the first adjacent pair that brackets celsius: r and u are the signed gaps to the
  // two points, and their product is not positive when the target lies between them or on one. The
  // nearer point wins, and a tie goes to n+1. With points of 10.0 and 10.4 and a target of 10.1, r
  // is -0.1 and u is 0.3, so code n is returned.
  for (uint32_t n = 0; n + 1 < kSensorCodes; ++n) {
    const float r = curve[n] - celsius;
    const float u = curve[n + 1] - celsius;
    if (!(r * u > 0.0f)) {
      return std::fabs(r) < std::fabs(u) ? n : n + 1;
    }
  }
  return kSensorCodes - 1;  // not reached: the ends are handled above
}

// Runs the bring-up steps in order and returns at the first step whose failure is fatal, so later
// steps never run after an earlier one failed. The queue flushes and the throttle temperature
// check are only logged.
int Device::init() {
  const conf_mgmnt::proxy::Proxy& config = conf_mgmnt::proxy::get_proxy_config();

  // 1. The throttle settings.
  mcp_throttle_disable_ = config.mcp_throttling.dm_mcp_throttle_disable;
  mcp_throttle_delay_ = config.mcp_throttling.dm_mcp_throttle_delay;
  mcp_throttle_temperature_ = config.mcp_throttling.dm_mcp_throttle_temperature;
  // An out-of-range temperature is only logged; init keeps the configured value and goes on.
  if (mcp_throttle_temperature_ < kThrottleLowestTemperature ||
      mcp_throttle_temperature_ > kThrottleHighestTemperature) {
    logger_->error(name_,
                   "mcp throttle temperature is not configured correctly, please check for valid "
                   "temperature rannge");
  }

  // 2. The I/O object.
  int status = io_->init();
  // Every later step reaches the chip through io_, so a failed I/O init ends bring-up at once.
  if (status != 0) {
    logger_->error(name_, ": oxa_io initialization failed");
    return status;
  }

  // 3. The boot firmware's verdict.
  uint32_t boot_status = 0;
  status = io_->reg_read(kBootStatusRegister, boot_status, nullptr);
  if (status != 0) {
    logger_->error(name_, ": fetching device tboot status failed ", status);
  } else if ((boot_status & 1) != 0) {
    logger_->debug(name_, "received correct tboot status");
  } else {
    logger_->error(name_, "received incorrect tboot status: 0x", std::hex, boot_status);
    // Turning the bad verdict into an error status lets the single check below handle both a
    // failed read and a failed boot.
    status = ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  if (status != 0) {
    logger_->error(name_, "Device tboot unsuccessful: ", id_,
                   ". Device is not ready to run inferences");
    return status;
  }
  logger_->debug(name_, "validated tboot status");

  // 4. The device information (not kept).
  (void)io_->get_device_info();

  // 5. The firmware version.
  status = check_firmware_version();
  if (status != 0) {
    logger_->error(name_, "Unsupported firmware version on device: ", id_,
                   " please update firmware.");
    return status;
  }
  logger_->debug(name_, "validated firmware version");

  // 6. Stale answers of the inference queue.
  if (flush_hif_queue(io_, sysapi::kHifBringupQueue) != 0) {
    logger_->error(name_, "MCP Inference queue flush failed");
  }

  // 7-10. DDR and the processors' firmware.
  status = configure_ddr(io_);
  if (status != 0) {
    logger_->error(name_, "failed to train DDR, check logs above err=", status);
    // The training status is logged but replaced, so callers of init see ZQ_ENDPOINT_NOT_AVAILABLE
    // for any DDR failure, including the -1 from a failed read-back.
    return ZQ_ENDPOINT_NOT_AVAILABLE;
  }
  status = boot_mcp(io_);
  if (status != 0) {
    return status;
  }
  status = boot_nnp(io_);
  if (status != 0) {
    logger_->error(name_, ": failed to boot nnp");
    return status;
  }
  if (config.err_inj_en) {
    status = boot_rwcp(io_);
    if (status != 0) {
      logger_->error(name_, ": failed to boot rwcp");
      return status;
    }
  }

  // 11. Stale answers of the service queue.
  if (flush_hif_queue(io_, sysapi::kHifServiceQueue) != 0) {
    logger_->error(name_, "MCP Inference queue flush failed");
  }

  // 12-13. The host interface, then the device works.
  if (io_->set_pcie_interface() != 0) {
    // The device is marked BAD before returning, so it is not left looking usable after the host
    // interface failed.
    logger_->error(name_, ": device initialization failed, marking as inactive");
    (void)set_device_state(ENDPOINT_STATE_BAD);
    return ZQ_ENDPOINT_NOT_AVAILABLE;
  }
  (void)set_device_state(ENDPOINT_STATE_WORKING);
  // From the state change above, the device reports WORKING even if the throttle step below makes
  // init return an error.
  logger_->info(name_, ": device initialization done, device ready to run inferences");

  // 14. Thermal throttling in the firmware.
  status = set_mcp_throttle(io_);
  if (status != 0) {
    logger_->error(name_, "throttling values could not be overwritten");
    return status;
  }
  logger_->debug(name_, "throttling values are overwritten");

  // 15. The firmware's live log.
  if (config.fw_live_logging.live_logging) {
    // The logger is created and started first. Only publishing the pointer happens under
    // lifecycle_mutex_, so other holders of that lock see either no logger or a running one.
    auto live_logger = std::make_shared<oxadevice::oxa2device::FwLiveLogger>(io_, name_);
    live_logger->create_logging_tasks();
    live_logger->start_logging_tasks();
    MutexLock lock(lifecycle_mutex_);
    live_logger_ = std::move(live_logger);
  }

  // 16. Tasks, memory and tensor managers.
  initialize_task_threads();
  initialize_tensor_manager();

  // 17. The mark that tells a later reinitialisation the chip kept its state.
  (void)io_->reg_write(kScratchRegister, kScratchInitialised, nullptr);
  // The write and read results are ignored; the value read back is only logged.
  uint32_t scratch = 0;
  (void)io_->reg_read(kScratchRegister, scratch, nullptr);
  logger_->debug(name_, "scratch=", std::hex, scratch);
  return 0;
}

// Accepts the chip's packed version only if it equals an entry of dm_supported_firmware_versions.
// An empty list, a failed read or no match all return ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE.
int Device::check_firmware_version() {
  uint32_t raw = 0;
  if (io_->reg_read(kFirmwareVersionRegister, raw, nullptr) != 0) {
    logger_->error(name_, ": fetching device flash version failed ");
    return ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  FirmwareVersion found{};
  int status = utils::vlt_memcpy(&found, sizeof(found), &raw, sizeof(raw), sizeof(raw));
  if (status != 0) {
    logger_->error(name_, "vlt_memcpy failed: ", status);
    return status;
  }
  logger_->debug(name_, " FW version from register:: raw:", raw, "major:", found.major,
                 "minor:", +found.minor, "patch:", +found.patch);
  // Each int32_t entry is reinterpreted byte for byte, like the register word, so a config entry
  // must hold the same packed value the register returns.
  for (const int32_t entry :
       conf_mgmnt::proxy::get_proxy_config().device_manager.dm_supported_firmware_versions) {
    FirmwareVersion supported{};
    status = utils::vlt_memcpy(&supported, sizeof(supported), &entry, sizeof(entry), sizeof(entry));
    if (status != 0) {
      logger_->error(
          name_, "vlt_memcpy failed copying fw_ver into supported_base_version, status:", status);
      return status;
    }
    logger_->debug(name_, " FW version from config:: raw:", entry, "major:", supported.major,
                   "minor:", +supported.minor, "patch:", +supported.patch);
    if (same_version(found, supported)) {
      return 0;
    }
  }
  return ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE;
}

// Trains DDR through sysapi with the configured parameters, then checks it by writing
// kDdrCheckWord to kDdrCheckAddress and reading it back; a mismatch returns -1. With training
// disabled it returns 0 without touching the chip.
int Device::configure_ddr(const std::shared_ptr<IOxaIO>& io) {
  const conf_mgmnt::proxy::DramMemConfigParams& dram = conf_mgmnt::proxy::get_proxy_config().dram;
  if (!dram.training_enable) {
    logger_->info(name_, "skipping dram training, not enabled via config");
    return 0;
  }
  logger_->info(name_, "configuring ddr with config: ", dram.cfg_bin);
  logger_->info(name_, "rank: ", dram.rank);
  logger_->info(name_, "lpddr4x: ", dram.lpddr4x);
  logger_->info(name_, "lpddrpad4x: ", dram.lpddrpad4x);
  logger_->info(name_, "memory_part: ", dram.memory_part);
  const int status = sysapi::ddr_config_bin_unified(
      io, dram.cfg_bin.c_str(), kDdrBoardPreset, 0, 255, 255, 29, 0, /*bisten=*/0, 0, 600,
      dram.rank, /*training=*/1, /*pll_no=*/3, /*autolp=*/0, dram.lpddr4x, dram.lpddrpad4x,
      dram.memory_part, /*dump_regs=*/0);
  if (status != 0) {
    logger_->error(name_, "ddr_config_bin_unified failed");
    return status;
  }
  // The check goes through io_ while training used the io argument; init passes io_, so both reach
  // the same chip.
  const uint32_t written = kDdrCheckWord;
  uint32_t read = 0;
  (void)io_->buf_write(kDdrCheckAddress, &written, sizeof(written), nullptr);
  (void)io_->buf_read(kDdrCheckAddress, &read, sizeof(read), nullptr);
  if (read != written) {
    logger_->error(name_, "failed to train DDR, data written != data read act=", std::hex, read,
                   " exp=", written);
    return -1;
  }
  return 0;
}

// Builds a memory manager and a tensor manager named after the device id, for example
// MemoryManager_2 and TensorManager_2 for id 2. Only the memory manager reads the configuration;
// the tensor manager's settings are fixed here.
void Device::initialize_tensor_manager() {
  logger_->trace(name_, ": initialize_tensor_manager");
  const std::string id = std::to_string(id_);
  auto memory = std::make_shared<memory_manager::MemoryManager>("MemoryManager_" + id);
  (void)memory->init(conf_mgmnt::proxy::get_proxy_config().memory_manager);
  conf_mgmnt::proxy::TensorManager settings;
  settings.allocation_strategy = conf_mgmnt::proxy::TensorAllocationStrategy::PER_MODEL_BUFFER;
  settings.preallocated_slots = 3;
  settings.alignment_bytes = 4;
  settings.padding_size = 0;
  settings.thread_sleep_time = 20;
  settings.max_trail_count = 3066000;
  auto tensors = tensor_manager::make_tensor_manager("TensorManager_" + id, settings, memory,
                                                     std::make_shared<tensor_manager::Stats>());
  // Both managers are published under one hold of the lock, so a reader holding lifecycle_mutex_
  // sees them as a matching pair.
  MutexLock lock(lifecycle_mutex_);
  memory_manager_ = std::move(memory);
  tensor_manager_ = std::move(tensors);
}

}  // namespace vlt::zeu::proxy::device_manager
