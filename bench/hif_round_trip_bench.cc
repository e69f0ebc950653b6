// The cost of one matched host-interface round trip of a device (a handle, the push under the
// request mutex with its room check, the response task's dispatch, the wait) next to the 48 raw
// register accesses the same exchange needs (32 request words written, 16 answer words read),
// both through the whole stack (Oxa2PcieIO, DeviceIoControl, the OxaLink driver in the driver
// host, the simulated chip with its MCP booted), in the same run.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/logging/log_capture.h"
#include "proxy/device_manager/device.h"
#include "sysapi/hif.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"

namespace {

using vlt::zeu::proxy::device_manager::Device;
using vlt::zeu::proxy::hif_handle::HifHandle;
namespace sysapi = vlt::zeu::sysapi;

// One chip with its MCP booted and a running device over it. Logging goes to a file at the
// service's default level.
struct Stack {
  Stack() : log(config()) {
    {
      vlt::zeu::fakes::StdoutCapture quiet;
      ok = chips.init_status() == 0 && chips.boot_mcp() == 0;
    }
    ok = ok && chips.io()->set_pcie_interface() == 0;
    device = std::make_shared<Device>("Device_0", 0, chips.io(), false);
    device->initialize_task_threads();
    ok = ok && device->set_device_state(vlt::zeu::proxy::device_manager::ENDPOINT_STATE_WORKING) ==
                   0 &&
         device->run() == 0;
  }
  static vlt::zeu::conf_mgmnt::LoggerConfiguration config() {
    vlt::zeu::conf_mgmnt::LoggerConfiguration c;
    c.max_error_count = -1;
    return c;
  }
  vlt::zeu::logger::testing::LogFileCapture log;
  vlt::zeu::fakes::SimChipStack chips;
  std::shared_ptr<Device> device;
  bool ok = false;
};

Stack& stack() {
  static Stack* s = new Stack;
  return *s;
}

sysapi::hif_req_t throttle() { return sysapi::hif_req_mcp_throttle(1, 1000000, 663, 225); }

void BM_RawRegisterRoundTrip(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ok) {
    state.SkipWithError("simulated chip bring-up failed");
    return;
  }
  IOxaIO& io = *s.chips.io();
  sysapi::hif_req_t request = throttle();
  request.set_cmd_id(sysapi::kHifCmdIdDirect);
  const uint32_t req_port = sysapi::hif_req_port(sysapi::kHifServiceQueue);
  const uint32_t rsp_port = sysapi::hif_rsp_port(sysapi::kHifServiceQueue);
  for (auto _ : state) {
    for (uint32_t i = 0; i < sysapi::kHifRequestWords; ++i) {
      (void)io.reg_write(req_port, request.word(i), nullptr);
    }
    uint32_t word0 = 0;
    for (uint32_t i = 0; i < sysapi::kHifResponseWords; ++i) {
      uint32_t word = 0;
      (void)io.reg_read(rsp_port, word, nullptr);
      word0 = i == 0 ? word : word0;
    }
    if (word0 != sysapi::kHifCmdIdDirect) {
      state.SkipWithError("answer out of step");
      break;
    }
  }
}

void BM_MatchedRoundTrip(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ok) {
    state.SkipWithError("simulated chip bring-up failed");
    return;
  }
  Device& device = *s.device;
  for (auto _ : state) {
    auto handle = std::make_shared<HifHandle>(sysapi::kHifServiceQueue,
                                              std::make_shared<sysapi::hif_req_t>(throttle()), 0);
    if (device.push_hif_req(handle) != 0 || device.wait_for_hif_resp(handle, 60000000) != 0 ||
        !sysapi::hif_response_ok(sysapi::kHifMcpThrottle, *handle->get_rsp())) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}

BENCHMARK(BM_RawRegisterRoundTrip)->UseRealTime();
BENCHMARK(BM_MatchedRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
