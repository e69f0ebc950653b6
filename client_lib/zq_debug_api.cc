// Debug-access functions of the zq_ interface: an endpoint's registers and memory, word by word
// and in blocks, through the service.
#include <oxa/zq_api.h>

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/endpoint/service_call.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/transporter/oxa_payload.h"

namespace {

using vlt::zeu::client_lib::answer_bytes;
using vlt::zeu::client_lib::api_logger;
using vlt::zeu::client_lib::get_session_registry;
using vlt::zeu::client_lib::IOxaPayload;
using vlt::zeu::client_lib::log_no_session;
using vlt::zeu::client_lib::NoSession;
using vlt::zeu::client_lib::OxaVectorPayload;
using vlt::zeu::client_lib::Request;
using vlt::zeu::client_lib::RequestPtr;
namespace protocol = vlt::zeu::protocol;

// One debug access: what it sends and how it names itself in the log.
struct Access {
  uint16_t type;
  const char* name;  // "reg read", "bulk write", ...
  uint32_t address;
  std::shared_ptr<IOxaPayload> payload;  // bulk write only
  uint64_t payload_size = 0;
  uint64_t max_answer = 0;  // payload bytes the answer may carry (bulk read only)
  // Fills the per-type fields of the header after the endpoint mask and the address.
  std::function<void(protocol::proxy_req*)> fields;
};

// The progress lines an access writes at debug level once its request is queued, once the wait
// ended and before the answer is read; null for none.
struct ProgressLines {
  const char* sent = nullptr;
  const char* waited = nullptr;
  const char* processing = nullptr;
};

ProgressLines progress_lines(uint16_t type) {
  if (type == protocol::PROXY_REQ_SONDAR_REGREAD) {
    return {"sondar reg read request sent", "sondar reg read request wait_for_response done",
            "sondar reg read request processing response"};
  }
  if (type == protocol::PROXY_REQ_SONDAR_BLKWRITE) {
    return {"send_request_async sent", "wait_for_response done", nullptr};
  }
  return {};
}

void log_progress(const char* line) {
  if (line != nullptr) {
    api_logger()->debug(line);
  }
}

// Sends `access` to the endpoint and waits for its answer. 0 with `*answered` holding the
// request, or the failure: ZQ_SESSION_INVALID_HANDLE (nothing sent), the wait's status.
int run_access(zq_session* session, zq_endpoint* endpoint, const Access& access,
               RequestPtr* answered) {
  auto found = get_session_registry().get_session(session);
  if (!found) {
    log_no_session(NoSession::kClient);
    return ZQ_SESSION_INVALID_HANDLE;
  }
  auto request = Request::make(get_session_registry().next_request_id(), access.type,
                               access.payload, access.payload_size, access.max_answer);
  protocol::proxy_req* header = request->request_header().get();
  header->u.sondar.ep_id = endpoint->ep_mask;
  header->u.sondar.addr = access.address;  // the 32-bit address, zero-extended
  if (access.fields) {
    access.fields(header);
  }
  api_logger()->debug("req_id=", request->id(),
                      std::string(" for sondar ") + access.name + " request prepared");
  const ProgressLines lines = progress_lines(access.type);
  int rc = found->send_request(request);
  if (rc == ZQ_SUCCESS) {
    log_progress(lines.sent);
    rc = found->wait_for_response(request, protocol::kResponseWaitMs);
  }
  if (rc != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "req_id=", request->id(),
                     std::string(" ") + access.name + " request send failed, error= ", rc);
    return rc;
  }
  log_progress(lines.waited);
  log_progress(lines.processing);
  *answered = std::move(request);
  return ZQ_SUCCESS;
}

// The bits of the service's f32 milliseconds.
uint32_t time_bits(float milliseconds) {
  uint32_t bits = 0;
  std::memcpy(&bits, &milliseconds, sizeof(bits));
  return bits;
}

