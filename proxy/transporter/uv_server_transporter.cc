#include "proxy/transporter/uv_server_transporter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <oxa/zq_status.h>

#include "conf_mgmnt/wide_text.h"
#include "proxy/client_manager/connected_client_manager.h"
#include "proxy/transporter/keep_alive.h"
#include "proxy/transporter/peer_identity.h"

namespace vlt::zeu::proxy::transporter {
namespace {

// Connections taken from one listener at one wake-up: the loop then serves the other listeners
// and the connections before it takes more.
constexpr int kAcceptBatch = 64;
// The listeners' backlogs, where 128 was the documented one for both. Each holds the connects that
// come while the loop is busy elsewhere (a flood of TCP connections), so that a burst of several
// local users' non-blocking connects at once (hundreds) is not refused with EAGAIN, which 128 did.
// The socket file's is no deeper than that: a user connecting and closing in a loop keeps it full,
// and every other user's connect waits behind the whole queue (the system's most, 4,096, made
// them wait ten times as long); a blocked connect to a full socket file is let in as soon as the
// loop takes one, and the last of 512 is taken within eight accept batches. TCP's is the
// system's most: a full TCP queue drops a connect's first packet, and its client tries again only
// a second or more later.
constexpr int kSocketFileBacklog = 8 * kAcceptBatch;
constexpr int kTcpBacklog = SOMAXCONN;

// uv_strerror of a libuv result; libuv has no text for 0 (and leaks the one it makes up).
const char* status_text(int r) { return r == 0 ? "success" : uv_strerror(r); }

void free_async(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }
void free_stream(uv_handle_t* handle) { delete reinterpret_cast<StreamHandle*>(handle); }

// True when `path` is a socket file that nobody listens on any more: a connect to it is refused.
bool is_stale_socket(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool refused =
      connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// What made binding the socket file `path` fail, in words: libuv reports a missing directory as
// permission denied, and a directory or regular file in the way as an address in use.
std::string bind_failure_text(const std::string& path, int r) {
  const std::filesystem::path file(path);
  std::error_code error;
  const std::filesystem::path dir =
      file.has_parent_path() ? file.parent_path() : std::filesystem::current_path(error);
  if (!std::filesystem::is_directory(dir, error)) {
    return "its directory " + dir.string() + " does not exist";
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return "it is a directory";
    }
    if (!S_ISSOCK(st.st_mode)) {
      return "a file that is not a socket is in its place";
    }
    if (r == UV_EADDRINUSE) {
      return "another program listens on it";
    }
  }
  return uv_strerror(r);
}

// True when the peer of the accepted, non-blocking `fd` has closed (or reset) its end without a
// byte left to read: there is nothing to serve on it.
bool peer_gone_unheard(int fd) {
  uint8_t byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

// ----- listeners -------------------------------------------------------------------------------

UVListener::UVListener(std::string name, uv_loop_t* loop,
                       std::weak_ptr<IServerTransporter> transporter, int32_t kind,
                       const char* logger_name)
    : name_(std::move(name)),
      loop_(loop),
      transporter_(std::move(transporter)),
      kind_(kind),
      logger_(logger::get_logger(logger_name)) {}

void UVListener::link_handle() {
  self_ref_ = new std::shared_ptr<UVListener>(shared_from_this());
  handle()->data = self_ref_;
  open_handles_ = 1;
}

int UVListener::listen(const std::string& where) {
  const auto failed = [&](const char* what, int r) {
    logger_->error(name_ + ": could not listen on " + where + ": " + what + uv_strerror(r) + " (" +
                   std::to_string(r) + ")");
    return r;
  };
  uv_os_fd_t fd = -1;
  if (const int r = uv_fileno(handle(), &fd); r < 0) {
    return failed("", r);
  }
  if (kind_ == kTcpConnection) {
    // libuv keeps a bind's EADDRINUSE for its own listen; the socket is then still unbound, and a
    // plain listen would bind it to a port of the system's choice.
    sockaddr_in name{};
    socklen_t len = sizeof name;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.sin_port == 0) {
      return failed("", UV_EADDRINUSE);
    }
  }
  if (::listen(fd, kind_ == kTcpConnection ? kTcpBacklog : kSocketFileBacklog) != 0) {
    return failed("", -errno);
  }
  reserve_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  acceptor_fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!acceptor_fd_.valid()) {
    return failed("no copy of the descriptor: ", -errno);
  }
  if (const int r = uv_poll_init(loop_, &acceptor_, acceptor_fd_.get()); r < 0) {
    acceptor_fd_.reset();
    return failed("", r);
  }
  acceptor_.data = self_ref_;
  ++open_handles_;
  if (const int r = uv_poll_start(&acceptor_, UV_READABLE, &UVListener::on_acceptable_cb); r < 0) {
    return failed("", r);
  }
  return 0;
}

void UVListener::exit() {
  if (self_ref_ == nullptr || closed_) {
    return;
  }
  closed_ = true;
  if (open_handles_ > 1) {
    uv_close(reinterpret_cast<uv_handle_t*>(&acceptor_), &UVListener::on_closed);
  }
  uv_close(handle(), &UVListener::on_closed);
}

void UVListener::on_closed(uv_handle_t* handle) {
  auto* ref = static_cast<std::shared_ptr<UVListener>*>(handle->data);
  UVListener* self = ref->get();
  if (--self->open_handles_ == 0) {
    self->acceptor_fd_.reset();  // out of the loop's watch list with its handle
    self->self_ref_ = nullptr;
    delete ref;  // may destroy the listener
  }
}

void UVListener::on_acceptable_cb(uv_poll_t* handle, int status, int /*events*/) {
  const std::shared_ptr<UVListener> self = *static_cast<std::shared_ptr<UVListener>*>(handle->data);
  if (status < 0) {
    self->logger_->error(self->name_, ": the listening socket failed: ", uv_strerror(status));
    return;
  }
  self->accept_waiting();
}

void UVListener::accept_waiting() {
  // Bounded, like libuv's reads, so that a burst of connections leaves the loop to the others.
  for (int i = 0; i < kAcceptBatch && !closed_; ++i) {
    const int fd = ::accept4(acceptor_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) {
        continue;
      }
      if ((error == EMFILE || error == ENFILE) && refuse_one(error)) {
        continue;  // the next may find a descriptor free again
      }
      if (error != EAGAIN && error != EWOULDBLOCK && error != EMFILE && error != ENFILE) {
        logger_->error(name_, ": accept failed: ", std::strerror(error));
      }
      return;
    }
    auto info = std::make_shared<UVConnectionInfo>();
    info->server = reinterpret_cast<uv_stream_t*>(handle());
    info->kind = kind_;
    info->fd = fd;
    const auto transporter = transporter_.lock();
    if (!transporter) {
      ::close(fd);
      return;
    }
    (void)transporter->on_connect(std::move(info));
  }
}

