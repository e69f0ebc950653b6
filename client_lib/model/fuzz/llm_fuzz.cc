// libFuzzer target: arbitrary bytes as an LLM model file, parsed through a temporary file, and as
// the path blob itself.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client_lib/model/llm_model_parser.h"

namespace {

std::string temp_file() {
  char name[] = "/tmp/oxa_llm_fuzz_XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) {
    ::close(fd);
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vlt::zeu::client_lib::model::LLMModelParser;
  using vlt::zeu::client_lib::model::modelNode;
  static LLMModelParser parser("llm_model_parser");
  static const std::string path = temp_file();

  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  auto node = std::make_shared<modelNode>();
  zq_blob blob{};
  blob.data = const_cast<char*>(path.c_str());
  blob.length = path.size() + 1;
  (void)parser.parse(node, &blob);
  parser.free(node.get());

  // The input as the blob: a path text that need not be terminated. Names with a '/' are skipped
  // so that the run only ever opens files of its working directory.
  if (std::memchr(data, '/', size) != nullptr) {
    return 0;
  }
  blob.data = const_cast<uint8_t*>(data);
  blob.length = size;
  (void)parser.parse(node, &blob);
  parser.free(node.get());
  return 0;
}
