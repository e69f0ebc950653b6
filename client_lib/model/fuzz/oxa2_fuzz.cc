// libFuzzer target: arbitrary bytes as a vision-model blob.
#include <cstddef>
#include <cstdint>

#include "client_lib/model/oxa2_model_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vlt::zeu::client_lib::model::Oxa2ModelParser parser("oxa2_model_parser");
  vlt::zeu::client_lib::model::modelNode node;
  (void)parser.parse_model_header(data, size, node);
  return 0;
}
