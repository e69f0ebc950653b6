// One loaded model on one device: the sections' device tensors, the model context written for it
// and the device's CP index. Made by the load sub-flows, kept in the device's bind map; immutable,
// so any thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "proxy/model/i_model.h"
#include "proxy/model/model_context.h"

namespace vlt::zeu::proxy::device_manager {
class IDevice;
}  // namespace vlt::zeu::proxy::device_manager

namespace vlt::zeu::proxy::tensor_manager {
class ITensor;
class ITensorManager;
}  // namespace vlt::zeu::proxy::tensor_manager

namespace vlt::zeu::proxy::model {

using TensorList = std::vector<std::shared_ptr<tensor_manager::ITensor>>;

class ModelDeviceBinding {
 public:
  ModelDeviceBinding(std::shared_ptr<IModel> model, std::shared_ptr<device_manager::IDevice> device,
                     std::shared_ptr<TensorList> bin_tensors,
                     std::shared_ptr<tensor_manager::ITensorManager> tensor_manager,
                     std::shared_ptr<model_context> context, uint64_t cp_index)
      : model_(std::move(model)),
        device_(std::move(device)),
        bin_tensors_(std::move(bin_tensors)),
        tensor_manager_(std::move(tensor_manager)),
        context_(std::move(context)),
        cp_index_(cp_index) {}

  [[nodiscard]] std::shared_ptr<IModel> get_model() const { return model_; }
  // The device tensors that hold the sections (an LLM model's file tensor, then its dummy tensor).
  [[nodiscard]] std::shared_ptr<TensorList> get_bin_tensors() const { return bin_tensors_; }
  [[nodiscard]] std::shared_ptr<model_context> get_model_context() const { return context_; }
  [[nodiscard]] uint64_t get_cp_index() const { return cp_index_; }

 private:
  const std::shared_ptr<IModel> model_;
  const std::shared_ptr<device_manager::IDevice> device_;
  const std::shared_ptr<TensorList> bin_tensors_;
  const std::shared_ptr<tensor_manager::ITensorManager> tensor_manager_;
  const std::shared_ptr<model_context> context_;
  const uint64_t cp_index_;
};

}  // namespace vlt::zeu::proxy::model
