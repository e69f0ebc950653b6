// One inference's tensors in host memory for the probes that infer through the client library on
// a model they did not make: sized from the loaded model's record, input k filled with k + 1,
// every output with 0. Used by one thread at a time.
#pragma once

#include <oxa/zq_api.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vlt::zeu::bench {

struct HostTensors {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<zq_tensor_buffer> inputs;
  std::vector<zq_tensor_buffer> outputs;

  explicit HostTensors(const zq_model_t& model) {
    // The buffers point into `bytes`: sized once, never moved.
    bytes.reserve(static_cast<std::size_t>(model.num_inputs + model.num_outputs));
    for (int k = 0; k < model.num_inputs; ++k) {
      bytes.emplace_back(model.inputs[k].size, static_cast<uint8_t>(k + 1));
      inputs.push_back({bytes.back().data(), 0, bytes.back().size(), 0});
    }
    for (int k = 0; k < model.num_outputs; ++k) {
      bytes.emplace_back(model.outputs[k].output_buffer_size, 0);
      outputs.push_back({bytes.back().data(), 0, bytes.back().size(), 0});
    }
  }
  HostTensors(const HostTensors&) = delete;
  HostTensors& operator=(const HostTensors&) = delete;
};

}  // namespace vlt::zeu::bench
