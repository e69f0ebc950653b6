// A range of device memory that the service writes or reads (a model section, an inference input,
// output or scratch area), booked through the device's memory manager. Implementations are
// thread-safe: release is exclusive, the getters read without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vlt::zeu::proxy::tensor_manager {

class ITensor {
 public:
  virtual ~ITensor() = default;

  // The device address; 0 when the tensor holds no memory (see get_address_ptr).
  [[nodiscard]] virtual uint64_t get_address() const = 0;
  // The address, or an empty pointer when the tensor holds no memory.
  [[nodiscard]] virtual std::shared_ptr<uint64_t> get_address_ptr() const = 0;
  // The size asked for, in bytes; 0 once the memory was given back.
  [[nodiscard]] virtual uint64_t get_size() const = 0;
  [[nodiscard]] virtual std::string get_name() const = 0;
  [[nodiscard]] virtual std::string get_owner() const = 0;
  [[nodiscard]] virtual uint64_t get_tensor_id() const = 0;
  [[nodiscard]] virtual bool is_flagged() const = 0;
  virtual void set_flag() = 0;
  // Gives the memory back to the memory manager: its free's result, true when the tensor held
  // none. The tensor holds no memory afterwards either way.
  virtual bool deallocate() = 0;
};

}  // namespace vlt::zeu::proxy::tensor_manager
