// LoadBalancer: chooses, for one inference, the working device with the least pending load among
// the devices that hold its model; an idle device wins at once, loads within 10 of the reference
// count as equal and go to the smaller inference count. A device whose chip reports thermal state
// 8 is marked 8 and passed over. No state of its own: any thread, any number at once (two calls
// may choose the same device). Reached through get_load_balancer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/logging/logger_facade.h"
#include "proxy/device_manager/i_device.h"
#include "proxy/lb/i_load_balancer.h"

namespace vlt::zeu::proxy::lb {

class LoadBalancer : public ILoadBalancer {
 public:
  explicit LoadBalancer(std::string name);

  std::optional<std::shared_ptr<device_manager::IDevice>> get_best_endpoint(
      std::shared_ptr<IWorkItem> work, std::shared_ptr<const DeviceSet> devices) override;
  std::string get_name() override { return name_; }
  void init() override;
  void run() override;

 private:
  const std::string name_;
  logger::LoggerPtr logger_;
  // Every request meets a lost chip or an empty list: written once a second at most.
  logger::RepeatedLine no_list_line_;
  logger::RepeatedLine no_device_line_;
};

// The process-wide balancer "LoadBalancer", made during static initialisation.
std::shared_ptr<LoadBalancer> get_load_balancer();

}  // namespace vlt::zeu::proxy::lb
