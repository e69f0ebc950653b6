#include "client_lib/model_api/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client_lib/session/client_call.h"
#include "common/files/file_user.h"
#include "common/logging/logger_facade.h"
#include "common/logging/printable.h"

namespace vlt::zeu::client_lib::model_api {
namespace {

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

int read_model_file(const char* path, zq_blob* blob) {
  const auto& logger = api_logger();
  // Deviation: through the repeated-line rule, not once per call.
  OXA_LOG_REPEATED(*logger, logger::kInfo, "loading model file");
  // Opened without blocking and only when it is a regular file: a FIFO would hold the caller for
  // ever, a directory has no bytes to read.
  OpenFile file;
  int error = 0;
  const int opened =
      utils::open_regular_file_as(utils::FileUser::service(), path, O_RDONLY, file.fd, error);
  if (opened != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(
        *logger, logger::kError, "failed to open model file:", logger::printable(path),
        ", error:", opened == ZQ_INVALID_VALUE ? "not a regular file" : std::strerror(error), ":",
        error);
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || st.st_size < 0) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "failed to read data from model file");
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  const auto length = static_cast<std::size_t>(st.st_size);
  auto* data = static_cast<char*>(std::malloc(length + 1));
  if (data == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError,
                     "failed to allocate host memory for model, size: ", length);
    return ZQ_HOST_OUT_OF_MEMORY;
  }
  data[length] = '\0';
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(file.fd, data + done, length - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;  // an error, or the file shrank since its size was taken
    }
    done += static_cast<std::size_t>(got);
  }
  if (done != length) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger, logger::kError, "failed to read data from model file");
    std::free(data);
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  *blob = zq_blob{data, 0, length, 0};
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::client_lib::model_api
