// Test helpers for the server transport: a libuv loop of its own on a thread with a way to run
// code on it, and a blocking socket client that writes request frames and reads reply frames
// with a time-out. One helper object per test; the client is used from the test thread only.
#pragma once

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/spare_core.h"
#include "proxy/transporter/uv_trans_receiver.h"
#include "testing/process_descriptors.h"

namespace vlt::zeu::proxy::transporter::testing {

// A loop on a thread of its own, run as the service runs its connections' loop; `post` runs a
// function on it and waits for it.
class LoopThread {
 public:
  LoopThread() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &wake_, &LoopThread::on_wake);
    wake_.data = this;
    thread_ = std::thread([this] { (void)run_connection_loop(&loop_); });
  }
  ~LoopThread() {
    // Every other handle of the loop is closed by its owner before this.
    post([this] { uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr); });
    thread_.join();
    uv_loop_close(&loop_);
  }
  uv_loop_t* loop() { return &loop_; }

  void post(std::function<void()> fn) {
    std::promise<void> done;
    auto future = done.get_future();
    {
      std::lock_guard lock(mu_);
      work_.push_back([fn = std::move(fn), &done] {
        fn();
        done.set_value();
      });
    }
    uv_async_send(&wake_);
    future.wait();
  }

 private:
  static void on_wake(uv_async_t* handle) {
    auto* self = static_cast<LoopThread*>(handle->data);
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(self->mu_);
      work.swap(self->work_);
    }
    for (auto& fn : work) {
      fn();
    }
  }

  uv_loop_t loop_{};
  uv_async_t wake_{};
  std::mutex mu_;
  std::vector<std::function<void()>> work_;
  std::thread thread_;
};

// Turns `loop` on this thread until `done` holds; false when `bound` passed first. What is
// already due (a wake-up signalled, a write's callback) is seen at the first turn: the bound only
// ends a test whose event never came.
inline bool turn_until(uv_loop_t* loop, const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    (void)uv_run(loop, UV_RUN_NOWAIT);
    if (done()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    pollfd p{uv_backend_fd(loop), POLLIN, 0};
    (void)::poll(&p, 1, 10);
  }
}

// A blocking socket of the test's side.
class TestSocket {
 public:
  explicit TestSocket(int fd = -1) : fd_(fd) {}
  TestSocket(TestSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~TestSocket() { close_now(); }
  TestSocket& operator=(TestSocket&&) = delete;

  // Connects, retrying until `timeout` (the listener may not listen yet).
  static TestSocket connect_unix(const std::string& path,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return connect_any(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeout);
  }
  static TestSocket connect_tcp(uint16_t port,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect_any(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr, timeout);
  }

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  bool write_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool write_all(const std::vector<uint8_t>& bytes) { return write_all(bytes.data(), bytes.size()); }

  // Writes `bytes` with `fds` attached to their first byte as SCM_RIGHTS ancillary data (as the
  // client library passes a registration's descriptor); the rest goes as plain bytes.
  bool write_with_fds(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    return n > 0 && write_all(bytes.data() + n, bytes.size() - static_cast<std::size_t>(n));
  }

  // Exactly `size` bytes, or false on time-out, end of stream or error.
  bool read_exact(void* data, std::size_t size,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto* p = static_cast<uint8_t*>(data);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (size > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      const ssize_t n = ::recv(fd_, p, size, 0);
      if (n <= 0) {
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // True when the peer closed the connection within `timeout` (unread bytes are skipped).
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t sink[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n <= 0) {
        return true;
      }
    }
  }

  // One reply frame: header and payload_size bytes.
  std::optional<std::pair<protocol::proxy_resp, std::vector<uint8_t>>> read_reply(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    protocol::proxy_resp header{};
    if (!read_exact(&header, sizeof header, timeout)) {
      return std::nullopt;
    }
    std::vector<uint8_t> payload(header.payload_size);
    if (!payload.empty() && !read_exact(payload.data(), payload.size(), timeout)) {
      return std::nullopt;
    }
    return std::make_pair(header, std::move(payload));
  }

  void close_now() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  static TestSocket connect_any(int family, sockaddr* addr, socklen_t len,
                                std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, addr, len) == 0) {
        return TestSocket(fd);
      }
      ::close(fd);
      std::this_thread::yield();
    }
    return TestSocket();
  }

  int fd_;
};

// glibc's allocator reads the online cores from a file the first time a thread needs a new arena
// once eight exist; a service thread that starts late on a loaded machine would hold that
// descriptor for a moment while a test counts. The arena limit set to what glibc would compute
// (eight per core) keeps the allocator from ever opening the file. Set before main, so that no
// thread of the service or the client library is already on its way to that file when it is set.
inline const bool kArenaLimitFixed = ::mallopt(M_ARENA_MAX, 8 * ::get_nprocs()) == 1;

// The watching policy reads the machine's load through one descriptor it opens at the first watch
// and keeps: opened before main, so that it is there before a test counts.
inline const bool kLoadFileOpened = concurrent::runnable_threads() >= 0;

// Number of descriptors this process holds open.
inline std::size_t open_fd_count() {
  (void)kArenaLimitFixed;
  (void)kLoadFileOpened;
  return fakes::open_descriptor_count();
}

// A TCP socket listening on the loopback address at a port the kernel picked. On failure the
// descriptor is closed and both are left at their defaults.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
inline LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener made;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return made;
  }
  made.fd = fd;
  made.port = ntohs(addr.sin_port);
  return made;
}

// A request frame: header (magic, id, type, return type, marker) followed by `payload`.
inline std::vector<uint8_t> frame(uint16_t type, uint64_t id, const std::vector<uint8_t>& payload,
                                  uint64_t msg = 0) {
  protocol::proxy_req req = protocol::make_request(id, type, payload.size());
  req.u.echo.msg = msg;
  std::vector<uint8_t> bytes(sizeof req + payload.size());
  std::memcpy(bytes.data(), &req, sizeof req);
  if (!payload.empty()) {
    // g++ 12 reports a false -Warray-bounds or -Wstringop-overflow here in some callers once the
    // vector is inlined ("offset 0 is out of the bounds [0, 0]", "writing 1 or more bytes into a
    // region of size 0": the size it sees leaves out the payload).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    std::memcpy(bytes.data() + sizeof req, payload.data(), payload.size());
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
  }
  return bytes;
}

// A shared-memory registration frame (type 24): `handle_count` in the header, offset and size in
// the header and in the 16-byte record that follows it.
inline std::vector<uint8_t> registration_frame(uint64_t id, uint64_t offset, uint64_t size,
                                               uint8_t handle_count = 1) {
  auto bytes = frame(protocol::PROXY_REQ_CLIENT_REGSHM, id,
                     std::vector<uint8_t>(protocol::HandleRecord::kWireSize));
  protocol::proxy_req req{};
  std::memcpy(&req, bytes.data(), sizeof req);
  req.handle_count = handle_count;
  req.u.regshm.size = size;
  req.u.regshm.offset = static_cast<uint32_t>(offset);
  std::memcpy(bytes.data(), &req, sizeof req);
  std::memcpy(bytes.data() + sizeof req, &offset, sizeof offset);
  std::memcpy(bytes.data() + sizeof req + sizeof offset, &size, sizeof size);
  return bytes;
}

}  // namespace vlt::zeu::proxy::transporter::testing