bool UVListener::refuse_one(int error) {
  if (!reserve_fd_.valid()) {
    return false;
  }
  reserve_fd_.reset();
  int fd = -1;
  do {
    fd = ::accept4(acceptor_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd >= 0) {
    ::close(fd);
  }
  reserve_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd < 0) {
    return false;
  }
  if (const auto transporter = transporter_.lock()) {
    auto info = std::make_shared<UVConnectionInfo>();
    info->server = reinterpret_cast<uv_stream_t*>(handle());
    info->kind = kind_;
    info->status = -error;
    (void)transporter->on_connect(std::move(info));
  }
  return true;
}

UVIPV4Interface::UVIPV4Interface(std::string name, uv_loop_t* loop,
                                 std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> config,
                                 std::weak_ptr<IServerTransporter> transporter)
    : UVListener(std::move(name), loop, std::move(transporter), kTcpConnection, "UVIPV4Interface"),
      config_(std::move(config)) {}

int32_t UVIPV4Interface::init() {
  const int r = uv_tcp_init(loop_, &tcp_);
  logger_->debug(name_, ": uv_tcp_init: ", r);
  if (r != 0) {
    return r;
  }
  link_handle();
  const std::string where = config_->ip_address + ":" + std::to_string(config_->port);
  logger_->debug("ip_addr: ", config_->ip_address, " port: ", config_->port);
  if (const int a = uv_ip4_addr(config_->ip_address.c_str(), config_->port, &addr_); a != 0) {
    logger_->error(name_, ": ip_addr: ", config_->ip_address,
                   " is not an IPv4 address; not listening on it");
    return a;
  }
  if (const int b = uv_tcp_bind(&tcp_, reinterpret_cast<const sockaddr*>(&addr_), 0); b != 0) {
    logger_->error(name_ + ": could not bind " + where + ": " + uv_strerror(b) + " (" +
                   std::to_string(b) + ")");
    return b;
  }
  // libuv reports a port in use only here.
  if (const int l = listen(where); l != 0) {
    return l;
  }
  usable_ = true;
  return 0;
}

