/*
 * Sends a stdio descriptor into a temporary file until destruction, and text() rereads that file
 * from its start.
 */
#include "testing/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vlt::zeu::fakes {

StderrCapture::StderrCapture(int descriptor) : descriptor_(descriptor) {
  char path[] = "/tmp/oxa_stderr_XXXXXX";
  fd_ = ::mkstemp(path);
  if (fd_ < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  path_ = path;
  // The flush comes before the switch, so text buffered earlier goes to the original destination
  // and not into the capture.
  flush();
  saved_ = ::dup(descriptor_);
  ::dup2(fd_, descriptor_);
}

StderrCapture::~StderrCapture() {
  flush();
  ::dup2(saved_, descriptor_);
  ::close(saved_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void StderrCapture::flush() const { std::fflush(descriptor_ == STDOUT_FILENO ? stdout : stderr); }

std::string StderrCapture::text() const {
  flush();
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    // pread reads at an explicit offset and leaves untouched the file position that the redirected
    // descriptor's writes share.
    const ssize_t n = ::pread(fd_, chunk, sizeof(chunk), at);
    if (n <= 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace vlt::zeu::fakes
