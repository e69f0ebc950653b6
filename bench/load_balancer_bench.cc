// The balancer's choice among 1, 4 and 16 busy devices on simulated chips: each candidate's
// state, load and inference count, and its thermal register read through the whole stack
// (Oxa2PcieIO, DeviceIoControl, the OxaLink driver in the driver host, the simulated chip).
// Reported as the time per call.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/logging/log_capture.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_test_util.h"
#include "proxy/lb/load_balancer.h"
#include "testing/sim_chip_stack.h"

namespace {

using vlt::zeu::proxy::device_manager::Device;
using vlt::zeu::proxy::device_manager::testing::StepFlow;
namespace lb = vlt::zeu::proxy::lb;

// 16 chips; devices in state 4, each with one inference queued and never taken (their tasks do
// not run), so every one is busy with its own load. Logging goes to a file.
struct Stack {
  Stack() : log(config()), chips(16) {
    ok = chips.init_status() == 0;
    for (size_t i = 0; ok && i < chips.chip_count(); ++i) {
      auto device = std::make_shared<Device>("Device_" + std::to_string(i), i, chips.io(i), false);
      ok = device->set_device_state(vlt::zeu::proxy::device_manager::ENDPOINT_STATE_WORKING) == 0 &&
           device->submit(std::make_shared<StepFlow>("inference", 0, 100.0 + 30.0 * i)) == 0;
      devices.push_back(device);
    }
  }
  static vlt::zeu::conf_mgmnt::LoggerConfiguration config() {
    vlt::zeu::conf_mgmnt::LoggerConfiguration c;
    c.max_error_count = -1;
    return c;
  }
  vlt::zeu::logger::testing::LogFileCapture log;
  vlt::zeu::proxy::device_manager::testing::ScopedProxyConfig proxy_config;
  vlt::zeu::fakes::SimChipStack chips;
  std::vector<std::shared_ptr<Device>> devices;
  bool ok = false;
};

Stack& stack() {
  static Stack* s = new Stack;
  return *s;
}

void BM_GetBestEndpoint(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ok) {
    state.SkipWithError("simulated chip bring-up failed");
    return;
  }
  auto set = std::make_shared<lb::DeviceSet>(s.devices.begin(),
                                             s.devices.begin() + state.range(0));
  lb::LoadBalancer balancer("LoadBalancer");
  for (auto _ : state) {
    auto chosen = balancer.get_best_endpoint(nullptr, set);
    if (!chosen) {
      state.SkipWithError("no device chosen");
      break;
    }
    benchmark::DoNotOptimize(chosen);
  }
}
BENCHMARK(BM_GetBestEndpoint)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
