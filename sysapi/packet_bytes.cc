/*
 * Reads and writes little-endian fields of `width` bytes at any offset of a byte buffer; both
 * reject a field that would reach past `size`.
 */
#include "sysapi/packet_bytes.h"

namespace vlt::zeu::sysapi {

uint64_t packet_get(const uint8_t* bytes, std::size_t size, std::size_t offset, std::size_t width) {
  // The offset is checked first so that size - offset cannot wrap; for example, offset 6 with
  // width 4 in 8 bytes fails because 4 > 2, and the read gives 0.
  if (offset > size || width > size - offset) {
    return 0;
  }
  uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | bytes[offset + i];
  }
  return value;
}

void packet_put(uint8_t* bytes, std::size_t size, std::size_t offset, std::size_t width,
                uint64_t value) {
  if (offset > size || width > size - offset) {
    return;
  }
  for (std::size_t i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace vlt::zeu::sysapi