int read_word(zq_session* session, zq_endpoint* endpoint, uint16_t type, const char* name,
              uint32_t address, uint32_t* value) noexcept {
  if (session == nullptr || endpoint == nullptr || value == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    RequestPtr request;
    if (const int rc =
            run_access(session, endpoint, Access{type, name, address, {}, 0, 0, {}}, &request);
        rc != ZQ_SUCCESS) {
      return rc;
    }
    *value = request->response_header()->u.read.value;
    return ZQ_SUCCESS;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, name, " failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

int write_word(zq_session* session, zq_endpoint* endpoint, uint16_t type, const char* name,
               uint32_t address, uint32_t value) noexcept {
  if (session == nullptr || endpoint == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    RequestPtr request;
    return run_access(session, endpoint,
                      Access{type,
                             name,
                             address,
                             {},
                             0,
                             0,
                             [value](protocol::proxy_req* h) { h->u.sondar.value = value; }},
                      &request);
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, name, " failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

}  // namespace

extern "C" {

ZQ_API int zq_reg_read(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                       uint32_t* value) noexcept {
  return read_word(session, endpoint, protocol::PROXY_REQ_SONDAR_REGREAD, "reg read", address,
                   value);
}

ZQ_API int zq_reg_write(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                        uint32_t value) noexcept {
  return write_word(session, endpoint, protocol::PROXY_REQ_SONDAR_REGWRITE, "reg write", address,
                    value);
}

ZQ_API int zq_mem_read(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                       uint32_t* value) noexcept {
  return read_word(session, endpoint, protocol::PROXY_REQ_SONDAR_MEMREAD, "mem read", address,
                   value);
}

ZQ_API int zq_mem_write(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                        uint32_t value) noexcept {
  return write_word(session, endpoint, protocol::PROXY_REQ_SONDAR_MEMWRITE, "mem write", address,
                    value);
}

ZQ_API int zq_bulk_read(zq_session* session, zq_endpoint* endpoint, uint32_t address, uint32_t size,
                        void* destination, uint8_t perf_mode, uint32_t* time_ms) noexcept {
  if (session == nullptr || endpoint == nullptr || (destination == nullptr && size != 0)) {
    return ZQ_INVALID_HOST_PTR;
  }
  if (size == 0) {
    // Nothing to read, and nothing the service could answer with: refused before it is sent.
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "bulk read of 0 bytes");
    return ZQ_INVALID_VALUE;
  }
  try {
    RequestPtr request;
    const auto fields = [size, perf_mode](protocol::proxy_req* h) {
      h->u.blk.size = size;
      h->u.blk.perf_mode = perf_mode;
    };
    // An answer longer than the block asked for ends the connection before it is read.
    if (const int rc = run_access(
            session, endpoint,
            Access{protocol::PROXY_REQ_SONDAR_BLKREAD, "bulk read", address, {}, 0, size, fields},
            &request);
        rc != ZQ_SUCCESS) {
      return rc;
    }
    const auto bytes = answer_bytes(*request);
    if (bytes.size() != size) {
      OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "bulk read answer of ",
                       bytes.size(), " bytes for a block of ", size);
      return ZQ_INTERNAL_ERROR;
    }
    if (size != 0) {
      std::memcpy(destination, bytes.data(), size);
    }
    if (time_ms != nullptr) {
      *time_ms = time_bits(request->response_header()->u.access.time_in_ms);
    }
    return ZQ_SUCCESS;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "bulk read failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

ZQ_API int zq_bulk_write(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                         uint32_t size, void** source, uint8_t perf_mode,
                         uint32_t* time_ms) noexcept {
  if (session == nullptr || endpoint == nullptr ||
      (size != 0 && (source == nullptr || *source == nullptr))) {
    return ZQ_INVALID_HOST_PTR;
  }
  try {
    // A copy: the caller's memory may change once this returns, also after a time-out.
    auto data = std::make_shared<std::vector<uint8_t>>(size);
    if (size != 0) {
      std::memcpy(data->data(), *source, size);
    }
    api_logger()->debug("updating the request payload");
    RequestPtr request;
    const auto fields = [size, perf_mode](protocol::proxy_req* h) {
      h->u.blk.size = size;
      h->u.blk.perf_mode = perf_mode;
    };
    if (const int rc =
            run_access(session, endpoint,
                       Access{protocol::PROXY_REQ_SONDAR_BLKWRITE, "bulk write", address,
                              std::make_shared<OxaVectorPayload>(std::move(data)), size, 0, fields},
                       &request);
        rc != ZQ_SUCCESS) {
      return rc;
    }
    if (time_ms != nullptr) {
      *time_ms = time_bits(request->response_header()->u.access.time_in_ms);
    }
    return ZQ_SUCCESS;
  } catch (const std::exception& e) {
    OXA_LOG_REPEATED(*api_logger(), vlt::zeu::logger::kError, "bulk write failed:", e.what());
    return ZQ_HOST_OUT_OF_MEMORY;
  }
}

}  // extern "C"