uint16_t UVIPV4Interface::bound_port() {
  if (!usable_) {
    return 0;
  }
  sockaddr_in name{};
  int len = sizeof name;
  if (uv_tcp_getsockname(&tcp_, reinterpret_cast<sockaddr*>(&name), &len) != 0) {
    return 0;
  }
  return ntohs(name.sin_port);
}

UVUnixInterface::UVUnixInterface(std::string name, uv_loop_t* loop,
                                 std::shared_ptr<conf_mgmnt::proxy::UnixInterface> config,
                                 std::weak_ptr<IServerTransporter> transporter)
    : UVListener(std::move(name), loop, std::move(transporter), kPipeConnection, "UVUnixInterface"),
      config_(std::move(config)),
      path_(conf_mgmnt::to_narrow(config_->path)) {}

int32_t UVUnixInterface::init() {
  const int r = uv_pipe_init(loop_, &pipe_, 0);
  logger_->debug(name_, ": uv_pip_init: ", r);
  if (r != 0) {
    return r;
  }
  link_handle();
  if (path_.empty() || path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    // libuv would bind a shortened path: a different file than the one configured.
    logger_->error(name_, ": socket path is empty or too long: ", path_);
    return UV_ENAMETOOLONG;
  }
  if (is_stale_socket(path_)) {
    logger_->info(name_, ": removing the socket file of an earlier run: ", path_);
    (void)unlink(path_.c_str());
  }
  const int b = uv_pipe_bind(&pipe_, path_.c_str());
  logger_->debug(name_, ": uv_pip_bid: ", b, " path: ", path_);
  if (b != 0) {
    logger_->error(name_ + ": could not bind " + path_ + ": " + bind_failure_text(path_, b) + " (" +
                   std::to_string(b) + ")");
    return b;
  }
  const int c = uv_pipe_chmod(&pipe_, UV_READABLE | UV_WRITABLE);
  logger_->debug(name_, ": uv_pipe_chmod: ", status_text(c));
  if (const int l = listen(path_); l != 0) {
    return l;
  }
  usable_ = true;
  return 0;
}

// ----- transporter -----------------------------------------------------------------------------

UVServerTransporter::UVServerTransporter(std::string name,
                                         const conf_mgmnt::proxy::Transporter& config,
                                         uv_loop_t* loop,
                                         client_manager::IConnectedClientManager* client_manager,
                                         std::vector<uint32_t> privileged,
                                         std::filesystem::path host_root)
    : loop_(loop != nullptr ? loop : uv_default_loop()),
      config_(config),
      client_manager_(client_manager != nullptr ? client_manager
                                                : client_manager::get_client_manager()),
      privileged_(std::move(privileged)),
      name_(std::move(name)),
      host_root_(std::move(host_root)),
      logger_(logger::get_logger("UVTransporter")) {}

