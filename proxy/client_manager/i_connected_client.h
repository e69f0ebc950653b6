// One connected client of the service as the transport, the flows and the devices see it: the
// receiver hands it framed requests, flows answer through send_response and ask for its model
// map, name, id and registered shared-memory buffers. Implementations say which threads may call
// what; send_response, get_client_model_map, get_instance_name, get_id and get_shm_buffer may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client_lib/protocol/wire_protocol.h"
#include "common/files/file_user.h"
#include "proxy/client_manager/i_client_model_map.h"
#include "proxy/transporter/i_oxa_payload.h"
#include "proxy/transporter/i_trans_receiver.h"

namespace vlt::zeu::proxy::client_manager {

using transporter::PayloadBytes;

// A shared-memory buffer a client registered or passed, as the service reaches it: through
// copies that report a failure, never by touching the client's memory in place, since a client
// can make its own memory fault (a hole punched in it, a page pool taken away). Any thread.
class ShmBuffer {
 public:
  virtual ~ShmBuffer() = default;
  [[nodiscard]] virtual uint64_t size() const = 0;
  // Copies the `length` bytes at `offset` of the buffer to `dest`. 0, or
  // ZQ_INFER_INVALID_SHM_BUFFERS when they do not lie inside the buffer or cannot be read.
  [[nodiscard]] virtual int read(uint64_t offset, void* dest, uint64_t length) const = 0;
  // Copies `length` bytes from `src` to `offset` of the buffer. 0, or
  // ZQ_INFER_INVALID_SHM_BUFFERS when they do not lie inside the buffer or cannot be written.
  [[nodiscard]] virtual int write(uint64_t offset, const void* src, uint64_t length) = 0;
  // Whether the `length` bytes at `offset` lie inside the buffer.
  [[nodiscard]] bool holds(uint64_t offset, uint64_t length) const {
    return offset <= size() && length <= size() - offset;
  }
};

// on_request's answer for a request type it does not know; no reply comes for such a request.
inline constexpr int kRequestNotImplemented = 405;

class IConnectedClient {
 public:
  virtual ~IConnectedClient() = default;

  // One framed request (loop thread). 0 when handled (a reply with its id comes, unless the
  // request ends the connection), kRequestNotImplemented for an unknown type.
  virtual int on_request(std::shared_ptr<protocol::proxy_req> header,
                         std::shared_ptr<transporter::IOxaPayload> payload) = 0;
  virtual int on_request_bytes(std::shared_ptr<protocol::proxy_req> header,
                               std::shared_ptr<PayloadBytes> bytes) = 0;
  virtual int on_request_bytes_ex(std::shared_ptr<protocol::proxy_req> header,
                                  std::shared_ptr<PayloadBytes> bytes,
                                  std::shared_ptr<void> unused) = 0;
  // Queues a reply on the client's connection: 0, or 401 (ZQ_INTERNAL_ERROR) once the client is
  // marked for disconnect. `payload` may be null. Any thread.
  virtual int send_response(std::shared_ptr<protocol::proxy_resp> header,
                            std::shared_ptr<PayloadBytes> payload) = 0;
  virtual int set_transreceiver(std::shared_ptr<transporter::ITransReceiver> receiver) = 0;
  // The client's model map (null for a mock client).
  virtual std::shared_ptr<model_map::IClientModelMap> get_client_model_map() = 0;
  virtual std::string get_instance_name() = 0;
  // Loop thread; 0.
  virtual int disconnect() = 0;
  virtual uint64_t get_id() = 0;
  virtual int init() = 0;
  virtual int run() = 0;
  virtual int remove_from_master_map() = 0;
  // The buffer registered under `buf_id`; null when there is none (and for ids above 127).
  virtual std::shared_ptr<ShmBuffer> get_shm_buffer(uint32_t buf_id) = 0;
  // Whose rights open the files the client names: its peer's, set once by the transport when the
  // connection is accepted, before init. A client no connection stands behind (a mock or test
  // client) opens with the service's own. Any thread.
  virtual void set_file_user(utils::FileUser user) { (void)user; }
  virtual utils::FileUser get_file_user() { return utils::FileUser::service(); }
  // Whether the client's peer is privileged (root or the service's own user), which the debug
  // accesses (120 to 125: the chips' registers and memory) need: set once by the transport when
  // the connection is accepted, before init. Any thread.
  virtual void set_privileged(bool privileged) { (void)privileged; }
};

}  // namespace vlt::zeu::proxy::client_manager
