// Test helpers for log lines: a capture that sends everything written to standard error (file
// descriptor 2), or to standard output (descriptor 1), into a temporary file for the capture's
// life and reads it back (one capture per descriptor at a time per process), and a logger level
// set for one scope.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::fakes {

class StderrCapture {
 public:
  // `descriptor` is STDERR_FILENO or STDOUT_FILENO; its stdio stream is flushed on either side.
  explicit StderrCapture(int descriptor = STDERR_FILENO);
  // Restores the descriptor.
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far (the capture goes on).
  [[nodiscard]] std::string text() const;

 private:
  void flush() const;

  int descriptor_;
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

// Standard output into a temporary file (printed lines of the chip system API).
class StdoutCapture : public StderrCapture {
 public:
  StdoutCapture() : StderrCapture(STDOUT_FILENO) {}
};

// Sets a logger's level for one scope (debug lines to read back, for instance) and restores the
// previous one.
class ScopedLogLevel {
 public:
  ScopedLogLevel(logger::LoggerPtr logger, int32_t level)
      : logger_(std::move(logger)), previous_(logger_->level()) {
    logger_->set_level(level);
  }
  ~ScopedLogLevel() { logger_->set_level(previous_); }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  logger::LoggerPtr logger_;
  int32_t previous_;
};

}  // namespace vlt::zeu::fakes
