// Test helpers of the model tests: a capturing logger, model files in a temporary directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/logging/logger_facade.h"
#include "common/utils/log_capture_test_util.h"
#include "conf_mgmnt/conf_test_util.h"

namespace vlt::zeu::proxy::model::testing {

// A trace-level logger whose lines are kept; one thread at a time.
struct Capture {
  std::shared_ptr<utils::testing::CaptureBackend> backend =
      std::make_shared<utils::testing::CaptureBackend>();
  logger::LoggerPtr log = std::make_shared<logger::LoggerFacade>(backend, "", "capture");

  Capture() { log->set_level(logger::kTrace); }
  // True when a line of `level` starts with `prefix`.
  [[nodiscard]] bool has(int32_t level, const std::string& prefix) const {
    return std::any_of(backend->lines.begin(), backend->lines.end(), [&](const auto& l) {
      return l.level == level && l.text.rfind(prefix, 0) == 0;
    });
  }
  void clear() { backend->lines.clear(); }
};

using conf_mgmnt::testing::TempDir;

// Writes `bytes` to the file `name` in `dir` and returns its path.
inline std::filesystem::path write_file(const TempDir& dir, const std::string& name,
                                        const std::vector<uint8_t>& bytes) {
  return dir.write(name, std::string(bytes.begin(), bytes.end()));
}

// The payload of an LLM load request: the path text, with or without its terminating zero.
inline std::shared_ptr<std::vector<uint8_t>> path_payload(const std::filesystem::path& path,
                                                          bool with_zero = true) {
  const std::string text = path.string();
  auto payload = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
  if (with_zero) {
    payload->push_back(0);
  }
  return payload;
}

}  // namespace vlt::zeu::proxy::model::testing
