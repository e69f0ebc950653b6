// One simulated Oxa-2 chip: its PCI function (configuration space, BAR0 controller with address
// translation and DMA engine, BAR2/BAR4 windows), the chip bus with its register space and
// memories, the fault plan and counters.
//
// Thread-safe: every public method takes the chip lock for one access. The parts returned by
// bus(), config(), controller(), atu(), dma() and host_memories() are not locked themselves:
// callers hold mutex() while they use them (register blocks are called with it held).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/base/mutex.h"
#include "platform/oxa2sim/atu.h"
#include "platform/oxa2sim/bus.h"
#include "platform/oxa2sim/controller.h"
#include "platform/oxa2sim/dma.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/host_memory.h"
#include "platform/oxa2sim/options.h"
#include "platform/oxa2sim/pci_config.h"
#include "platform/oxa2sim/register_block.h"
#include "platform/oxa2sim/stats.h"
#include "platform/oxa2sim/trace.h"

namespace vlt::zeu::platform::oxa2sim {

class ChipBlocks;
class PciFunction;

class Chip {
 public:
  // Bus addresses of chip i: BAR0 = 0xD0000000 + i * 0x01000000, BAR2 = BAR0 + 0x100000,
  // BAR4 = BAR0 + 0x200000.
  static constexpr uint64_t kBar0Base = 0xD0000000;
  static constexpr uint64_t kBarStride = 0x01000000;

  // `trace`, when given, records every access made through the PCI function.
  explicit Chip(int index, ChipOptions options = {}, std::shared_ptr<Trace> trace = nullptr);
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  [[nodiscard]] int index() const { return index_; }
  // Bus addresses of BAR0, BAR2 and BAR4.
  [[nodiscard]] std::array<uint64_t, 3> bar_addresses() const;
  PciFunction& pci() { return *pci_; }
  Faults& faults() { return faults_; }
  [[nodiscard]] Stats stats() const;
  [[nodiscard]] const ChipOptions& options() const { return options_; }
  [[nodiscard]] Trace* trace() const { return trace_.get(); }
  // Clocks, thermal, queues, TSE, DDR and the firmware (blocks.h).
  ChipBlocks& blocks() { return *blocks_; }
  // Waits until the firmware has no pending work. False on time-out.
  bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Accesses at chip addresses, as the chip's own bus sees them (firmware model, tests).
  void read(uint64_t addr, void* dst, size_t n);
  void write(uint64_t addr, const void* src, size_t n);
  // As read then write of the n bytes (ChipBus::copy).
  void copy(uint64_t to, uint64_t from, size_t n);
  uint32_t read32(uint64_t addr);
  void write32(uint64_t addr, uint32_t value);

  // Everything back to power-on values: registers and blocks, translation, DMA engine,
  // configuration space, memories. Registered host memory stays (it is the host's).
  void power_loss();
  // Sets AER status bits and header log in configuration space.
  void inject_aer(uint32_t uncor, uint32_t cor, const std::array<uint32_t, 4>& header_log);
  // A function without the capability `id` (test set-up, before the driver host starts).
  bool remove_capability(uint8_t id);

  // Extension points for the chip's blocks. Call them while setting the chip up, before the
  // driver host or a test uses it.
  [[nodiscard]] bool map_block(uint64_t base, uint64_t size, std::shared_ptr<IRegisterBlock> block);
  void define_register(uint64_t addr, RegDef def);
  // Runs after every access made through the PCI function or the chip accessors, with the chip
  // lock released: blocks post work under the lock, a hook carries it out.
  void add_post_access_hook(std::function<void()> hook);
  void run_post_access_hooks();

  Mutex& mutex() { return mu_; }
  // Parts; the caller holds mutex().
  ChipBus& bus() { return bus_; }
  PciConfig& config() { return config_; }
  ControllerRegs& controller() { return controller_; }
  Atu& atu() { return atu_; }
  DmaEngine& dma() { return dma_; }
  HostMemories& host_memories() { return host_; }
  Stats& counters() { return stats_; }

 private:
  const int index_;
  mutable Mutex mu_;
  Faults faults_;
  Stats stats_;
  PciConfig config_;
  ControllerRegs controller_;
  Atu atu_;
  HostMemories host_;
  ChipBus bus_;
  DmaEngine dma_;
  std::unique_ptr<PciFunction> pci_;
  std::vector<std::function<void()>> post_access_hooks_;
  const ChipOptions options_;
  const std::shared_ptr<Trace> trace_;
  std::unique_ptr<ChipBlocks> blocks_;  // last: its firmware stops before the parts above go
};

}  // namespace vlt::zeu::platform::oxa2sim
