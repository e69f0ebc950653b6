// Test helper: a logger facade whose lines are kept in memory (no prefix, every level, no limits).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::utils::testing {

struct CapturedLine {
  int32_t level;
  std::string text;
};

class CaptureBackend final : public logger::ILogBackend {
 public:
  void write_prefix(std::ostream&, int32_t, const logger::LoggerFacade&) const override {}
  bool emit(int32_t level, const logger::LoggerFacade&, const std::string& text) override {
    lines.push_back({level, text});
    return false;
  }
  std::vector<CapturedLine> lines;
};

// A facade at trace level writing into `backend`.
struct CapturingLogger {
  std::shared_ptr<CaptureBackend> backend = std::make_shared<CaptureBackend>();
  logger::LoggerFacade log{backend, "", "capture"};

  CapturingLogger() { log.set_level(logger::kTrace); }
  const std::vector<CapturedLine>& lines() const { return backend->lines; }
  void clear() { backend->lines.clear(); }
};

}  // namespace vlt::zeu::utils::testing
