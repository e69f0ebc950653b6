/*
 * A fake proxy for client tests listens on a socket file in a fresh temporary directory or on a
 * free TCP port. An acceptor thread takes connections and starts one reader thread per connection.
 * Each reader sends the greeting, reads framed requests with any descriptors passed along, records
 * them, and answers as the script or default action says: replies can be delayed, split into
 * pieces, held back or followed by a close. Connections, requests and the greeting are shared
 * under mutex_, and changed_ is signalled on each new connection, request and end so the wait
 * methods can watch them. FakeRelay sits between a client and an upstream socket file, pairing
 * each answer with its request and letting an edit callback rewrite it. Both destructors wake
 * their acceptor through a pipe, shut the sockets down, join the threads and remove the socket
 * file.
 */
#include "testing/fake_proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vlt::zeu::fakes {
namespace {

// A request payload larger than this is not kept (tests never send one).
constexpr uint64_t kMaxKeptPayload = 64ULL << 20;

// Reads exactly `size` bytes, never more, so descriptors passed along are taken with the bytes of
// the request they came with and appended to `fds`. False at end of stream or on an error.
bool read_full(int fd, uint8_t* data, std::size_t size, std::vector<int>* fds) {
  std::size_t done = 0;
  while (done < size) {
    iovec iov{data + done, size - done};
    // This leaves room for 16 descriptors per recvmsg; a message carrying more has its control
    // data cut short.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive.
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Descriptors are collected before the end-of-stream check, so those already received sit in
    // fds and the caller closes them on failure too.
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr;
         c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // For example, a cmsg_len of CMSG_LEN(8) holds two descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int received = -1;
          // memcpy is used because CMSG_DATA need not be aligned for an int.
          std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          fds->push_back(received);
        }
      }
    }
    // A return of 0 is end of stream and a negative one is a real error. Both give false even when
    // part of the buffer was filled.
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// This closes each descriptor but leaves the numbers in the vector.
void close_all(std::vector<int>* fds) {
  for (const int fd : *fds) {
    ::close(fd);
  }
}

// Callers call this right after the failing system call, so errno still describes it.
void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// The next connection on `listen_fd`, or -1 once `wake_fd` is readable (the fake is stopping)
// or the wait fails.
int accept_next(int listen_fd, int wake_fd) {
  // The poll has no timeout, so only a connection, the wake byte or an error ends the wait.
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    // The wake pipe is checked first, so stopping wins even when a connection is pending at the
    // same time.
    if (fds[1].revents != 0) {
      return -1;
    }
    // A failed accept goes back to waiting rather than ending the loop.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      return fd;
    }
  }
}

// A TCP socket bound to a free port of `host` (written to `*port`), not yet listening.
int bind_tcp(const std::string& host, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, and getsockname then reads which one it chose.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("bind tcp");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

FakeAction default_action(const FakeRequest& request, int32_t validation_status, int32_t status) {
  FakeReply reply;
  // Only the version-validation request gets validation_status. Every other request gets status,
  // as one reply with no close.
  reply.status = request.header.req_type == protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE
                     ? validation_status
                     : status;
  return FakeAction{{reply}, false};
}

FakeProxyServer::FakeProxyServer(Kind kind, FakeScript script, bool listen_now,
                                 const std::string& socket_name, std::string tcp_host)
    : kind_(kind), script_(std::move(script)), host_(std::move(tcp_host)) {
  if (::pipe(wake_pipe_) != 0) {
    fail("pipe");
  }
  if (kind_ == Kind::kSocketFile) {
    char dir_template[] = "/tmp/oxa_fake_proxy_XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
      fail("mkdtemp");
    }
    dir_ = dir_template;
    path_ = dir_ + "/" + socket_name;
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    // sun_path needs room for the terminating NUL, hence >=.
    if (path_.size() >= sizeof(address.sun_path)) {
      throw std::runtime_error("socket file path too long: " + path_);
    }
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path_.c_str());
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      fail("bind socket file");
    }
  } else {
    listen_fd_ = bind_tcp(host_, &port_);
  }
  // Until listen() runs, the socket is bound but not listening, so clients that connect are
  // refused.
  if (listen_now) {
    listen();
  }
}

