// Fixed-size byte records of the chip's packets and descriptors with little-endian fields at any
// byte offset (aligned or not). Plain values; no locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vlt::zeu::sysapi {

// A little-endian field of `width` bytes at `offset` of `size` bytes: 0 (read) or nothing
// (write) when it would reach past them.
uint64_t packet_get(const uint8_t* bytes, std::size_t size, std::size_t offset, std::size_t width);
void packet_put(uint8_t* bytes, std::size_t size, std::size_t offset, std::size_t width,
                uint64_t value);

// Bytes of a packet with little-endian fields at byte offsets. A field that would reach past the
// packet reads 0 and is not written.
template <std::size_t N>
struct PacketBytes {
  static constexpr std::size_t kBytes = N;
  std::array<uint8_t, N> bytes{};

  [[nodiscard]] uint8_t u8(std::size_t offset) const {
    return static_cast<uint8_t>(get(offset, 1));
  }
  [[nodiscard]] uint16_t u16(std::size_t offset) const {
    return static_cast<uint16_t>(get(offset, 2));
  }
  [[nodiscard]] uint32_t u32(std::size_t offset) const {
    return static_cast<uint32_t>(get(offset, 4));
  }
  [[nodiscard]] uint64_t u64(std::size_t offset) const { return get(offset, 8); }
  void set_u8(std::size_t offset, uint8_t value) { put(offset, 1, value); }
  void set_u16(std::size_t offset, uint16_t value) { put(offset, 2, value); }
  void set_u32(std::size_t offset, uint32_t value) { put(offset, 4, value); }
  void set_u64(std::size_t offset, uint64_t value) { put(offset, 8, value); }
  // 32-bit word i (a FIFO or port carries a record word by word).
  [[nodiscard]] uint32_t word(std::size_t i) const { return u32(4 * i); }
  void set_word(std::size_t i, uint32_t value) { set_u32(4 * i, value); }

 private:
  [[nodiscard]] uint64_t get(std::size_t offset, std::size_t width) const {
    return packet_get(bytes.data(), N, offset, width);
  }
  void put(std::size_t offset, std::size_t width, uint64_t value) {
    packet_put(bytes.data(), N, offset, width, value);
  }
};

}  // namespace vlt::zeu::sysapi
