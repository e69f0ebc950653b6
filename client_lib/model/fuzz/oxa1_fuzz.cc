// libFuzzer target: arbitrary bytes as a legacy model file (JSON header, plain or enciphered).
#include <cstddef>
#include <cstdint>

#include "client_lib/model/oxa1_model_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vlt::zeu::client_lib::model::Oxa1ModelParser parser("oxa1_model_parser");
  vlt::zeu::client_lib::model::modelNode node;
  (void)parser.parse_model_header(data, size, node);
  return 0;
}
