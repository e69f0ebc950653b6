// A small stand-in for the service in client tests: plain sockets on a temporary socket file or
// on 127.0.0.1 (or another address of the host; port 0), framing requests as the service does and
// answering each from a per-test script; and a relay that puts a real service behind a socket
// file of its own, changing its answers as a broken service would. Thread-safe: the server runs one thread per
// connection; tests read what it received and steer it from their own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "common/base/mutex.h"

namespace vlt::zeu::fakes {

// One request as the server received it.
struct FakeRequest {
  protocol::proxy_req header{};
  std::vector<uint8_t> payload;
  int connection = 0;  // 0 for the first accepted connection, then 1, 2, ...
  // Descriptors that came with the request's bytes (socket files); open while the script runs,
  // closed by the server afterwards (the recorded copy keeps only their number).
  std::vector<int> fds;
};

// One response frame to write.
struct FakeReply {
  int32_t status = 0;
  std::vector<uint8_t> payload;
  // Bytes 40 to 63 of the header (the per-type fields).
  std::vector<uint8_t> fields;
  // The header's payload_size when it should differ from payload.size().
  std::optional<uint64_t> payload_size;
  // The header's resp_id when it should differ from the request's id.
  std::optional<uint64_t> resp_id;
  std::chrono::milliseconds delay{0};  // before writing
  // Write the frame in pieces of these sizes (the rest in one last piece), pausing between them.
  std::vector<std::size_t> pieces;
  std::chrono::milliseconds piece_pause{20};
  // Keep the frame and write it together with the next frame of this connection, in one write.
  bool hold = false;
};

// What the server does with one request.
struct FakeAction {
  std::vector<FakeReply> replies;  // none: silence
  bool close = false;              // close the connection after the replies
};

using FakeScript = std::function<FakeAction(const FakeRequest&)>;

// Answers the version validation (26) with `validation_status` and every other request with
// `status` and no payload.
FakeAction default_action(const FakeRequest& request, int32_t validation_status = 0,
                          int32_t status = 0);

class FakeProxyServer {
 public:
  enum class Kind { kSocketFile, kTcp };

  // Binds at once (a socket file `socket_name` in a fresh temporary directory, or `tcp_host` on a
  // free port). Listening starts now, or only on listen() when `listen_now` is false: until then
  // connects are refused.
  FakeProxyServer(Kind kind, FakeScript script, bool listen_now = true,
                  const std::string& socket_name = "proxy.sock",
                  std::string tcp_host = "127.0.0.1");
  ~FakeProxyServer();
  FakeProxyServer(const FakeProxyServer&) = delete;
  FakeProxyServer& operator=(const FakeProxyServer&) = delete;

  void listen();
  // Closes every connection (the peer sees end of stream); the listener stays.
  void drop_connections();
  // Writes raw bytes on connection `connection` (the newest when negative).
  void send_raw(const std::vector<uint8_t>& bytes, int connection = -1);
  // Bytes written on every connection accepted from now on, before its first request is read.
  void set_greeting(std::vector<uint8_t> bytes);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& path() const { return path_; }  // socket file
  [[nodiscard]] uint16_t port() const { return port_; }            // TCP
  [[nodiscard]] const std::string& host() const { return host_; }  // TCP

  [[nodiscard]] std::vector<FakeRequest> requests() const;
  // Waits up to `timeout` until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // The bytes the client has sent on connection `connection` (the newest when negative) that
  // the server has not read yet.
  [[nodiscard]] std::size_t unread_bytes(int connection = -1) const;
  [[nodiscard]] int connection_count() const;
  bool wait_for_connections(int count, std::chrono::milliseconds timeout) const;
  // Waits up to `timeout` until every accepted connection has been closed by the client.
  bool wait_for_client_close(std::chrono::milliseconds timeout) const;

  // A response frame for `request` built from `reply` (header and payload).
  static std::vector<uint8_t> frame(const protocol::proxy_req& request, const FakeReply& reply);

 private:
  struct Connection {
    int fd = -1;
    std::thread reader;
    bool closed_by_peer = false;
    std::vector<uint8_t> held;  // frames kept for the next write
  };

  void accept_loop();
  void serve(int index);
  void write_all(int fd, const uint8_t* data, std::size_t size);

  const Kind kind_;
  const FakeScript script_;
  std::string dir_;
  std::string path_;
  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable Mutex mutex_;
  mutable CondVar changed_{&mutex_};
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::unique_ptr<Connection>> connections_ GUARDED_BY(mutex_);
  std::vector<FakeRequest> requests_ GUARDED_BY(mutex_);
  std::vector<uint8_t> greeting_ GUARDED_BY(mutex_);
};

// What a relay does with one answer of the real service before passing it on: `request` is the
// request it answers (zeroed for an id never seen), `header` and `payload` the answer as it came,
// changed in place (the header's payload_size is written as it is left, whatever the payload's
// length). More frames written before or after it go in `before` and `after`.
struct RelayedAnswer {
  protocol::proxy_req request{};
  protocol::proxy_resp header{};
  std::vector<uint8_t> payload;
  std::vector<std::vector<uint8_t>> before;
  std::vector<std::vector<uint8_t>> after;
  // Ends the connection (the client reads its end) once these frames are written: a header left
  // announcing more payload than `payload` holds cuts the answer half-way.
  bool cut = false;
};
using RelayEdit = std::function<void(RelayedAnswer&)>;

// A broken service made of a real one: a socket file of its own (or a TCP port of 127.0.0.1)
// whose connections are relayed to the service's socket file, each request passed on as it came,
// each answer through `edit`. Thread-safe: two threads per connection; the edit runs on the
// answers' thread of each one.
class FakeRelay {
 public:
  FakeRelay(std::string upstream_path, RelayEdit edit,
            FakeProxyServer::Kind kind = FakeProxyServer::Kind::kSocketFile);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }  // socket file
  [[nodiscard]] uint16_t port() const { return port_; }            // TCP
  // Encodes `header` followed by `payload` as one frame.
  static std::vector<uint8_t> frame(const protocol::proxy_resp& header,
                                    const std::vector<uint8_t>& payload);

 private:
  struct Link {
    int client = -1;
    int upstream = -1;
    std::thread requests;
    std::thread answers;
    Mutex mutex;
    std::vector<protocol::proxy_req> sent GUARDED_BY(mutex);  // requests not yet answered
  };
  void accept_loop();
  static void pass_requests(Link* link);
  void pass_answers(Link* link);

  const std::string upstream_;
  const RelayEdit edit_;
  std::string dir_;
  std::string path_;
  const std::string host_ = "127.0.0.1";  // the relay listens on loopback only
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  Mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_ GUARDED_BY(mutex_);
};

}  // namespace vlt::zeu::fakes
