// Fuzz target: arbitrary bytes as a vision-model load payload, through the service's parser; a
// model it accepts has every table it reports read back.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proxy/model/oxa2_model_parser.h"
#include "tests/fuzz/quiet_logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlt::zeu::proxy::model;
  if (!vlt::zeu::fuzzing::quiet_logs()) {
    return 0;
  }
  Oxa2ModelParser parser;
  const auto [model, parsed] = parser.parse(std::make_shared<ByteBuffer>(data, data + size));
  if (!parsed || !model) {
    return 0;
  }
  uint64_t sum = model->get_ip_size() + model->get_op_size() + model->get_scratch_size();
  for (const auto* pairs :
       {model->get_ip_offset_size_pair_vec().get(), model->get_op_offset_size_pair_vec().get()}) {
    if (pairs != nullptr) {
      for (const auto& [offset, bytes] : *pairs) {
        sum += offset + bytes;
      }
    }
  }
  if (const auto stream = model->get_model_stream()) {
    for (const uint8_t byte : *stream) {
      sum += byte;
    }
  }
  // The sum is used so that no read is left out.
  return sum == UINT64_MAX ? -1 : 0;
}