UVServerTransporter::~UVServerTransporter() {
  bool release = false;
  {
    MutexLock lock(mu_);
    release = stop_handle_ != nullptr && !stopped_;
  }
  if (release) {
    // Initialised but never run: let the loop release what init made.
    stop_on_loop();
    uv_run(loop_, UV_RUN_NOWAIT);
  }
  // Clients not started yet are released unstarted.
  (void)starter_.finish(concurrent::JobRunner::Clock::now());
}

void UVServerTransporter::start_client(
    const std::shared_ptr<client_manager::IConnectedClient>& client,
    const std::shared_ptr<UVTransReceiver>& receiver) {
  concurrent::JobRunner::Job job = [client, weak = std::weak_ptr<UVTransReceiver>(receiver),
                                    logger = logger_] {
    int r = ZQ_INTERNAL_ERROR;
    std::string why = "status ";
    try {
      r = client->run();
      why += std::to_string(r);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (r != ZQ_SUCCESS) {
      // Through the repeated-line rule: without threads left, every new connection fails so.
      OXA_LOG_REPEATED(*logger, logger::kError,
                       "the tasks of client " + std::to_string(client->get_id()) +
                           " could not be started (" + why + "); closing its connection");
      if (auto receiver = weak.lock()) {
        receiver->close_soon();
      }
    }
  };
  if (!starter_.post(job)) {
    job();
  }
}

int32_t UVServerTransporter::init() {
  logger_->debug(name_, ": init, interfaces:", config_.interfaces.size());
  {
    MutexLock lock(mu_);
    if (stop_handle_ != nullptr) {
      return ZQ_SUCCESS;
    }
    auto* handle = new uv_async_t{};
    if (const int r = uv_async_init(loop_, handle, &UVServerTransporter::on_stop); r != 0) {
      delete handle;
      logger_->error(name_, ": uv_async_init failed:", uv_strerror(r));
      return ZQ_CONNECTION_ERROR;
    }
    handle->data = this;
    stop_handle_ = handle;
  }
  // The bounds follow the descriptor limit the service runs under (raised at its start).
  rlimit files{};
  std::size_t limit = std::size_t{1} << 16;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limit = files.rlim_cur;
  }
  Budgets budgets = service_budgets(limit, config_.max_connections_per_user,
                                    config_.max_unfinished_bytes, config_.max_payload_size);
  // What the host lets the service start bounds its connections: each costs threads and
  // descriptors, and other processes of the host need theirs. No fewer than eight users fill the
  // whole.
  const HostLimits host = read_host_limits(host_root_);
  const std::size_t host_bound = host_connection_bound(host);
  const ConnectionBounds bounds =
      connection_bounds(host_bound, config_.max_connections, config_.max_other_host_connections,
                        config_.max_connections_per_user);
  if (bounds.connections_clamped) {
    logger_->warning(name_, ": interface_max_connections ", config_.max_connections,
                     " is more than this host allows the service (", host_bound,
                     "); using ", bounds.connections);
  }
  if (bounds.other_hosts_clamped) {
    logger_->warning(name_, ": interface_max_other_host_connections ",
                     config_.max_other_host_connections,
                     " is more than the service's connections (", bounds.connections, "); using ",
                     bounds.other_host_connections);
  }
  // The default is lowered without a word (the info line below says to what).
  if (bounds.user_clamped &&
      config_.max_connections_per_user != conf_mgmnt::proxy::kDefaultMaxConnectionsPerUser) {
    logger_->warning(name_, ": interface_max_connections_per_user ",
                     config_.max_connections_per_user, " is more than an eighth of the service's ",
                     "connections (", bounds.connections, "); using ", bounds.user_connections);
  }
  budgets.connections = bounds.connections;
  budgets.other_host_connections = bounds.other_host_connections;
  budgets.user_connections = bounds.user_connections;
  budgets.reserved_connections = bounds.reserved_connections;
  logger_->info(name_, ": at most ", budgets.connections, " connections, ",
                budgets.other_host_connections, " of them from other hosts, ",
                budgets.user_connections, " a user (kernel.pid_max ", host.pid_max.value_or(0),
                ", kernel.threads-max ", host.threads_max.value_or(0), ", pids.max ",
                host.pids_max ? std::to_string(*host.pids_max) : "max", ", descriptors ", limit,
                "); the last ", budgets.reserved_connections,
                " kept for root and the service's own user");
  holdings_ = std::make_shared<Holdings>(budgets);
  const std::weak_ptr<IServerTransporter> self = weak_from_this();
  std::set<std::string> socket_files;
  for (const auto& entry : config_.interfaces) {
    if (!entry) {
      continue;
    }
    if (entry->kind == conf_mgmnt::proxy::kIpv4Interface) {
      listeners_.push_back(std::make_shared<UVIPV4Interface>(
          "UVIPV4Interface", loop_,
          std::static_pointer_cast<conf_mgmnt::proxy::IPV4Interface>(entry), self));
      continue;
    }
    auto unix_entry = std::static_pointer_cast<conf_mgmnt::proxy::UnixInterface>(entry);
    // A second listener on the same file would take the first one's file for a stale one.
    const std::string path = conf_mgmnt::to_narrow(unix_entry->path);
    std::error_code error;
    const std::string key = std::filesystem::absolute(path, error).lexically_normal().string();
    if (!socket_files.insert(error ? path : key).second) {
      logger_->error(name_ + ": socket file " + path +
                     " is configured more than once; only its first entry is used");
      continue;
    }
    listeners_.push_back(
        std::make_shared<UVUnixInterface>("UVUnixInterface", loop_, std::move(unix_entry), self));
  }
  try {
    starter_.start();
  } catch (const std::exception& e) {
    logger_->error(name_ + ": no thread for starting clients (" + e.what() +
                   "); clients are started on the loop thread");
  }
  int listening = 0;
  for (const auto& listener : listeners_) {
    if (listener->init() == 0) {
      ++listening;
    }
  }
  return listening > 0 ? ZQ_SUCCESS : ZQ_CONNECTION_ERROR;
}

