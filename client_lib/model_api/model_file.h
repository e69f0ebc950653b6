// Reading a model file whole for the model functions. Any thread.
#pragma once

#include <oxa/zq_api.h>

namespace vlt::zeu::client_lib::model_api {

// Reads the file at `path` into a buffer from the C allocator (one zero byte after the data, not
// counted) and describes it in `*blob` {data, 0, size, 0}; the caller frees blob->data with free.
// 0; 242 ZQ_MODEL_INVALID_MODEL_FILE when the file cannot be opened or read whole; 400 without
// memory. `*blob` is written only on success.
[[nodiscard]] int read_model_file(const char* path, zq_blob* blob);

}  // namespace vlt::zeu::client_lib::model_api
