// Session functions of the zq_ interface: create (socket file or TCP/IPv4) and close.
#include <oxa/zq_api.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"

namespace {

using vlt::zeu::client_lib::api_logger;
using vlt::zeu::client_lib::get_session_registry;
using vlt::zeu::client_lib::make_call_request;
using vlt::zeu::client_lib::zq_conn;
namespace protocol = vlt::zeu::protocol;

// Connects, then has the service validate this client's version. A failure of either closes
// what was made and answers ZQ_SESSION_INVALID_HANDLE.
int create_session(zq_conn conn, zq_session** session) noexcept {
  try {
    auto& registry = get_session_registry();
    auto made = registry.create_session(std::make_shared<zq_conn>(std::move(conn)), session);
    if (!made) {
      return ZQ_SESSION_INVALID_HANDLE;
    }
    auto request = make_call_request(protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE, true, 0);
    int result = made->send_request(request);
    if (result != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "client version validation sending request has failed");
    } else {
      result = made->wait_for_response(request, protocol::kResponseWaitMs);
      if (result == ZQ_SUCCESS) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kInfo,
                         "client version is compatibale with proxy");
      } else if (result == ZQ_CLIENT_VERSION_MISMATCH) {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                         "client version is not compatibale with proxy");
      } else if (result == ZQ_CONNECTION_ERROR && made->is_disconnected()) {
        // Deviation: the documented line for this case says the wait timed out, as the documented
        // session waits out its whole time when the connection breaks; here the wait ends at once
        // and the line says what happened (a service at its bound of connections closes it so).
        // Through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                         "client version validation has failed: the connection was closed or "
                         "reset before the version answer");
      } else {
        // Deviation: through the repeated-line rule, not once per call.
        OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                         "wait for client version validation request has timedout");
      }
    }
    if (result != ZQ_SUCCESS) {
      made->close();
      registry.free_session_handle(*session);
      return ZQ_SESSION_INVALID_HANDLE;
    }
    return ZQ_SUCCESS;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                     "failed to create session:", e.what());
    return ZQ_SESSION_INVALID_HANDLE;
  }
}

}  // namespace

extern "C" {

ZQ_API int zq_session_create_via_unix_socket_with_options(const char* path, zq_session** session,
                                                          int* option) noexcept {
  if (path == nullptr || session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    return create_session(zq_conn{0, path, option != nullptr ? *option : 0}, session);
  } catch (...) {
    return ZQ_SESSION_INVALID_HANDLE;
  }
}

ZQ_API int zq_session_create_via_unix_socket(const char* path, zq_session** session) noexcept {
  if (path == nullptr || session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return zq_session_create_via_unix_socket_with_options(path, session, nullptr);
}

ZQ_API int zq_session_create_via_named_pipe(const char* path, zq_session** session) noexcept {
  return zq_session_create_via_unix_socket(path, session);
}

ZQ_API int zq_session_create_via_tcp_ipv4_socket_with_options(const char* ipv4_address, int port,
                                                              zq_session** session,
                                                              int* option) noexcept {
  if (ipv4_address == nullptr || session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    return create_session(zq_conn{1, std::string(ipv4_address) + ":" + std::to_string(port),
                                  option != nullptr ? *option : 0},
                          session);
  } catch (...) {
    return ZQ_SESSION_INVALID_HANDLE;
  }
}

ZQ_API int zq_session_create_via_tcp_ipv4_socket(const char* ipv4_address, int port,
                                                 zq_session** session) noexcept {
  if (ipv4_address == nullptr || session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  return zq_session_create_via_tcp_ipv4_socket_with_options(ipv4_address, port, session, nullptr);
}

ZQ_API int zq_session_close(zq_session* session) noexcept {
  if (session == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    auto& registry = get_session_registry();
    // Deviation: one close of a handle answers 0, whichever of several at once, where each close
    // that found the session would (the documented close looks the handle up and closes it): the
    // others find it taken and answer 223, as a closed handle answers.
    vlt::zeu::client_lib::SessionPtr found;
    vlt::zeu::client_lib::SessionCleanup lost;
    if (!registry.claim_for_close(session, &found, &lost)) {
      return ZQ_SESSION_INVALID_HANDLE;  // closed, being closed or never opened
    }
    if (!found) {
      // Lost. Its clean-up may still be running: the close answers once it has ended, as a live
      // close does, so that none of the session's threads or records outlives the caller's close.
      // Its handle kept the records the session handed out for the caller until now: they go
      // with it.
      (void)lost.wait();
      (void)registry.free_session_handle(session);
      return ZQ_SESSION_INVALID_HANDLE;
    }
    found->close();
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kInfo, "successfully destroyed session");
    registry.free_session_handle(session);
    return ZQ_SUCCESS;
  } catch (...) {
    return ZQ_INTERNAL_ERROR;
  }
}

}  // extern "C"
