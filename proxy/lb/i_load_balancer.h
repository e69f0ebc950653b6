// The load balancer as the flows see it: the choice of the device on which one inference runs,
// among the devices that hold its model. Header only. Implementations say which threads may call
// what.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::proxy::device_manager {
class IDevice;
}  // namespace vlt::zeu::proxy::device_manager

namespace vlt::zeu::proxy::lb {

// The candidates: a client's device set for one model, ordered by the devices' addresses.
using DeviceSet = std::set<std::shared_ptr<device_manager::IDevice>>;

class ILoadBalancer {
 public:
  virtual ~ILoadBalancer() = default;

  // The device for the work item among `devices` (visited in set order); nothing when none can
  // take it. The set must not change while the call runs: callers pass their own copy.
  virtual std::optional<std::shared_ptr<device_manager::IDevice>> get_best_endpoint(
      std::shared_ptr<IWorkItem> work, std::shared_ptr<const DeviceSet> devices) = 0;
  virtual std::string get_name() = 0;
  virtual void init() = 0;
  virtual void run() = 0;
};

}  // namespace vlt::zeu::proxy::lb
