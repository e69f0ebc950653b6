// Device-memory throughput through the whole chip I/O road (Oxa2PcieIO, DeviceIoControl, the
// OxaLink driver in the driver host, the simulated chip): 64 MB written and read through the
// BAR4 window and by DMA, next to a plain memcpy of the same size in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "oxadevice/oxa2_pcie_io.h"
#include "platform/devices/driver_stack.h"
#include "platform/kmdf/debug_print.h"

namespace {

using vlt::zeu::oxadevice::oxa2device::Oxa2PcieIO;

constexpr size_t kSize = 64u << 20;
constexpr uint64_t kDeviceAddress = 0x80000000;

// One driver stack with two chips (each window belongs to one object): chip 0 moves large buffers
// by DMA, chip 1 only through the window.
struct Stack {
  Stack() {
    vlt::zeu::platform::kmdf::set_debug_print_sink([](std::string_view) {});
    vlt::zeu::platform::devices::restart_driver_stack(2);
    dma = std::make_shared<Oxa2PcieIO>(0, "Oxa2PcieIO_0", "", L"", false, true, 1, 0x200000);
    window = std::make_shared<Oxa2PcieIO>(1, "Oxa2PcieIO_1", "", L"", false, false, 1, 0x200000);
    ok = dma->init() == 0 && window->init() == 0;
  }
  std::shared_ptr<Oxa2PcieIO> dma;
  std::shared_ptr<Oxa2PcieIO> window;
  bool ok = false;
  std::vector<uint8_t> host = std::vector<uint8_t>(kSize, 0x5A);
  std::vector<uint8_t> back = std::vector<uint8_t>(kSize, 0);
};

Stack& stack() {
  static Stack* s = new Stack;
  return *s;
}

void BM_Memcpy(benchmark::State& state) {
  Stack& s = stack();
  for (auto _ : state) {
    std::memcpy(s.back.data(), s.host.data(), kSize);
    benchmark::DoNotOptimize(s.back.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

template <bool kDma, bool kWrite>
void BM_Transfer(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ok) {
    state.SkipWithError("chip I/O bring-up failed");
    return;
  }
  Oxa2PcieIO& io = kDma ? *s.dma : *s.window;
  for (auto _ : state) {
    const int status = kWrite ? io.buf_write(kDeviceAddress, s.host.data(), kSize, nullptr)
                              : io.buf_read(kDeviceAddress, s.back.data(), kSize, nullptr);
    if (status != 0) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer<false, true>)->Name("BM_WindowWrite64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer<false, false>)->Name("BM_WindowRead64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer<true, true>)->Name("BM_DmaWrite64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer<true, false>)->Name("BM_DmaRead64MB")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
