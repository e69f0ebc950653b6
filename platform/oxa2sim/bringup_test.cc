// The chip brought up the way the driver and the service bring it up, through the PCI function
// only (BAR0 controller, BAR2 registers, the moving BAR4 window, configuration space), with the
// generated data files: D0 entry with its power request, I/O bring-up, DDR bring-up with
// training, MCP boot, NNP boot with the TSE image copies, the throttle request and the sentinel.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/oxa2sim/pci_function.h"
#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

std::vector<uint8_t> data_file(const std::string& name) {
  std::ifstream in(std::string(OXA2SIM_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Register and memory access as the service's chip I/O makes it.
class Host {
 public:
  explicit Host(PciFunction& f) : f_(f) {}

  void program_entry(uint32_t index, uint64_t dst) {
    const uint32_t r = Atu::entry_offset(0, index);
    f_.mmio_write32(0, r, (19u << 1) | 1u);
    f_.mmio_write32(0, r + 4, 0);
    f_.mmio_write32(0, r + 8, static_cast<uint32_t>(dst));
    f_.mmio_write32(0, r + 12, static_cast<uint32_t>(dst >> 32));
  }
  uint32_t reg(uint32_t addr) { return f_.mmio_read32(2, addr - 0x10000000u); }
  void reg(uint32_t addr, uint32_t v) { f_.mmio_write32(2, addr - 0x10000000u, v); }
  void set(uint32_t addr, uint32_t bits) { reg(addr, reg(addr) | bits); }
  void clear(uint32_t addr, uint32_t bits) { reg(addr, reg(addr) & ~bits); }
  void field(uint32_t addr, uint32_t hi, uint32_t lo, uint32_t v) {
    const uint32_t mask = ((hi == 31 ? 0u : (1u << (hi + 1))) - (1u << lo));
    reg(addr, (reg(addr) & ~mask) | ((v << lo) & mask));
  }
  // Through the 1 MB BAR4 window, moved as needed.
  void buf(uint64_t a, void* data, size_t n, bool write) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
      const uint64_t base = a - a % kWindow;
      if (base != window_) {
        program_entry(4, base);
        window_ = base;
      }
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, base + kWindow - a));
      if (write) {
        f_.mmio_write(4, a - base, p, piece);
      } else {
        f_.mmio_read(4, a - base, p, piece);
      }
      a += piece;
      p += piece;
      n -= piece;
    }
  }
  uint32_t mem(uint64_t a) {
    uint32_t v = 0;
    buf(a, &v, 4, false);
    return v;
  }
  void mem(uint64_t a, uint32_t v) { buf(a, &v, 4, true); }

  // Host-interface request on queue q; the answer once it is there.
  std::array<uint32_t, 16> request(uint32_t q, const TestChip::Request& req) {
    while (reg(0x10001004 + 4 * q) > reg(0x10000A04 + 4 * q) * 4 - 32) {
    }
    for (uint32_t w : req) {
      reg(0x10000000 + 16 * q, w);
    }
    std::array<uint32_t, 16> rsp{};
    EXPECT_GE(reg(0x10001104 + 4 * q), 16u);
    for (uint32_t& w : rsp) {
      w = reg(0x10000400 + 16 * q);
    }
    return rsp;
  }
  // 50 polls of a register for a bit, as the training does (without its sleeps).
  bool poll(uint32_t addr, uint32_t bit) {
    for (int i = 0; i < 50; ++i) {
      if ((reg(addr) & bit) != 0) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr uint64_t kWindow = 0x100000;
  PciFunction& f_;
  uint64_t window_ = ~0ull;
};

TEST(BringUpTest, DriverAndServiceBringTheChipUp) {
  TestChip t;
  PciFunction& f = t->pci();
  Host h(f);

  // Driver, D0 entry: BAR2 entry programmed from its reset values, block reset released, sanity
  // checked, power request 2 on queue 0.
  ASSERT_EQ(f.mmio_read32(0, 0x640), 0x17u);
  h.program_entry(2, 0x10000000);
  h.clear(0x10006020, 1u << 13);
  ASSERT_NE(h.reg(0x10006084), 0xFFFFFFFFu);
  const auto power = h.request(0, TestChip::request(2, 0x211, {{4, 2}}));
  EXPECT_EQ(power[0], 2u);
  EXPECT_EQ(power[4], 0u);
  EXPECT_EQ(power[5], 2u);

  // I/O bring-up: command bits, the windows, the clocks with the PLL fix-up, AER read and cleared.
  uint8_t command = 0;
  f.config_read(4, &command, 1);
  command |= 6;
  f.config_write(4, &command, 1);
  h.program_entry(4, 0x12000000);
  h.clear(0x10006020, 1u << 13);
  ASSERT_EQ((h.reg(0x10006040) >> 17) & 1, 1u);
  h.clear(0x10006040, 1u << 17);
  h.reg(0x10021284, (h.reg(0x10021284) & 0xFFC00000) + 100);
  uint32_t aer[2] = {1, 1};
  f.config_read(0x204, &aer[0], 4);
  f.config_read(0x210, &aer[1], 4);
  EXPECT_EQ(aer[0] | aer[1], 0u);
  const uint32_t zero = 0;
  f.config_write(0x20C, &zero, 4);

  // Device: boot status and firmware version, queue 1 flushed.
  EXPECT_EQ(h.reg(0x10006088) & 1, 1u);
  EXPECT_EQ(h.reg(0x10006090), 0x2210u);
  EXPECT_EQ(h.reg(0x10001104 + 4), 0u);

  // DDR with training, from the generated register file.
  h.reg(0x10006020, 0x007F4000);
  h.reg(0x10006020, 0);
  const auto cfg = data_file("ddr/ddr_cfg.bin");
  uint32_t count = 0;
  std::memcpy(&count, cfg.data(), 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t e[2];
    std::memcpy(e, cfg.data() + 4 + 8 * i, 8);
    h.reg(0x10010000 + e[0], e[1]);
  }
  h.set(DdrModel::pi(440), 1);
  h.set(DdrModel::pi(105), 1u << 8);
  h.set(DdrModel::pi(0), 1);
  h.set(DdrModel::ctl(0), 1);
  h.field(0x10006010, 2, 0, 4);                      // DDR clock from PLL 3 output 3
  EXPECT_EQ(h.reg(DdrModel::kMisc + 0x84) & 4, 0u);  // no PHY frequency-change request
  EXPECT_TRUE(h.poll(DdrModel::kMisc + 0x88, 2));
  EXPECT_TRUE(h.poll(DdrModel::ctl(350), 1u << 25));
  h.field(DdrModel::phy(2639), 22, 0, 0x400000);
  h.set(DdrModel::phy(2624), 1u << 24);
  EXPECT_TRUE(h.poll(DdrModel::phy(2627), 1u << 23));
  h.reg(DdrModel::pi(93), 0);
  h.reg(DdrModel::pi(92), 0x01000000);
  const std::pair<uint32_t, uint32_t> steps[] = {{DdrModel::pi(60), 1u << 16},
                                                 {DdrModel::pi(31), 1u << 0},
                                                 {DdrModel::pi(40), 1u << 24},
                                                 {DdrModel::pi(40), 1u << 16},
                                                 {DdrModel::pi(74), 1u << 24}};
  for (const auto& [addr, bit] : steps) {
    SCOPED_TRACE(addr);
    h.set(addr, bit);
    EXPECT_TRUE(h.poll(DdrModel::pi(91), 1u << 12));
    h.set(DdrModel::pi(92), 1u << 12);
  }
  std::vector<uint32_t> words(1024);
  for (uint32_t i = 0; i < words.size(); ++i) {
    words[i] = (i * 1103515245u + 12345u) & 0x7FFF;
  }
  h.buf(0x80000000, words.data(), words.size() * 4, true);
  std::vector<uint32_t> back(words.size());
  h.buf(0x80000000, back.data(), back.size() * 4, false);
  EXPECT_EQ(back, words);
  h.mem(0x84100000, 0x00FABFAB);
  EXPECT_EQ(h.mem(0x84100000), 0x00FABFABu);

  // MCP boot from the generated image.
  const auto hex_bytes = data_file("fw/hex");
  std::istringstream hex(std::string(hex_bytes.begin(), hex_bytes.end()));
  std::vector<uint32_t> image;
  for (uint32_t w = 0; hex >> std::hex >> w;) {
    image.push_back(w);
  }
  h.buf(kMcpLoadAddress, image.data(), image.size() * 4, true);
  h.reg(0x100072CC + 4 * 16, 1);
  h.reg(0x100072CC + 4 * 16, 0);
  t.mcp_power(false);
  h.set(0x10007020, 2);
  h.reg(0x10007A80, static_cast<uint32_t>(kMcpLoadAddress));
  h.reg(0x10007A84, 0);
  h.set(0x10007020, 1);
  t.mcp_power(true);
  h.clear(0x10007020, 2);
  int polls = 0;
  while (h.reg(0x1000724C) != 2 && ++polls < 0x10000) {
  }
  ASSERT_EQ(h.reg(0x1000724C), 2u);
  EXPECT_EQ((h.reg(0x100072CC) >> 8) & 0xFF, 0u);
  EXPECT_EQ(h.reg(0x100072CC), 0x2210u);

  // NNP boot: processors held, each image staged and copied by one TSE descriptor on queue 4.
  for (uint32_t n = 0; n < 8; ++n) {
    h.set(0x10007028 + 4 * n, 2);
  }
  for (auto [file, dst] :
       {std::pair{"fw-nnp/nnp.iram.bin", kNnpIram}, {"fw-nnp/nnp.dram.bin", kNnpDram}}) {
    SCOPED_TRACE(file);
    const auto bytes = data_file(file);
    std::vector<uint8_t> staged = bytes;
    h.buf(kNnpStaging, staged.data(), staged.size(), true);
    std::vector<uint8_t> read_back(bytes.size());
    h.buf(kNnpStaging, read_back.data(), read_back.size(), false);
    EXPECT_EQ(read_back, bytes);
    const auto n = static_cast<uint32_t>(bytes.size());
    std::vector<uint8_t> d(64, 0);
    d[0] = 2;
    d[1] = 4;
    const uint32_t packet = 0x12341234;
    std::memcpy(&d[5], &packet, 4);
    d[19] = 255;
    const uint64_t src = kNnpStaging;
    std::memcpy(&d[20], &src, 8);
    std::memcpy(&d[28], &dst, 8);
    const uint16_t len = static_cast<uint16_t>(n - 1);
    std::memcpy(&d[36], &len, 2);
    std::memcpy(&d[38], &n, 4);
    std::memcpy(&d[44], &len, 2);
    std::memcpy(&d[46], &n, 4);
    EXPECT_EQ(h.reg(0x10030640) & 1, 1u);
    for (size_t i = 0; i < d.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, &d[i], 4);
      h.reg(0x10030000 + 16 * 4, w);
    }
    EXPECT_EQ(h.reg(0x10030FEC + 4 * 4), packet);
    std::vector<uint8_t> landed(bytes.size());
    t->read(dst, landed.data(), landed.size());
    EXPECT_EQ(landed, bytes);
  }
  for (uint32_t id = 2; id <= 9; ++id) {
    h.clear(0x10007020 + 4 * id, 2);
  }

  // Queue 6 flushed, the throttle request answered directly, the sentinel written.
  EXPECT_EQ(h.reg(0x10001104 + 4 * 6), 0u);
  const auto throttle = h.request(
      6, TestChip::request(0xABCA0000, 0x120, {{4, 1}, {5, 1000000}, {6, 663}, {7, 225}}));
  EXPECT_EQ(throttle[0], 0xABCA0000u);
  EXPECT_EQ(throttle[4], kHifPositive);
  h.reg(0x10005114, 0x5E471E11);
  EXPECT_EQ(h.reg(0x10005114), 0x5E471E11u);
  EXPECT_EQ(h.reg(0x1000608C), (303u << 16) | (2u << 8));

  // Every log ring started; each NNP found its images.
  for (uint32_t p = 0; p < 14; ++p) {
    EXPECT_GE(h.mem(0x127FF700 + 64 * p + 0x10), 1u);
  }
  uint8_t nnp_msg[64];
  h.buf(0x127F0000 + 0x1000 * 5 + 64, nnp_msg, sizeof nnp_msg, false);
  EXPECT_EQ(nnp_msg[2], 0x20);  // nnp boot, line 1: ok
  EXPECT_EQ(nnp_msg[6], 1);
  EXPECT_EQ(t->stats().errors(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
