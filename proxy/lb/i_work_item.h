// One unit of work as device queues and the load balancer see it: its identity, its kind and the
// latency it adds to a device's load. Flows implement it next to IFlow. Implementations say which
// threads may call what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vlt::zeu::proxy::lb {

class IWorkItem {
 public:
  virtual ~IWorkItem() = default;

  virtual const std::string& get_instance_name() = 0;
  virtual uint64_t get_work_id() = 0;
  // The flow type whose runner rules apply (the factory's work-type column).
  virtual int32_t get_work_type() = 0;
  // Expected cycles.
  virtual int32_t get_cycles() = 0;
  // The latency this item adds to its device's load, when known.
  virtual std::optional<double> get_latency() = 0;
  // 0 or a status.
  virtual int set_latency(std::optional<double> latency) = 0;
  // Takes this item's latency off its device's load, once; 0 or a status.
  virtual int remove_from_active_load() = 0;
};

}  // namespace vlt::zeu::proxy::lb
