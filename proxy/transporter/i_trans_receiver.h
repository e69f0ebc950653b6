// One accepted connection of the service as its client object sees it: replies go out through
// send (from any thread), exit ends the connection (loop thread).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client_lib/protocol/wire_protocol.h"
#include "proxy/transporter/i_oxa_payload.h"

namespace vlt::zeu::proxy::transporter {

class ITransReceiver {
 public:
  virtual ~ITransReceiver() = default;

  // Queues one reply for the loop thread, which writes the 64 header bytes and then
  // min(header payload_size, payload size) payload bytes. Any thread; never blocks.
  virtual void send(std::shared_ptr<protocol::proxy_resp> header,
                    std::shared_ptr<PayloadBytes> payload) = 0;
  // Asks the client to disconnect (loop thread).
  virtual void disconnect() = 0;
  [[nodiscard]] virtual std::string get_instance_name() = 0;
  virtual void init() = 0;
  // Starts reading; the libuv status.
  virtual int32_t run() = 0;
  // Stops reading, closes the connection and drops the client and transporter (loop thread).
  virtual void exit() = 0;
  // One descriptor of memory the client registers counts for its user while the hold lives; null
  // when the user holds as many as it may. Any thread.
  [[nodiscard]] virtual std::shared_ptr<void> hold_registered_memory() = 0;
  // What the connection counts against its user (the connection itself among them) stays counted
  // while the hold lives, also after the connection closed; null when nothing is counted. Any
  // thread.
  [[nodiscard]] virtual std::shared_ptr<void> hold_connection() = 0;
};

}  // namespace vlt::zeu::proxy::transporter
