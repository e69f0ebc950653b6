/*
 * Builds the tensor manager a configuration asks for and hands back only its interface: the
 * per-model strategy gets a PerModelIOSBufferTensorManager, and any other strategy gets a
 * CommonIOSBufferTensorManager.
 */
#include <utility>

#include "proxy/tensor_manager/common_ios_buffer_tensor_manager.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"

namespace vlt::zeu::proxy::tensor_manager {

std::shared_ptr<ITensorManager> make_tensor_manager(
    const std::string& name, const conf_mgmnt::proxy::TensorManager& settings,
    std::shared_ptr<memory_manager::IMemoryManager> memory_manager, std::shared_ptr<Stats> stats) {
  // Only PER_MODEL_BUFFER is matched, so any other value, including one outside the named
  // strategies such as 7, falls to the common pool.
  if (settings.allocation_strategy !=
      conf_mgmnt::proxy::TensorAllocationStrategy::PER_MODEL_BUFFER) {
    return std::make_shared<CommonIOSBufferTensorManager>(name, settings, std::move(memory_manager),
                                                          std::move(stats));
  }
  return std::make_shared<PerModelIOSBufferTensorManager>(name, settings, std::move(memory_manager),
                                                          std::move(stats));
}

}  // namespace vlt::zeu::proxy::tensor_manager