FakeProxyServer::~FakeProxyServer() {
  {
    MutexLock lock(mutex_);
    // This is set under the lock so that a connection the acceptor takes after it is closed rather
    // than served.
    stopping_ = true;
  }
  const char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  std::vector<Connection*> connections;
  {
    MutexLock lock(mutex_);
    for (auto& c : connections_) {
      ::shutdown(c->fd, SHUT_RDWR);
      connections.push_back(c.get());
    }
  }
  for (Connection* c : connections) {
    if (c->reader.joinable()) {
      // Each fd is closed only after its reader is joined, so no reader ever uses a closed number.
      c->reader.join();
    }
    ::close(c->fd);
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  // The path is set only for the socket-file kind.
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
}

void FakeProxyServer::set_greeting(std::vector<uint8_t> bytes) {
  MutexLock lock(mutex_);
  // Each reader copies the greeting when it starts, so a change reaches only connections served
  // after it.
  greeting_ = std::move(bytes);
}

void FakeProxyServer::listen() {
  if (::listen(listen_fd_, 128) != 0) {
    fail("listen");
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FakeProxyServer::accept_loop() {
  while (true) {
    const int fd = accept_next(listen_fd_, wake_pipe_[0]);
    if (fd < 0) {
      return;
    }
    MutexLock lock(mutex_);
    // After the destructor sets stopping_, a late connection is closed here, so no reader is
    // started for it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    // The index is the connection's place in connections_. The entries are unique_ptrs, so the
    // Connection stays put as the vector grows.
    const int index = static_cast<int>(connections_.size());
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->reader = std::thread([this, index] { serve(index); });
    changed_.signal_all();
  }
}

void FakeProxyServer::serve(int index) {
  Connection* connection = nullptr;
  std::vector<uint8_t> greeting;
  {
    MutexLock lock(mutex_);
    connection = connections_[static_cast<std::size_t>(index)].get();
    // The greeting is copied under the lock and sent outside it. An empty greeting sends nothing.
    greeting = greeting_;
  }
  const int fd = connection->fd;
  write_all(fd, greeting.data(), greeting.size());
  while (true) {
    uint8_t header_bytes[protocol::kHeaderSize];
    FakeRequest request;
    request.connection = index;
    // Any error, bad header or oversized payload ends this connection, and the descriptors
    // received so far are closed.
    if (!read_full(fd, header_bytes, sizeof(header_bytes), &request.fds) ||
        protocol::decode(header_bytes, &request.header) != ZQ_SUCCESS ||
        request.header.payload_size > kMaxKeptPayload) {
      close_all(&request.fds);
      break;
    }
    // A payload size of 0 reads nothing and succeeds at once.
    request.payload.resize(request.header.payload_size);
    if (!read_full(fd, request.payload.data(), request.payload.size(), &request.fds)) {
      close_all(&request.fds);
      break;
    }
    {
      MutexLock lock(mutex_);
      // The request is recorded before the script runs, so wait_for_requests sees it even while
      // the script blocks or delays.
      requests_.push_back(request);
      changed_.signal_all();
    }
    const FakeAction action = script_ ? script_(request) : default_action(request);
    // Passed descriptors are closed once the script returns, so a script that keeps one must
    // duplicate it.
    close_all(&request.fds);
    for (const FakeReply& reply : action.replies) {
      if (reply.delay.count() > 0) {
        std::this_thread::sleep_for(reply.delay);
      }
      std::vector<uint8_t> bytes = frame(request.header, reply);
      if (reply.hold) {
        // Held replies pile up and are sent at the front of the next reply that is not held, even
        // one answering a later request.
        connection->held.insert(connection->held.end(), bytes.begin(), bytes.end());
        continue;
      }
      bytes.insert(bytes.begin(), connection->held.begin(), connection->held.end());
      connection->held.clear();
      std::size_t offset = 0;
      // The bytes go out in pieces with a pause after each, then the rest. For 30 bytes, pieces
      // {4, 10} write 4, 10 and then 16; a piece larger than what is left is cut to the remainder.
      for (const std::size_t piece : reply.pieces) {
        const std::size_t length = std::min(piece, bytes.size() - offset);
        write_all(fd, bytes.data() + offset, length);
        offset += length;
        // Gives the client time to read each piece on its own.
        std::this_thread::sleep_for(reply.piece_pause);
      }
      write_all(fd, bytes.data() + offset, bytes.size() - offset);
    }
    if (action.close) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  MutexLock lock(mutex_);
  // This is set however the loop ended: a client close, a read error, a script close or
  // drop_connections.
  connection->closed_by_peer = true;
  changed_.signal_all();
}

void FakeProxyServer::write_all(int fd, const uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE. Errors then end the write
    // silently.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // the client went away
    }
    done += static_cast<std::size_t>(n);
  }
}

void FakeProxyServer::drop_connections() {
  MutexLock lock(mutex_);
  for (auto& c : connections_) {
    ::shutdown(c->fd, SHUT_RDWR);
  }
}

void FakeProxyServer::send_raw(const std::vector<uint8_t>& bytes, int connection) {
  int fd = -1;
  {
    MutexLock lock(mutex_);
    if (connections_.empty()) {
      return;
    }
    // A negative connection means the newest one. An index out of range throws from at().
    const std::size_t index =
        connection < 0 ? connections_.size() - 1 : static_cast<std::size_t>(connection);
    fd = connections_.at(index)->fd;
  }
  write_all(fd, bytes.data(), bytes.size());
}

std::vector<FakeRequest> FakeProxyServer::requests() const {
  MutexLock lock(mutex_);
  return requests_;
}

// This counts every request recorded on any connection since the start.
bool FakeProxyServer::wait_for_requests(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  return changed_.wait_for(timeout,
                           [&]() NO_THREAD_SAFETY_ANALYSIS { return requests_.size() >= count; });
}

std::size_t FakeProxyServer::unread_bytes(int connection) const {
  MutexLock lock(mutex_);
  if (connections_.empty()) {
    return 0;
  }
  const std::size_t index =
      connection < 0 ? connections_.size() - 1 : static_cast<std::size_t>(connection);
  int waiting = 0;
  // FIONREAD gives the bytes the client sent that the reader has not taken yet, and 0 if the ioctl
  // fails.
  return ::ioctl(connections_.at(index)->fd, FIONREAD, &waiting) == 0
             ? static_cast<std::size_t>(waiting)
             : 0;
}

int FakeProxyServer::connection_count() const {
  MutexLock lock(mutex_);
  return static_cast<int>(connections_.size());
}

bool FakeProxyServer::wait_for_connections(int count, std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  return changed_.wait_for(timeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return static_cast<int>(connections_.size()) >= count;
  });
}

bool FakeProxyServer::wait_for_client_close(std::chrono::milliseconds timeout) const {
  MutexLock lock(mutex_);
  return changed_.wait_for(timeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
    // With no connections, all_of holds at once and the wait returns true.
    return std::all_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c->closed_by_peer; });
  });
}

