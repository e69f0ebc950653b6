#include "client_lib/model_api/model_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client_lib/session/client_call.h"

namespace vlt::zeu::client_lib::model_api {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

int read_model_file(const char* path, zq_blob* blob) {
  const auto& logger = api_logger();
  logger->info("loading model file");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) {
    const int error = errno;
    logger->error("failed to open model file:", path, ", error:", std::strerror(error), ":", error);
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    size = std::ftell(file.get());
  }
  if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    logger->error("failed to read data from model file");
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  const auto length = static_cast<std::size_t>(size);
  auto* data = static_cast<char*>(std::malloc(length + 1));
  if (data == nullptr) {
    logger->error("failed to allocate host memory for model, size: ", length);
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  data[length] = '\0';
  if (std::fread(data, 1, length, file.get()) != length) {
    logger->error("failed to read data from model file");
    std::free(data);
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  *blob = zq_blob{data, 0, length, 0};
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib::model_api
