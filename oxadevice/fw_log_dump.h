// FwLogDump: leaves a raw copy of a chip's firmware log memory on disk for later decoding, when an
// inference's answer did not come. The file holds the log contexts of all processors, the L2 log
// area and the DDR log buffer back to back, exactly as they lie in device memory.
//
// Made by a flow on its own thread and dumped once; several dumps may run at once (their names
// differ by work id). The device serialises the reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/logging/logger_facade.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::oxadevice::oxa2device {

class FwLogDump {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `now` gives the time that names the file (the system clock unless a test injects one).
  FwLogDump(std::shared_ptr<proxy::device_manager::IDevice> device,
            std::shared_ptr<proxy::lb::IWorkItem> flow, Clock now = nullptr);

  // Appends the three areas to the dump file in the working directory; true when the file could
  // be opened. An area whose read fails is written as zeros, so the layout stays, with an error
  // line.
  bool dump();
  // "fw_log_dev_id_<device>_flow_id_<work id>_<y>-<m>-<d>_<h>-<min>-<s>" in UTC, without ".bin".
  [[nodiscard]] std::string dump_file_name(uint64_t device_id, uint64_t work_id) const;

 private:
  const std::shared_ptr<proxy::device_manager::IDevice> device_;
  const std::shared_ptr<proxy::lb::IWorkItem> flow_;
  const Clock now_;
  logger::LoggerPtr logger_;
};

}  // namespace vlt::zeu::oxadevice::oxa2device
