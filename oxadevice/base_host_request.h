// The base of host requests: a request id, the device runtime it runs against and its checks.
// Checks are added before the request runs; after that any thread may call check(). The request
// is always held by a std::shared_ptr (check passes it to every check).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/logging/logger_facade.h"
#include "oxadevice/i_oxa_device.h"
#include "oxadevice/i_request.h"

namespace vlt::zeu::runner {

class BaseHostRequest : public IRequest, public std::enable_shared_from_this<BaseHostRequest> {
 public:
  BaseHostRequest(uint64_t request_id, std::shared_ptr<oxadevice::oxa2device::IOxaDevice> device);

  // The request id in decimal.
  std::string get_instance_name() override;
  uint64_t get_request_id() override;
  void add_check(const std::string& name, Check check) override;
  // Throws std::bad_weak_ptr when the request is not held by a std::shared_ptr.
  bool check() override;
  std::string get_details() override { return {}; }

 protected:
  const std::shared_ptr<oxadevice::oxa2device::IOxaDevice> device_;
  logger::LoggerPtr logger_;

 private:
  const std::string instance_name_;
  const uint64_t request_id_;
  std::map<std::string, Check> checks_;  // by name: check() calls them in this order
};

}  // namespace vlt::zeu::runner
