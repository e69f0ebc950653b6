// Test helper: sends everything written to standard error (file descriptor 2), or to standard
// output (descriptor 1), into a temporary file for the capture's life and reads it back. One
// capture per descriptor at a time per process.
#pragma once

#include <unistd.h>

#include <string>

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

}  // namespace vlt::zeu::fakes
