// The library's one transporter and its connectors. Thread rules are those of UVTransporter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client_lib/transporter/i_transceiver.h"

namespace vlt::zeu::client_lib {

struct StreamBox;

// A connected stream that a connector hands to the transporter.
struct UVConnectionInfo {
  StreamBox* handle = nullptr;  // owned by the loop; the transceiver reads and writes it
  int32_t status = 0;
  bool liveness_set = false;  // the connector set every TCP liveness option (tcp_liveness.h)
};

struct ConnectResult {
  std::shared_ptr<ITransceiver> transceiver;
  bool connected = false;
};

class ITransporter {
 public:
  virtual ~ITransporter() = default;
  // Connects with retries; blocks the caller for up to about 10 s (scaled in tests).
  virtual ConnectResult connect(std::shared_ptr<Protocol> protocol) = 0;
  // Makes, initialises and runs the transceiver of a freshly connected stream; empty when it
  // cannot start reading (the stream is closed then).
  virtual std::shared_ptr<ITransceiver> on_connect(std::shared_ptr<UVConnectionInfo> info,
                                                   std::shared_ptr<Protocol> protocol) = 0;
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  virtual int32_t exit() = 0;
};

// A connector: one per connect call, for one connection kind.
class Interface {
 public:
  virtual ~Interface() = default;
  // One attempt; empty when it failed or took longer than the attempt time-out.
  virtual std::shared_ptr<ITransceiver> connect(std::shared_ptr<Protocol> protocol) = 0;
  [[nodiscard]] virtual std::string get_instance_name() = 0;
  [[nodiscard]] virtual std::string get_address() = 0;
  // Checks the address; 0, or ZQ_CONNECTION_ERROR for one that cannot be connected to.
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  virtual int32_t exit() = 0;
};

}  // namespace vlt::zeu::client_lib
