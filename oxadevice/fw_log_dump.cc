/*
 * Copies the three firmware log areas of one device, in kAreas order, into one binary file. The
 * file name joins the device key, the flow's work id and a UTC time taken from the injected clock.
 * dump builds the name, opens the file for append and reads each area with a single buf_read. An
 * area whose read fails is written as zeros, so the areas after it keep their offsets.
 */
#include "oxadevice/fw_log_dump.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <utility>
#include <vector>

#include "oxadevice/fw_log_layout.h"

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

struct Area {
  const char* name;
  uint64_t address;
  uint64_t size;
};

// This order fixes the file layout: the contexts at offset 0, the L2 area at 0x380 (896) and the
// DDR buffer at 0xE380. The names serve only as debug labels.
constexpr std::array<Area, 3> kAreas = {{
    {"size of l2_ctx_area ", fwlog::kContextArea, fwlog::kContextAreaSize},
    {"size of l2_log_data ", fwlog::kL2LogArea, fwlog::kL2LogAreaSize},
    {"ddr_log_data_buf", fwlog::kDdrLogArea, fwlog::kDdrLogAreaSize},
}};

}  // namespace

FwLogDump::FwLogDump(std::shared_ptr<proxy::device_manager::IDevice> device,
                     std::shared_ptr<proxy::lb::IWorkItem> flow, Clock now)
    : device_(std::move(device)),
      flow_(std::move(flow)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      logger_(logger::get_logger("FwLogDump")) {
  logger_->info("Firmware logger instance created");
}

std::string FwLogDump::dump_file_name(uint64_t device_id, uint64_t work_id) const {
  const time_t t = std::chrono::system_clock::to_time_t(now_());
  struct tm utc {};
  gmtime_r(&t, &utc);
  // Fields are not zero-padded: 2024-03-05 07:08:09 UTC gives "2024-3-5_7-8-9". tm_year counts
  // from 1900 and tm_mon from 0, hence the additions.
  return fmt::format("fw_log_dev_id_{}_flow_id_{}_{}-{}-{}_{}-{}-{}", device_id, work_id,
                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                     utc.tm_sec);
}

bool FwLogDump::dump() {
  const std::string path = dump_file_name(device_->get_key(), flow_->get_work_id()) + ".bin";
  // Append mode: two dumps in the same second for the same device and flow land in one file, one
  // after the other.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) {
    return false;
  }
  for (const Area& area : kAreas) {
    logger_->debug(area.name, area.size);
    // The whole area is buffered at once, up to the DDR buffer's 0x3800000 bytes.
    std::vector<uint8_t> bytes(area.size);
    if (const int status = device_->buf_read(area.address, bytes.data(), bytes.size(), nullptr);
        status != 0) {
      // Whatever the failed read left in the buffer is not device memory.
      std::fill(bytes.begin(), bytes.end(), 0);
      logger_->error(
          fmt::format("log area read failed at {:#x}, {} bytes, status {}: written as "
                      "zeros",
                      area.address, area.size, status));
    }
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  out.close();
  return true;
}

}  // namespace vlt::zeu::oxadevice::oxa2device
