// Host requests: named, numbered jobs that run against a device runtime and carry named checks,
// with the response a run leaves. Implementations say which threads may call what.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vlt::zeu::runner {

class IResponse {
 public:
  virtual ~IResponse() = default;
  // 0 after a successful run, otherwise a status.
  virtual int get_status() = 0;
  virtual std::string get_name() = 0;
};

class IRequest {
 public:
  // A named condition on a request, called with the request itself.
  using Check = std::function<bool(std::shared_ptr<IRequest>)>;

  virtual ~IRequest() = default;
  virtual std::string get_instance_name() = 0;
  virtual uint64_t get_request_id() = 0;
  // Runs the request to its end on the calling thread.
  virtual void run() = 0;
  // Stores `check` under `name`, replacing an earlier check of that name.
  virtual void add_check(const std::string& name, Check check) = 0;
  // Calls every check in name order, each even after one failed; true when all passed.
  virtual bool check() = 0;
  // Text about the request beyond its name; empty unless a request has some.
  virtual std::string get_details() = 0;
};

}  // namespace vlt::zeu::runner
