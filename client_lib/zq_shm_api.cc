// Shared-memory buffer functions of the zq_ interface: register a buffer of mappable memory with
// the service (its descriptor passed along on a socket-file session) and release it again.
#include <fcntl.h>
#include <oxa/zq_api.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include "client_lib/endpoint/service_call.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/shm/shm_registry.h"
#include "client_lib/transporter/oxa_payload.h"

namespace {

using vlt::zeu::client_lib::api_logger;
using vlt::zeu::client_lib::call_service;
using vlt::zeu::client_lib::get_session_registry;
using vlt::zeu::client_lib::get_shm_registry;
using vlt::zeu::client_lib::log_no_session;
using vlt::zeu::client_lib::make_call_request;
using vlt::zeu::client_lib::NoSession;
using vlt::zeu::client_lib::OxaSfdPayload;
using vlt::zeu::client_lib::Protocol;
using vlt::zeu::client_lib::Request;
using vlt::zeu::client_lib::ShmRegistration;
namespace protocol = vlt::zeu::protocol;

// The payload of a registration: the descriptor named by its number as decimal text, with the
// offset and size inside the memory it refers to. The text lives as long as the payload's list.
std::shared_ptr<OxaSfdPayload> descriptor_payload(int fd, uint64_t offset, uint64_t size) {
  auto text = std::make_shared<std::vector<char>>(20, '\0');
  std::snprintf(text->data(), text->size(), "%d", fd);
  auto texts = std::shared_ptr<std::vector<char*>>(
      new std::vector<char*>{text->data()}, [text](std::vector<char*>* list) { delete list; });
  return std::make_shared<OxaSfdPayload>(std::move(texts),
                                         std::make_shared<std::vector<uint64_t>>(1, offset),
                                         std::make_shared<std::vector<uint64_t>>(1, size));
}

// Forgets the registration and frees the descriptor; only the caller that took it out of the
// registry frees it, so two unregisters of one descriptor at once do not free it twice.
void release_descriptor(zq_shm_desc* desc) {
  if (get_shm_registry().remove(desc)) {
    std::free(desc);
  }
}

}  // namespace

extern "C" {

ZQ_API int zq_shmfd_register(zq_session* session, int fd, int size, int offset, uint64_t value,
                             zq_shm_desc** desc) noexcept {
  if (session == nullptr || desc == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  // Negative values would become huge sizes and offsets on the wire; a descriptor that is not
  // open cannot be passed.
  if (fd < 0 || size < 0 || offset < 0 || ::fcntl(fd, F_GETFD) == -1) {
    return ZQ_INVALID_VALUE;
  }
  try {
    auto found = get_session_registry().get_session(session);
    if (!found) {
      log_no_session(NoSession::kSession);
      return ZQ_SESSION_INVALID_HANDLE;
    }
    auto transceiver = found->get_transceiver();
    if (!transceiver) {
      return ZQ_SESSION_INVALID_HANDLE;  // lost meanwhile
    }
    if (transceiver->get_protocol()->kind != Protocol::kPipe) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "sharing fd is not supported for tcp/ip session");
      return ZQ_INVALID_OPERATION;
    }
    auto* made = static_cast<zq_shm_desc*>(std::calloc(1, sizeof(zq_shm_desc)));
    if (made == nullptr) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "failed to allocate host memory for shared memory descriptor");
      return ZQ_HOST_OUT_OF_MEMORY;
    }
    const auto buffer_size = static_cast<uint64_t>(size);
    const auto buffer_offset = static_cast<uint64_t>(offset);
    auto request = Request::make(
        get_session_registry().next_request_id(), protocol::PROXY_REQ_CLIENT_REGSHM,
        descriptor_payload(fd, buffer_offset, buffer_size), protocol::HandleRecord::kWireSize, 0);
    protocol::proxy_req* header = request->request_header().get();
    header->handle_count = 1;
    header->u.regshm.size = buffer_size;
    header->u.regshm.offset = static_cast<uint32_t>(buffer_offset);
    bool queued = false;
    const int rc = call_service(*found, request, protocol::kResponseWaitMs, &queued);
    uint32_t buf_id = protocol::kShmBufferIds;
    if (rc == ZQ_SUCCESS) {
      buf_id = request->response_header()->u.regshm.buf_id;
    }
    if (rc != ZQ_SUCCESS || buf_id >= protocol::kShmBufferIds) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       queued ? "shm register request failed, status="
                              : "shm register request send failed, status=",
                       rc, " buf_id=", buf_id);
      std::free(made);
      *desc = nullptr;
      return rc != ZQ_SUCCESS ? rc : ZQ_INTERNAL_ERROR;
    }
    made->buf_id = buf_id;
    made->session = session;
    made->fd = static_cast<uint32_t>(fd);
    made->size = buffer_size;
    made->offset = buffer_offset;
    made->value = static_cast<uint32_t>(value);
    get_shm_registry().add(made, ShmRegistration{session, buf_id, buffer_size});
    *desc = made;
    return ZQ_SUCCESS;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "shm register failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

ZQ_API int zq_shmfd_unregister(zq_shm_desc* desc) noexcept {
  if (desc == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    // Known by address before anything is read: a freed or foreign descriptor is never touched.
    const auto registration = get_shm_registry().find(desc);
    if (!registration) {
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "not a registered shared memory descriptor");
      return ZQ_INVALID_HOST_PTR;
    }
    auto found = get_session_registry().get_session(registration->session);
    if (!found) {
      // The service released the buffer with the connection: only our record is left to free.
      log_no_session(NoSession::kSession);
      release_descriptor(desc);
      return ZQ_SESSION_INVALID_HANDLE;
    }
    auto request = make_call_request(protocol::kReqShmUnregister, false, 0);
    request->request_header()->u.unregshm.buf_id = registration->buf_id;
    bool queued = false;
    const int rc = call_service(*found, request, protocol::kResponseWaitMs, &queued);
    if (!queued) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError,
                       "shm unregister request send failed");
    } else if (rc != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "shm unregister unsuccessful");
    } else {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kInfo, "shm unregister successful");
    }
    release_descriptor(desc);
    return rc;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "shm unregister failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

}  // extern "C"
