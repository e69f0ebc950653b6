// Test helper: sends everything written to standard error (file descriptor 2) into a temporary
// file for the capture's life and reads it back. One capture at a time per process.
#pragma once

#include <string>

namespace vlt::zeu::fakes {

class StderrCapture {
 public:
  StderrCapture();
  // Restores standard error.
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far (the capture goes on).
  [[nodiscard]] std::string text() const;

 private:
  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace vlt::zeu::fakes
