// Device-memory throughput through the whole chip I/O road (Oxa2PcieIO, DeviceIoControl, the
// OxaLink driver in the driver host, the simulated chip): 64 MB written and read through the
// BAR4 window and by DMA, next to a plain memcpy of the same size in the same run.
// BM_RegisterWrite and BM_RegisterRead time one register access through the same road.
// BM_DmaPaired alternates one DMA transfer and one memcpy of 64 MB (A, B, A, B ...) so that both
// see the same load on a shared machine; its `ratio` (median transfer over median memcpy) is the
// figure to watch, and its three repetitions give the median of three runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// One 32-bit register access through the same road, the unit of a host-interface push (32
// writes) and answer (16 reads): the chip's scratch register, written or read.
constexpr uint64_t kScratchRegister = 0x10005114;

template <bool kWrite>
void BM_Register(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ok) {
    state.SkipWithError("chip I/O bring-up failed");
    return;
  }
  uint32_t value = 0;
  for (auto _ : state) {
    const int status = kWrite ? s.dma->reg_write(kScratchRegister, ++value, nullptr)
                              : s.dma->reg_read(kScratchRegister, value, nullptr);
    if (status != 0) {
      state.SkipWithError("register access failed");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Argument: 1 for DMA writes, 0 for DMA reads, each alternated with a memcpy of the same size.
void BM_DmaPaired(benchmark::State& state) {
  Stack& s = stack();
  if (!s.ok) {
    state.SkipWithError("chip I/O bring-up failed");
    return;
  }
  const bool write = state.range(0) != 0;
  const auto timed_ms = [](auto&& call) {
    const auto began = std::chrono::steady_clock::now();
    const bool ok = call();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    return ok ? ms : -1.0;
  };
  // One untimed transfer first: the chip's first write to these addresses allocates its memory
  // pages (64 MB of fresh pages, which a virtual machine can take seconds to fault in).
  if (s.dma->buf_write(kDeviceAddress, s.host.data(), kSize, nullptr) != 0 ||
      s.dma->buf_read(kDeviceAddress, s.back.data(), kSize, nullptr) != 0) {
    state.SkipWithError("transfer failed");
    return;
  }
  std::vector<double> transfer_ms;
  std::vector<double> memcpy_ms;
  for (auto _ : state) {
    transfer_ms.push_back(timed_ms([&] {
      return (write ? s.dma->buf_write(kDeviceAddress, s.host.data(), kSize, nullptr)
                    : s.dma->buf_read(kDeviceAddress, s.back.data(), kSize, nullptr)) == 0;
    }));
    memcpy_ms.push_back(timed_ms([&] {
      std::memcpy(s.back.data(), s.host.data(), kSize);
      benchmark::DoNotOptimize(s.back.data());
      benchmark::ClobberMemory();
      return true;
    }));
    if (transfer_ms.back() < 0) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
  state.counters["transfer_ms"] = median(transfer_ms);
  state.counters["memcpy_ms"] = median(memcpy_ms);
  state.counters["ratio"] = median(transfer_ms) / median(memcpy_ms);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Register<true>)->Name("BM_RegisterWrite");
BENCHMARK(BM_Register<false>)->Name("BM_RegisterRead");
BENCHMARK(BM_Transfer<false, true>)->Name("BM_WindowWrite64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer<false, false>)->Name("BM_WindowRead64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer<true, true>)->Name("BM_DmaWrite64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transfer<true, false>)->Name("BM_DmaRead64MB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmaPaired)
    ->ArgName("write")
    ->Arg(1)
    ->Arg(0)
    ->Repetitions(3)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