std::vector<uint8_t> FakeProxyServer::frame(const protocol::proxy_req& request,
                                            const FakeReply& reply) {
  protocol::proxy_resp header = protocol::make_response(
      request, reply.status, reply.payload_size.value_or(reply.payload.size()));
  if (reply.resp_id) {
    header.resp_id = *reply.resp_id;
  }
  if (!reply.fields.empty()) {
    // Raw fields overwrite the start of the union and are cut to its size.
    std::memcpy(header.u.raw, reply.fields.data(),
                std::min(reply.fields.size(), sizeof(header.u.raw)));
  }
  std::vector<uint8_t> bytes(protocol::kHeaderSize);
  protocol::encode(header, std::span<uint8_t, protocol::kHeaderSize>(bytes.data(), bytes.size()));
  bytes.insert(bytes.end(), reply.payload.begin(), reply.payload.end());
  return bytes;
}

// ----- the relay -------------------------------------------------------------------------------

namespace {

// A socket file of its own in a fresh temporary directory, listening.
int listen_on_socket_file(std::string* dir, std::string* path) {
  char dir_template[] = "/tmp/oxa_fake_relay_XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    fail("mkdtemp");
  }
  *dir = dir_template;
  *path = *dir + "/relay.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path->c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 128) != 0) {
    fail("relay socket file");
  }
  return fd;
}

