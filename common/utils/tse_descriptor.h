// The lengths of the chip's transfer-engine descriptors, shared by the code that writes them
// (the chip system API) and the code that walks a model's command stream. No state: any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vlt::zeu::utils {

// Bytes of a descriptor of `type` (32, 64 or 96); 0 for a type without a size.
[[nodiscard]] std::size_t tse_descriptor_size(uint32_t type);

}  // namespace vlt::zeu::utils
