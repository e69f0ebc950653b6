// UniqueFd: sole owner of one file descriptor of this process, closed when the owner goes (the
// descriptors clients pass with their requests, files the runtime keeps open). Not thread-safe;
// moved between threads.
#pragma once

#include <unistd.h>

#include <utility>

namespace vlt::zeu::utils {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      (void)::close(fd_);  // EINTR still releases the descriptor on Linux: never retried
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace vlt::zeu::utils
