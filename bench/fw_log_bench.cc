// Cost of the firmware live log to device-memory traffic: 64 MB read from the chip (as
// chip_io_bench reads it: Oxa2PcieIO, DeviceIoControl, the OxaLink driver in the driver host, the
// simulated chip) with no logging task, and while 13 logging tasks follow idle rings (one per
// configurable processor, each polling its context every 100 µs), in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "oxadevice/fw_live_logger.h"
#include "oxadevice/fw_log_layout.h"
#include "oxadevice/oxa2_pcie_io.h"
#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/registry.h"

namespace {

namespace fs = std::filesystem;
namespace fwlog = vlt::zeu::oxadevice::oxa2device::fwlog;
using vlt::zeu::oxadevice::oxa2device::FwLiveLogger;
using vlt::zeu::oxadevice::oxa2device::Oxa2PcieIO;

constexpr size_t kSize = 64u << 20;
constexpr uint64_t kDeviceAddress = 0x84000000;  // DDR beyond the log buffer
constexpr uint32_t kL2Limit = 64;

struct Stack {
  Stack() {
    vlt::zeu::platform::kmdf::set_debug_print_sink([](std::string_view) {});
    vlt::zeu::platform::devices::restart_driver_stack(1);
    io = std::make_shared<Oxa2PcieIO>(0, "Oxa2PcieIO_0", "", L"", false, true, 1, 0x200000);
    ok = io->init() == 0;
    // Idle rings: every context names a ring of 64 slots in the L2 log area holding one message.
    auto chip = vlt::zeu::platform::oxa2sim::Registry::instance().chip(0);
    for (int p = 0; p < fwlog::kProcessors && chip; ++p) {
      uint8_t context[fwlog::kContextSize] = {};
      const uint64_t ring = fwlog::kL2LogArea + 0x1000ull * static_cast<uint64_t>(p);
      const uint64_t next = ring + fwlog::kMessageSize;
      const uint32_t count = 1;
      std::memcpy(context, &next, 8);
      std::memcpy(context + 0x10, &count, 4);
      std::memcpy(context + 0x18, &kL2Limit, 4);
      chip->write(fwlog::context_address(p), context, sizeof context);
    }
    std::string pattern = (fs::temp_directory_path() / "oxa_fw_log_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ok = false;
      return;
    }
    dir = pattern;
    // Message tables (empty: idle rings decode nothing) and the build's commit.
    fs::create_directories(dir / "log_info");
    std::ofstream(dir / "log_info" / "GIT_COMMIT") << "bench 0\n";
    for (const char* name : {"mcp0", "nnp0", "vpu0", "rwcp", "sbp"}) {
      std::ofstream(dir / "log_info" / (std::string(name) + "_lines.txt"));
    }
  }
  std::shared_ptr<Oxa2PcieIO> io;
  bool ok = false;
  fs::path dir;
  std::vector<uint8_t> back = std::vector<uint8_t>(kSize, 0);
};

Stack& stack() {
  static Stack* s = new Stack;
  // The stack itself stays (the driver host must not be torn down at exit); its folder goes.
  static struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{s->dir};
  return *s;
}

void BM_Read64MB(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ok) {
    state.SkipWithError("chip I/O bring-up failed");
    return;
  }
  std::shared_ptr<FwLiveLogger> logger;
  if (state.range(0) != 0) {
    vlt::zeu::conf_mgmnt::proxy::FwLoggerConfigParams config;
    config.live_logging = true;
    config.proc_list = config.valid_proc_list;  // the 13 configurable processors
    logger = std::make_shared<FwLiveLogger>(
        s.io, "Device_0", config,
        FwLiveLogger::Folders{(s.dir / "log_info").string(), (s.dir / "fw_log").string() + "/"});
    logger->create_logging_tasks();
    logger->start_logging_tasks();
  }
  for (auto _ : state) {
    if (s.io->buf_read(kDeviceAddress, s.back.data(), kSize, nullptr) != 0) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  if (logger) {
    logger->stop_logging_tasks();
    logger->wait_logging_tasks();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  state.SetLabel(state.range(0) != 0 ? "13 logging tasks" : "no logging task");
}

BENCHMARK(BM_Read64MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
