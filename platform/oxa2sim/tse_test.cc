#include "platform/oxa2sim/tse.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/oxa2sim/test_chip.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

constexpr uint32_t kPacket = 0x12341234;

template <typename T>
void put(std::vector<uint8_t>* d, size_t offset, T v) {
  std::memcpy(d->data() + offset, &v, sizeof v);
}

// A descriptor as the service's fill and shape functions build it.
std::vector<uint8_t> descriptor(uint8_t type, uint8_t queue, uint32_t packet, uint64_t src,
                                uint64_t dst, std::array<uint32_t, 6> shape) {
  std::vector<uint8_t> d(Tse::descriptor_size(type), 0);
  d[0] = type;
  d[1] = queue;
  put(&d, 5, packet);
  d[19] = 255;
  put(&d, 20, src);
  put(&d, 28, dst);
  const auto [a, b, c, dd, e, f] = shape;
  put(&d, 46, e);
  put(&d, 36, static_cast<uint16_t>(a - 1));
  put(&d, 42, static_cast<uint16_t>(c - 1));
  put(&d, 44, static_cast<uint16_t>(dd - 1));
  put(&d, 50, static_cast<uint16_t>(f - 1));
  put(&d, 38, b);
  return d;
}

class TseTest : public ::testing::Test {
 protected:
  void push(uint32_t q, const std::vector<uint8_t>& d) {
    for (size_t i = 0; i < d.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, d.data() + i, 4);
      t_.write(Tse::kPort + 16ull * q, w);
    }
  }
  uint32_t done_id(uint32_t q) { return t_.read(Tse::kDoneId + 4ull * q); }
  uint32_t done_type(uint32_t q) { return t_.read(Tse::kDoneType + 4ull * q); }
  std::vector<uint8_t> read(uint64_t addr, size_t n) {
    std::vector<uint8_t> out(n);
    t_->read(addr, out.data(), n);
    return out;
  }
  TestChip t_;
};

TEST_F(TseTest, NnpImageCopyLandsInProcessorMemoryWithDoneOnBothQueues) {
  struct Case {
    uint32_t push_queue;
    uint8_t named_queue;
    uint64_t destination;
    uint32_t magic;
  };
  // Both descriptions of the image copy: on queue 0 naming 0 (and waiting on 0), and on queue 4
  // naming 4; and a push on 0 that names 4, which posts on both.
  const Case cases[] = {{0, 0, kNnpIram, kNnpIramMagic},
                        {4, 4, kNnpDram, kNnpDramMagic},
                        {0, 4, kNnpIram, kNnpIramMagic}};
  EXPECT_EQ(t_.read(Tse::kReady) & 1, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.push_queue * 10 + c.named_queue);
    const auto image = make_proc_image(c.magic, 0x2000 - kProcImageHeaderBytes);
    const auto n = static_cast<uint32_t>(image.size());
    t_->write(kNnpStaging, image.data(), image.size());
    push(c.push_queue,
         descriptor(2, c.named_queue, kPacket, kNnpStaging, c.destination, {n, n, 1, n, n, 1}));
    EXPECT_EQ(done_id(c.push_queue), kPacket);
    EXPECT_EQ(done_id(c.named_queue), kPacket);
    EXPECT_EQ(done_type(c.named_queue), 2u);
    EXPECT_EQ(read(c.destination, image.size()), image);
    // Whichever queue the next copy pushes on, its first word clears the old packet id there.
    t_.write(Tse::kPort + 16ull * c.push_queue, 2);
    EXPECT_EQ(done_id(c.push_queue), 0u);
    t_->power_loss();
  }
  EXPECT_EQ(t_->stats().errors(), 0u);
}

TEST_F(TseTest, TwoDimensionalCopyFollowsRowsAndPitches) {
  // Four source rows of 8 bytes, 16 apart, into two destination rows of 16 bytes, 32 apart; a
  // type-4 descriptor (96 bytes) pushed as 24 words to one port is one descriptor.
  std::vector<uint8_t> src(64);
  for (size_t i = 0; i < src.size(); ++i) {
    src[i] = static_cast<uint8_t>(i);
  }
  t_->write(0x12100000, src.data(), src.size());
  const auto d = descriptor(4, 9, 77, 0x12100000, 0x80001000, {8, 16, 4, 16, 32, 2});
  ASSERT_EQ(d.size(), 96u);
  push(9, d);
  EXPECT_EQ(done_id(9), 77u);
  EXPECT_EQ(done_type(9), 4u);
  EXPECT_EQ(t_->stats().tse_descriptors, 1u);
  const auto out = read(0x80001000, 64);
  for (size_t k = 0; k < 32; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[(k / 16) * 32 + k % 16], src[(k / 8) * 16 + k % 8]);
  }
  EXPECT_EQ(out[16], 0u);  // the gap between destination rows is untouched
}

TEST_F(TseTest, DescriptorsOfOtherTypesMoveNothingAndBadOnesAreMarked) {
  // A word of an unknown type is dropped; a short descriptor type moves nothing.
  t_.write(Tse::kPort, 6);
  EXPECT_EQ(t_->stats().tse_bad_type, 1u);
  std::vector<uint8_t> d(32, 0);
  d[0] = 8;
  put(&d, 5, uint32_t{0x55});
  push(0, d);
  EXPECT_EQ(done_id(0), 0x55u);
  EXPECT_EQ(done_type(0), 8u);
  // Source and destination must move the same number of bytes.
  push(1, descriptor(2, 1, 0x66, 0x12100000, 0x80002000, {8, 8, 2, 8, 8, 1}));
  EXPECT_EQ(done_id(1), 0x66u);
  EXPECT_EQ(done_type(1), 2u | Tse::kDoneError);
  EXPECT_EQ(t_->stats().tse_bad_shape, 1u);
  EXPECT_EQ(t_.read(0x80002000), 0u);
}

TEST_F(TseTest, FaultsHoldTheDoneIdAndTheReadyBit) {
  t_->faults().arm("tse.no_done", FaultArming::times(1));
  t_->faults().arm("tse.not_ready");
  EXPECT_EQ(t_.read(Tse::kReady) & 1, 0u);
  push(3, descriptor(2, 3, kPacket, 0x12200000, kNnpIram, {4, 4, 1, 4, 4, 1}));
  EXPECT_EQ(done_id(3), 0u);
  push(3, descriptor(2, 3, kPacket, 0x12200000, kNnpIram, {4, 4, 1, 4, 4, 1}));
  EXPECT_EQ(done_id(3), kPacket);
  t_->faults().disarm("tse.not_ready");
  EXPECT_EQ(t_.read(Tse::kReady) & 1, 1u);
  // The dump's enable masks read 0 at power-on, so its rows show "NA".
  for (uint64_t mask :
       {0x10031748ull, 0x100317A4ull, 0x10030D5Cull, 0x100311FCull, 0x100319A8ull}) {
    EXPECT_EQ(t_.read(mask), 0u);
  }
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
