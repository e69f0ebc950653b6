// One worker as the load balancer sees it: the base of every device. Implementations say which
// threads may call what.
#pragma once

#include <cstdint>

namespace vlt::zeu::proxy::lb {

class IWorker {
 public:
  virtual ~IWorker() = default;

  // A value the worker keeps for the balancer; no reader in this system.
  virtual uint64_t get_worker_value() = 0;
};

}  // namespace vlt::zeu::proxy::lb
