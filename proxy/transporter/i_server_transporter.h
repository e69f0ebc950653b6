// The service's listening side: init creates the listeners and listens, run drives the event
// loop (the service's main loop), on_connect pairs each accepted connection with a client object
// and a connection receiver. Threads: see the implementation.
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vlt::zeu::proxy::transporter {

inline constexpr int32_t kPipeConnection = 0;
inline constexpr int32_t kTcpConnection = 1;

// One incoming connection, as a listener's connection callback saw it.
struct UVConnectionInfo {
  uv_stream_t* server = nullptr;  // the listening handle
  int32_t status = 0;             // 0, or the accept's failure (a negative libuv status)
  int fd = -1;                    // the accepted connection, owned by on_connect
  int32_t kind = kPipeConnection;
};

class IServerTransporter {
 public:
  virtual ~IServerTransporter() = default;
  // 0, the (negative) status of the notice, or a zq_status_code.
  virtual int32_t on_connect(std::shared_ptr<UVConnectionInfo> info) = 0;
  // Removes the client of that id from the client manager; 0.
  virtual int32_t disconnect(uint64_t client_id) = 0;
  virtual std::string get_instance_name() = 0;
  // ZQ_SUCCESS when at least one listener listens.
  [[nodiscard]] virtual int32_t init() = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
};

}  // namespace vlt::zeu::proxy::transporter
