// One connection to the service: frames requests onto the stream and responses off it.
// Thread rules are those of UVTransceiver (the one implementation).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/transporter/i_oxa_payload.h"

namespace vlt::zeu::client_lib {

class Session;

// The connection parameters a session is opened with.
struct Protocol {
  static constexpr int32_t kPipe = 0;  // named pipe or socket file: `address` is its path
  static constexpr int32_t kTcp = 1;   // TCP/IPv4: `address` is "<dotted address>:<port>"
  std::string address;
  int32_t kind = kPipe;
};

class ITransceiver {
 public:
  virtual ~ITransceiver() = default;
  // A complete response: hands it to the attached session. 0, or ZQ_CONNECTION_ERROR when no
  // session is attached.
  virtual int32_t on_response(std::shared_ptr<protocol::proxy_resp> header,
                              std::shared_ptr<IOxaPayload> payload) = 0;
  // Queues one request (header, then payload) for writing. 0, or ZQ_CONNECTION_ERROR when the
  // connection is closed or the loop cannot take it.
  virtual int32_t send(std::shared_ptr<protocol::proxy_req> header,
                       std::shared_ptr<IOxaPayload> payload) = 0;
  // Writes one request from the calling thread when nothing of this connection waits to be
  // written by the loop thread, waiting for room while the peer reads; a rest the peer leaves
  // unread for a while goes to the loop thread, ahead of everything sent later. `*taken` false: nothing was done (the connection is busy or
  // the request carries descriptors) and the caller queues the request for `send`. 0, or
  // ZQ_CONNECTION_ERROR when the connection is broken (the request was not written).
  virtual int32_t send_now(std::shared_ptr<protocol::proxy_req> /*header*/,
                           std::shared_ptr<IOxaPayload> /*payload*/, bool* taken) {
    *taken = false;
    return 0;
  }
  // Attaches the session that receives responses and the news of a lost connection. When the
  // connection was lost already, the session's disconnect clean-up starts at once.
  virtual int32_t set_session(std::shared_ptr<Session> session) = 0;
  virtual std::shared_ptr<IOxaPayload> make_raw_payload(const uint64_t* addresses,
                                                        const uint32_t* sizes, uint32_t count) = 0;
  virtual std::shared_ptr<IOxaPayload> make_sfd_payload(
      std::shared_ptr<std::vector<char*>> handle_texts,
      std::shared_ptr<std::vector<uint64_t>> offsets,
      std::shared_ptr<std::vector<uint64_t>> sizes) = 0;
  virtual std::shared_ptr<IOxaPayload> make_vector_payload(
      std::shared_ptr<std::vector<uint8_t>> data) = 0;
  // Starts reading. 0, or ZQ_CONNECTION_ERROR.
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  // Stops reading and closes the connection; detaches the session. Returns once the connection's
  // descriptor is closed. 0, or ZQ_CONNECTION_ERROR when the loop is gone.
  virtual int32_t stop() = 0;
  // Tells the attached session that the connection is lost and detaches it.
  virtual int32_t disconnect() = 0;
  // Stops reading the response of `request_id` into its registered buffers: once this returns,
  // the transport no longer touches them (the rest of that response is read and dropped).
  virtual void cancel_receive(uint64_t request_id) = 0;
  [[nodiscard]] virtual std::shared_ptr<Protocol> get_protocol() = 0;
};

}  // namespace vlt::zeu::client_lib
