// A device's tensor manager: the only maker of tensors, owner of the buffer sets that inferences
// borrow (one envelope per inference, handed back once at its end). Held by a shared pointer;
// implementations are thread-safe: loads and unloads run on the device's model task, lending and
// returns on its inference tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf_mgmnt/proxy_config.h"
#include "proxy/memory_manager/i_memory_manager.h"
#include "proxy/model/i_model.h"
#include "proxy/tensor_manager/i_ios_buffer.h"
#include "proxy/tensor_manager/i_tensor.h"
#include "proxy/tensor_manager/ios_buffer.h"
#include "proxy/tensor_manager/stats.h"

namespace vlt::zeu::proxy::tensor_manager {

using IOSBufferList = std::vector<std::shared_ptr<IIOSBuffer>>;

class ITensorManager {
 public:
  virtual ~ITensorManager() = default;

  // Prepares the buffer sets that inferences of `model` will borrow. True for LLM models (types
  // 2, 3 and 4), which get none; false when device memory runs out (nothing is kept then).
  [[nodiscard]] virtual bool allocate_ios_buffer(const std::shared_ptr<model::IModel>& model) = 0;
  // A new tensor of `size` bytes anywhere in device memory; nothing when there is no room.
  [[nodiscard]] virtual std::optional<std::shared_ptr<ITensor>> allocate_tensor(uint64_t size) = 0;
  // A new tensor of `size` bytes at exactly `address`; nothing when that range is not free.
  [[nodiscard]] virtual std::optional<std::shared_ptr<ITensor>> allocate_tensor_at_address(
      uint64_t size, uint64_t address) = 0;
  // The tensor's deallocate; false for an empty pointer.
  virtual bool deallocate_tensor(const std::shared_ptr<ITensor>& tensor) = 0;
  // Lends one buffer set for one inference of `model`, waiting while all are lent; nothing when
  // none could be had. The wait ends, with nothing, as soon as the model's sets are released or
  // the manager ends.
  [[nodiscard]] virtual std::optional<std::shared_ptr<IOSBufferEnvelope>> get_ios_buffer(
      const std::shared_ptr<model::IModel>& model) = 0;
  // All buffer sets of `model` in index order; empty pointer when it has none.
  [[nodiscard]] virtual std::shared_ptr<IOSBufferList> get_ios_buffers(
      const std::shared_ptr<model::IModel>& model) = 0;
  // Takes a lent buffer set back; an empty envelope is ignored, and a stale or repeated one is
  // logged and not requeued.
  virtual void return_ios_buffer(const std::shared_ptr<model::IModel>& model,
                                 const std::shared_ptr<IOSBufferEnvelope>& envelope) = 0;
  // Releases the model's buffer sets (or its share of the pool); true for LLM models. Sets lent
  // at that moment are released when they come back or their borrowers drop them.
  virtual bool deallocate_ios_buffer(const std::shared_ptr<model::IModel>& model) = 0;
  [[nodiscard]] virtual std::string get_instance_name() const = 0;
  // Prepares the manager once after construction.
  virtual void init() = 0;
  virtual void run() = 0;
  // The device stops: every wait for a buffer set ends now, and none waits later.
  virtual void exit() = 0;
  // The record given at construction (the same object, so holders see later updates).
  [[nodiscard]] virtual std::shared_ptr<Stats> get_stats() = 0;
};

// A CommonIOSBufferTensorManager when the strategy is not PER_MODEL_BUFFER, else a
// PerModelIOSBufferTensorManager. Neither calls init nor logs.
[[nodiscard]] std::shared_ptr<ITensorManager> make_tensor_manager(
    const std::string& name, const conf_mgmnt::proxy::TensorManager& settings,
    std::shared_ptr<memory_manager::IMemoryManager> memory_manager, std::shared_ptr<Stats> stats);

}  // namespace vlt::zeu::proxy::tensor_manager
