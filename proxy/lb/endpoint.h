// A worker that takes work items from the load balancer. Implementations say which threads may
// call what.
#pragma once

#include <memory>

#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::proxy::lb {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Queues `item`; false when this endpoint cannot carry that kind of item.
  virtual bool submit(std::shared_ptr<IWorkItem> item) = 0;
};

}  // namespace vlt::zeu::proxy::lb
