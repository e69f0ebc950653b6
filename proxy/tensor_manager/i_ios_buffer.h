// A buffer set as its users see it: one input, one output and one scratch tensor that one
// inference borrows for its whole life on the device, and the set's index within its group (the
// index travels in the inference request). Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "proxy/tensor_manager/i_tensor.h"

namespace vlt::zeu::proxy::tensor_manager {

class IIOSBuffer {
 public:
  virtual ~IIOSBuffer() = default;

  [[nodiscard]] virtual const std::string& get_instance_name() const = 0;
  // Each may be empty: a zero-sized area has no tensor, and its users read address 0 for it.
  [[nodiscard]] virtual std::shared_ptr<ITensor> get_input_tensor() const = 0;
  [[nodiscard]] virtual std::shared_ptr<ITensor> get_output_tensor() const = 0;
  [[nodiscard]] virtual std::shared_ptr<ITensor> get_scratch_tensor() const = 0;
  [[nodiscard]] virtual int32_t get_index() const = 0;
  // 1 after construction, one more at each lending.
  [[nodiscard]] virtual uint64_t get_generation() const = 0;
};

}  // namespace vlt::zeu::proxy::tensor_manager
