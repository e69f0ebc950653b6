#include "client_lib/transporter/uv_connector.h"

#include <oxa/zq_status.h>

#include <cstring>
#include <string>
#include <utility>

#include "client_lib/transporter/connection_address.h"
#include "client_lib/transporter/descriptor_ledger.h"
#include "client_lib/transporter/tcp_liveness.h"
#include "common/logging/repeated_line.h"

namespace vlt::zeu::client_lib {

UVConnector::UVConnector(std::string name, std::string logger_name,
                         std::shared_ptr<UVEventLoop> loop, std::weak_ptr<ITransporter> owner,
                         std::string address)
    : name_(std::move(name)),
      address_(std::move(address)),
      logger_(logger::get_logger(logger_name, logger_name)),
      loop_(std::move(loop)),
      owner_(std::move(owner)) {}

std::shared_ptr<ITransceiver> UVConnector::connect(std::shared_ptr<Protocol> protocol) {
  auto attempt = std::make_shared<ConnectAttempt>();
  if (loop_->post([self = shared_from_this(), attempt] { self->start_attempt(attempt); }) !=
      ZQ_SUCCESS) {
    return nullptr;
  }
  StreamBox* stream = nullptr;
  bool connected = false;
  bool liveness_set = false;
  const char* refused_option = nullptr;
  int refused_error = 0;
  {
    MutexLock lock(attempt->mutex);
    const auto deadline = std::chrono::steady_clock::now() + kConnectAttemptTimeout;
    while (!attempt->done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        break;
      }
      attempt->cv.wait_for(deadline - now);
    }
    if (!attempt->done) {
      attempt->abandoned = true;
    } else if (attempt->status >= 0) {
      stream = attempt->stream;
      connected = true;
      liveness_set = attempt->liveness_set;
      refused_option = attempt->refused_option;
      refused_error = attempt->refused_error;
    }
  }
  if (!connected) {
    // A pending connect is cancelled with its handle; a late success is closed by its callback.
    (void)loop_->post([attempt] {
      if (attempt->box != nullptr) {
        close_stream(attempt->box);
        attempt->box = nullptr;
      }
    });
    return nullptr;
  }
  auto owner = owner_.lock();
  if (!owner) {
    (void)loop_->post([stream] { close_stream(stream); });
    return nullptr;
  }
  if (refused_option != nullptr) {
    // Through the repeated-line rule, not once per call: every connection meets such a kernel.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, ": the kernel refused the socket option",
                     refused_option, "(" + std::string(std::strerror(refused_error)) + ");",
                     "the connection is left to the kernel's own limits");
  }
  return owner->on_connect(
      std::make_shared<UVConnectionInfo>(UVConnectionInfo{stream, 0, liveness_set}),
      std::move(protocol));
}

int32_t UVConnector::run() {
  logger_->warning("not implemented");
  return ZQ_SUCCESS;
}

int32_t UVConnector::exit() {
  // Each attempt's handle is closed by the attempt itself; the connector holds none.
  return ZQ_SUCCESS;
}

void UVConnector::start_attempt(const std::shared_ptr<ConnectAttempt>& attempt) {
  {
    MutexLock lock(attempt->mutex);
    if (attempt->abandoned) {
      return;
    }
  }
  auto* box = new StreamBox();
  if (const int32_t rc = init_handle(loop_->loop(), box); rc < 0) {
    delete box;  // not registered with the loop
    finish(*attempt, rc, nullptr);
    return;
  }
  box->attempt = attempt;
  attempt->box = box;
  int32_t rc = 0;
  {
    // The connect opens the attempt's descriptor, recorded with it at one moment for a fork.
    DescriptorChange change;
    rc = start_connect(box);
    if (uv_os_fd_t fd = -1; uv_fileno(&box->handle.handle, &fd) == 0) {
      change.opened(fd);
      box->recorded_fd = fd;
    }
  }
  if (rc < 0) {
    // Through the repeated-line rule, not once per call: a caller retries a creation at will.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": connect could not start err=", rc,
                     " str=", uv_strerror(rc));
    box->attempt.reset();
    attempt->box = nullptr;
    close_stream(box);
    finish(*attempt, rc, nullptr);
  }
}

