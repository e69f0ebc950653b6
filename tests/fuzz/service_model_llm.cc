// Fuzz target: arbitrary bytes as an LLM model file, whose path is the load payload of both
// service parsers (requests 63 and 64), and the bytes themselves as the path payload.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "proxy/model/llm_model_parser.h"
#include "tests/fuzz/quiet_logs.h"

namespace {

using namespace vlt::zeu::proxy::model;

// One file per process, rewritten by every input; removed at exit.
const std::string& model_file() {
  static const std::string path = [] {
    char name[] = "/tmp/oxa_service_llm_fuzz_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) {
      ::close(fd);
    }
    std::atexit([] { ::unlink(model_file().c_str()); });
    return std::string(name);
  }();
  return path;
}

void parse_both(const ByteBuffer& payload) {
  static const bool quiet = vlt::zeu::fuzzing::quiet_logs();
  static LLMModelParser v1;
  static LLMv2ModelParser v2;
  (void)quiet;
  for (IModelParser* parser : {static_cast<IModelParser*>(&v1), static_cast<IModelParser*>(&v2)}) {
    const auto [model, parsed] = parser->parse(std::make_shared<ByteBuffer>(payload));
    if (parsed && model) {
      (void)model->get_model_name();
      (void)model->get_ip_size();
      (void)model->get_op_size();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = model_file();
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  parse_both(ByteBuffer(path.begin(), path.end()));
  // The bytes as the path: only names without a '/', so a run opens files of its working folder
  // at most.
  if (std::memchr(data, '/', size) == nullptr) {
    parse_both(ByteBuffer(data, data + size));
  }
  return 0;
}
