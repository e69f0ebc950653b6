// Fuzz target: arbitrary bytes as a vision-model load payload, through the service's parser; a
// model it accepts has every table it reports read back.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/logging/logger_facade.h"
#include "proxy/model/oxa2_model_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlt::zeu::proxy::model;
  static const auto log = [] {
    auto facade = vlt::zeu::logger::get_logger("Oxa2ModelParser");
    facade->set_level(vlt::zeu::logger::kCritical);  // a refusal per input is expected
    return facade;
  }();
  Oxa2ModelParser parser(log);
  const auto [model, parsed] = parser.parse(std::make_shared<ByteBuffer>(data, data + size));
  if (!parsed || !model) {
    return 0;
  }
  uint64_t sum = model->get_ip_size() + model->get_op_size() + model->get_scratch_size();
  for (const auto* pairs : {model->get_ip_offset_size_pair_vec().get(),
                            model->get_op_offset_size_pair_vec().get()}) {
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