void UVConnector::on_connect_done(uv_connect_t* request, int status) {
  auto* box = static_cast<StreamBox*>(request->handle->data);
  const std::shared_ptr<ConnectAttempt> attempt = std::move(box->attempt);
  if (!attempt) {
    close_stream(box);
    return;
  }
  attempt->box = nullptr;
  // Deviation: the TCP connector sets keep-alive and a user time-out on its connection (the
  // connector is documented without socket options), so that a service whose host vanished
  // without a word is found within a minute (tcp_liveness.h) instead of when the kernel's
  // retransmissions give up, a quarter of an hour later. An option the kernel refuses leaves the
  // connection as the documented connector makes it: kept, with the kernel's own limits.
  bool liveness_set = false;
  const char* refused_option = nullptr;
  int refused_error = 0;
  if (uv_os_fd_t fd = -1; status >= 0 && request->handle->type == UV_TCP &&
                          uv_fileno(reinterpret_cast<uv_handle_t*>(request->handle), &fd) == 0) {
    refused_error = set_tcp_liveness(fd, &refused_option);
    liveness_set = refused_error == 0;
  }
  bool handed_over = false;
  {
    MutexLock lock(attempt->mutex);
    if (!attempt->abandoned) {
      attempt->done = true;
      attempt->status = status;
      if (status >= 0) {
        attempt->stream = box;
        attempt->liveness_set = liveness_set;
        attempt->refused_option = refused_option;
        attempt->refused_error = refused_error;
        handed_over = true;
      }
      attempt->cv.signal_all();
    }
  }
  if (!handed_over) {
    close_stream(box);  // a failed or abandoned attempt's handle is never used again
  }
}

void UVConnector::finish(ConnectAttempt& attempt, int32_t status, StreamBox* stream) {
  MutexLock lock(attempt.mutex);
  if (attempt.abandoned) {
    return;
  }
  attempt.done = true;
  attempt.status = status;
  attempt.stream = stream;
  attempt.cv.signal_all();
}

UVIPV4Transporter::UVIPV4Transporter(std::string name, std::shared_ptr<UVEventLoop> loop,
                                     std::weak_ptr<ITransporter> owner, std::string address)
    : UVConnector(std::move(name), "UVIPV4Transporter", std::move(loop), std::move(owner),
                  std::move(address)) {}

int32_t UVIPV4Transporter::init() {
  if (const int rc = parse_tcp_address(address_, &peer_); rc != ZQ_SUCCESS) {
    OXA_LOG_REPEATED(*logger_, logger::kError,
                     rc == ZQ_SESSION_INVALID_TCP_IPV4_PORT ? "invalid tcp ipv4 port in"
                                                            : "invalid tcp ipv4 address in",
                     address_);
    return ZQ_CONNECTION_ERROR;
  }
  return ZQ_SUCCESS;
}

int32_t UVIPV4Transporter::init_handle(uv_loop_t* loop, StreamBox* box) {
  const int rc = uv_tcp_init(loop, &box->handle.tcp);
  logger_->debug(name_, ": uv_tcp_init=", rc);
  if (rc < 0) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to init pipe=", rc, " err=",
                     uv_strerror(rc));
  }
  return rc;
}

int32_t UVIPV4Transporter::start_connect(StreamBox* box) {
  return uv_tcp_connect(&box->connect_request, &box->handle.tcp,
                        reinterpret_cast<const sockaddr*>(&peer_), &UVConnector::on_connect_done);
}

UVUnixTransporter::UVUnixTransporter(std::string name, std::shared_ptr<UVEventLoop> loop,
                                     std::weak_ptr<ITransporter> owner, std::string path)
    : UVConnector(std::move(name), "UVUnixTransporter", std::move(loop), std::move(owner),
                  std::move(path)) {}

int32_t UVUnixTransporter::init() {
  if (check_socket_path(address_) != ZQ_SUCCESS) {
    OXA_LOG_REPEATED(*logger_, logger::kError, "invalid socket file path of", address_.size(),
                     "bytes (at most", kMaxSocketPathLength, "):", address_);
    return ZQ_CONNECTION_ERROR;
  }
  return ZQ_SUCCESS;
}

int32_t UVUnixTransporter::init_handle(uv_loop_t* loop, StreamBox* box) {
  // Handle passing stays off, as on the service's side.
  const int rc = uv_pipe_init(loop, &box->handle.pipe, 0);
  if (rc < 0) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to init pipe= ", rc, " err=",
                     uv_strerror(rc));
  }
  return rc;
}

int32_t UVUnixTransporter::start_connect(StreamBox* box) {
  // Reports every failure, also one of starting, through on_connect_done.
  uv_pipe_connect(&box->connect_request, &box->handle.pipe, address_.c_str(),
                  &UVConnector::on_connect_done);
  return 0;
}

}  // namespace vlt::zeu::client_lib