void UVServerTransporter::run() {
  if (stop_asked()) {
    stop_on_loop();
  }
  const int r = run_connection_loop(loop_);
  logger_->debug(name_, ": uv_run exited with ret: ", r);
}

void UVServerTransporter::exit() {
  MutexLock lock(mu_);
  exit_requested_ = true;
  if (stop_handle_ != nullptr && !stopped_) {
    (void)uv_async_send(stop_handle_);
  }
}

bool UVServerTransporter::stop_asked() {
  MutexLock lock(mu_);
  return exit_requested_;
}

void UVServerTransporter::on_stop(uv_async_t* handle) {
  static_cast<UVServerTransporter*>(handle->data)->stop_on_loop();
}

void UVServerTransporter::stop_on_loop() {
  {
    MutexLock lock(mu_);
    if (stopped_ || stop_handle_ == nullptr) {
      return;
    }
    stopped_ = true;
    uv_close(reinterpret_cast<uv_handle_t*>(stop_handle_), &free_async);
  }
  for (const auto& listener : listeners_) {
    listener->exit();
  }
  listeners_.clear();
  auto receivers = std::move(receivers_);
  for (const auto& weak : receivers) {
    if (auto receiver = weak.lock()) {
      receiver->disconnect();
    }
  }
}

int32_t UVServerTransporter::on_connect(std::shared_ptr<UVConnectionInfo> info) {
  logger_->trace(name_, "-UVServerTransporter::on_connect");
  if (info->status < 0) {
    if (info->status == UV_EMFILE || info->status == UV_ENFILE) {
      // The listener has taken the waiting connection with its reserve descriptor and closed
      // it: the client sees its connection end. Accepting goes on once descriptors are free.
      if (refused_for_descriptors_++ == 0) {
        rlimit files{};
        (void)::getrlimit(RLIMIT_NOFILE, &files);
        logger_->error(name_, ": out of descriptors at accept (", uv_strerror(info->status),
                       ", limit ", files.rlim_cur, "); refusing new connections until some close");
      }
    } else {
      logger_->error(name_, ": accept failed: ", uv_strerror(info->status));
    }
    return info->status;
  }
  if (stop_asked()) {
    // Taken from the backlog after the stop was asked for: the stop meets no client made since.
    ::close(info->fd);
    return ZQ_CONNECTION_ERROR;
  }
  if (refused_for_descriptors_ != 0) {
    logger_->warning(name_, ": accepting connections again; ", refused_for_descriptors_,
                     " refused while out of descriptors");
    refused_for_descriptors_ = 0;
  }
  // A connection whose peer has already gone with nothing sent (a client that connects and closes
  // at once, however often) is closed before anything is made for it: a client, its tasks and
  // their clean-up for each would keep the loop from the connections queued behind it.
  if (peer_gone_unheard(info->fd)) {
    ::close(info->fd);
    return ZQ_CONNECTION_ERROR;
  }
  // A service at its bound spends nothing on a new connection, not even the peer's look-up.
  if (holdings_->at_service_bound()) {
    logger_->log_repeated(service_full_line_, logger::kWarning, name_, ": the service has ",
                          holdings_->budgets().connections,
                          " connections, as many as it may; refusing new ones");
    ::close(info->fd);
    return ZQ_CONNECTION_ERROR;
  }
  const bool tcp = info->kind == kTcpConnection;
  // Where only the connections kept for privileged peers are left, the peer's uid is all that is
  // asked of the kernel before every other peer is refused (a socket table, the user database and
  // a line each are spent only on the privileged).
  if (holdings_->reserve_only() && !is_privileged(peer_uid(info->fd, tcp), privileged_)) {
    log_reserve_refusal();
    ::close(info->fd);
    return ZQ_CONNECTION_ERROR;
  }
  // Taken once, while the peer is surely connected: the files the client names open with its
  // rights, and its connections count under its user. Before anything is made for it: a user at
  // its bound costs the service no task.
  PeerIdentity peer = identify_peer(info->fd, tcp, *logger_);
  const bool privileged = is_privileged(peer, privileged_);
  Refused refused = Refused::kNot;
  auto holdings = holdings_->open(peer.user, peer.other_host, privileged, &refused);
  if (!holdings) {
    if (refused == Refused::kReserve) {
      log_reserve_refusal();
    } else if (refused == Refused::kService) {
      logger_->log_repeated(service_full_line_, logger::kWarning, name_, ": the service has ",
                            holdings_->budgets().connections,
                            " connections, as many as it may; refusing new ones");
    } else if (refused == Refused::kOtherHosts) {
      logger_->log_repeated(other_hosts_full_line_, logger::kWarning, name_,
                            ": other hosts have ", holdings_->budgets().other_host_connections,
                            " connections, as many as they may together; refusing ", peer.user);
    } else if (refused_for_user_++ == 0) {
      logger_->log_repeated(refused_line_, logger::kWarning, name_, ": user ", peer.user, " has ",
                            holdings_->budgets().user_connections,
                            " connections open, as many as one user may; refusing its new ones");
    }
    ::close(info->fd);
    return ZQ_CONNECTION_ERROR;
  }
  refused_for_user_ = 0;
  auto connection = std::make_unique<StreamHandle>();
  std::memset(connection.get(), 0, sizeof(StreamHandle));
  uv_loop_t* const loop = info->server->loop;
  const auto log_failure = [this](const char* what, int r) {
    logger_->error(what, r, " uv_strerror=", uv_strerror(r));
  };
  int r = 0;
  if (info->kind == kTcpConnection) {
    if (r = uv_tcp_init(loop, &connection->tcp); r < 0) {
      log_failure("on_connect: uv_tcp_init failed. ret_status=", r);
      ::close(info->fd);
      return ZQ_CONNECTION_ERROR;
    }
  } else if (r = uv_pipe_init(loop, &connection->pipe, 0); r < 0) {
    log_failure("on_connect: uv_pipe_init failed. ret_status=", r);
    ::close(info->fd);
    return ZQ_CONNECTION_ERROR;
  }
  r = info->kind == kTcpConnection ? uv_tcp_open(&connection->tcp, info->fd)
                                    : uv_pipe_open(&connection->pipe, info->fd);
  if (r < 0) {
    log_failure("on_connect: the accepted connection could not be opened. ret_status=", r);
    ::close(info->fd);
    uv_close(&connection.release()->handle, &free_stream);
    return ZQ_CONNECTION_ERROR;
  }
  if (info->kind == kTcpConnection) {
    if (r = uv_tcp_nodelay(&connection->tcp, 1); r < 0) {
      log_failure("on_connect: uv_tcp_nodelay ret_status=", r);
    }
    if (const int error = set_keep_alive(info->fd); error != 0) {
      logger_->warning(name_, ": keep-alive could not be set on a TCP connection (",
                       std::strerror(error), "); a peer that vanishes holds it until it closes");
    }
  }
  auto self = shared_from_this();
  const auto client = client_manager_->create_client();
  if (!client || !*client) {
    logger_->error(name_, ": failed to create");
    uv_close(&connection.release()->handle, &free_stream);
    return ZQ_CONNECTION_ERROR;
  }
  logger_->debug(name_, ": successfuly created a  client handle");
  auto receiver = std::make_shared<UVTransReceiver>("UVTransReceiver", std::move(connection), self,
                                                    *client, std::move(holdings));
  std::erase_if(receivers_, [](const auto& weak) { return weak.expired(); });
  receivers_.push_back(receiver);
  (*client)->set_file_user(std::move(peer.files));
  (*client)->set_privileged(privileged);
  (void)(*client)->set_transreceiver(receiver);
  (void)(*client)->init();
  receiver->init();
  if (r = receiver->run(); r < 0) {
    // A connection that is never read would keep its client (and its tasks) forever.
    log_failure("on_connect: the connection's reads did not start. ret_status=", r);
    receiver->disconnect();
    return ZQ_CONNECTION_ERROR;
  }
  // Requests that arrive before the tasks run wait in the client's queues.
  start_client(*client, receiver);
  return 0;
}

void UVServerTransporter::log_reserve_refusal() {
  const Budgets& budgets = holdings_->budgets();
  logger_->log_repeated(reserve_line_, logger::kWarning, name_, ": the service has ",
                        budgets.connections - budgets.reserved_connections,
                        " connections, as many as it may but for the ",
                        budgets.reserved_connections,
                        " kept for root and its own user; refusing new ones from others");
}

int32_t UVServerTransporter::disconnect(uint64_t client_id) {
  logger_->debug(name_, ": disconnecing client: ", client_id);
  client_manager_->remove_client(client_id);
  return 0;
}

std::shared_ptr<IServerTransporter> TransporterFactory::get_transporter(
    const conf_mgmnt::proxy::Transporter& config) {
  static const logger::LoggerPtr logger = logger::get_logger("TransporterFactory");
  if (config.type != conf_mgmnt::proxy::TransporterType::UV_TRANSPORTER) {
    return nullptr;
  }
  logger->trace("TransporterFactory::get_transporter UV_TRANSPORTER is created");
  return std::make_shared<UVServerTransporter>("UVServerTransporter", config);
}

}  // namespace vlt::zeu::proxy::transporter