// This returns -1 if the connect fails and the socket call's own result if the socket cannot be
// made.
int connect_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// It works like write_all but reports failure, so the relay loops know when to stop.
bool send_all(int fd, const uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FakeRelay::FakeRelay(std::string upstream_path, RelayEdit edit, FakeProxyServer::Kind kind)
    : upstream_(std::move(upstream_path)), edit_(std::move(edit)) {
  if (::pipe(wake_pipe_) != 0) {
    fail("pipe");
  }
  if (kind == FakeProxyServer::Kind::kTcp) {
    listen_fd_ = bind_tcp(host_, &port_);
    if (::listen(listen_fd_, 128) != 0) {
      fail("relay tcp");
    }
  } else {
    listen_fd_ = listen_on_socket_file(&dir_, &path_);
  }
  // The relay listens and accepts from construction on; it has no separate listen step.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeRelay::~FakeRelay() {
  const char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
  // Only the wake byte ends the acceptor here. Each link is then shut down on both sockets so both
  // of its threads end before being joined outside the lock.
  acceptor_.join();
  std::vector<Link*> links;
  {
    MutexLock lock(mutex_);
    for (auto& link : links_) {
      ::shutdown(link->client, SHUT_RDWR);
      ::shutdown(link->upstream, SHUT_RDWR);
      links.push_back(link.get());
    }
  }
  for (Link* link : links) {
    link->requests.join();
    link->answers.join();
    ::close(link->client);
    ::close(link->upstream);
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
}

void FakeRelay::accept_loop() {
  while (true) {
    const int client = accept_next(listen_fd_, wake_pipe_[0]);
    if (client < 0) {
      return;
    }
    // Each client gets a fresh upstream connection of its own. If upstream refuses, that client is
    // closed and the loop goes on.
    const int upstream = connect_socket_file(upstream_);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->upstream = upstream;
    Link* raw = link.get();
    MutexLock lock(mutex_);
    links_.push_back(std::move(link));
    // The threads start under the lock, so the destructor's snapshot always finds them started.
    raw->requests = std::thread([raw] { pass_requests(raw); });
    raw->answers = std::thread([this, raw] { pass_answers(raw); });
  }
}

// The loop ends on a client close, a bad header or an upstream send failure. The upstream is then
// only half-closed for writing, so answers still in flight can come back.
void FakeRelay::pass_requests(Link* link) {
  while (true) {
    uint8_t header_bytes[protocol::kHeaderSize];
    std::vector<int> fds;
    protocol::proxy_req header{};
    std::vector<uint8_t> payload;
    bool whole = read_full(link->client, header_bytes, sizeof(header_bytes), &fds) &&
                 protocol::decode(header_bytes, &header) == ZQ_SUCCESS &&
                 header.payload_size <= kMaxKeptPayload;
    if (whole) {
      payload.resize(header.payload_size);
      whole = read_full(link->client, payload.data(), payload.size(), &fds);
    }
    close_all(&fds);  // descriptors are not passed on: the tests relay plain bytes
    if (!whole) {
      break;
    }
    {
      MutexLock lock(link->mutex);
      // The header is recorded before forwarding, so pass_answers can pair the answer with it by
      // id.
      link->sent.push_back(header);
    }
    if (!send_all(link->upstream, header_bytes, sizeof(header_bytes)) ||
        !send_all(link->upstream, payload.data(), payload.size())) {
      break;
    }
  }
  ::shutdown(link->upstream, SHUT_WR);
}

void FakeRelay::pass_answers(Link* link) {
  while (true) {
    uint8_t header_bytes[protocol::kHeaderSize];
    std::vector<int> fds;
    RelayedAnswer answer;
    bool whole = read_full(link->upstream, header_bytes, sizeof(header_bytes), &fds) &&
                 protocol::decode(header_bytes, &answer.header) == ZQ_SUCCESS &&
                 answer.header.payload_size <= kMaxKeptPayload;
    if (whole) {
      answer.payload.resize(answer.header.payload_size);
      whole = read_full(link->upstream, answer.payload.data(), answer.payload.size(), &fds);
    }
    close_all(&fds);
    if (!whole) {
      break;
    }
    {
      MutexLock lock(link->mutex);
      const uint64_t id = answer.header.resp_id;
      // The oldest pending request whose req_id equals the answer's resp_id is paired with it and
      // removed. An unmatched answer keeps a default request.
      const auto it = std::find_if(link->sent.begin(), link->sent.end(),
                                   [id](const protocol::proxy_req& r) { return r.req_id == id; });
      if (it != link->sent.end()) {
        answer.request = *it;
        link->sent.erase(it);
      }
    }
    if (edit_) {
      // The edit may rewrite the header or payload, add bytes before or after the answer, or set
      // cut.
      edit_(answer);
    }
    std::vector<uint8_t> bytes;
    for (const auto& extra : answer.before) {
      bytes.insert(bytes.end(), extra.begin(), extra.end());
    }
    // The answer is framed after the edit, and the header is taken as given, so its payload_size
    // is not recomputed from an edited payload.
    const std::vector<uint8_t> own = frame(answer.header, answer.payload);
    bytes.insert(bytes.end(), own.begin(), own.end());
    for (const auto& extra : answer.after) {
      bytes.insert(bytes.end(), extra.begin(), extra.end());
    }
    // With cut set, this answer is still sent before the relay stops answering and half-closes the
    // client.
    if (!send_all(link->client, bytes.data(), bytes.size()) || answer.cut) {
      break;
    }
  }
  ::shutdown(link->client, SHUT_WR);
}

// The header is encoded as is, with the payload appended.
std::vector<uint8_t> FakeRelay::frame(const protocol::proxy_resp& header,
                                      const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> bytes(protocol::kHeaderSize);
  protocol::encode(header, std::span<uint8_t, protocol::kHeaderSize>(bytes.data(), bytes.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

}  // namespace vlt::zeu::fakes
