// The service's listening side as the application sees it: init creates the listeners, run drives
// the event loop (the service's main loop) until exit. Threads: see the implementation.
#pragma once

#include <string>

namespace vlt::zeu::proxy::transporter {

class IServerTransporter {
 public:
  virtual ~IServerTransporter() = default;
  virtual std::string get_instance_name() = 0;
  virtual void init() = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
};

}  // namespace vlt::zeu::proxy::transporter
