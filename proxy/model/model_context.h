// The 60400-byte model context block written to the device for one loaded model. For an LLM model
// its first 60396 bytes are the model file's parameter record; for a vision model the device
// fills it. Plain data: whoever shares it decides who writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vlt::zeu::proxy::model {

inline constexpr std::size_t kModelContextSize = 60400;

struct model_context {
  std::array<uint8_t, kModelContextSize> bytes{};  // zero-filled when made

  [[nodiscard]] uint8_t* data() { return bytes.data(); }
  [[nodiscard]] const uint8_t* data() const { return bytes.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return kModelContextSize; }

  // The little-endian value at a byte offset (any alignment); 0 when it does not fit the block.
  template <typename T>
  [[nodiscard]] T read(std::size_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value{};
    if (offset <= kModelContextSize && sizeof(T) <= kModelContextSize - offset) {
      std::memcpy(&value, bytes.data() + offset, sizeof(T));
    }
    return value;
  }

  // Stores a value at a byte offset; false (nothing written) when it does not fit the block.
  template <typename T>
  bool write(std::size_t offset, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (offset > kModelContextSize || sizeof(T) > kModelContextSize - offset) {
      return false;
    }
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
    return true;
  }
};

}  // namespace vlt::zeu::proxy::model
