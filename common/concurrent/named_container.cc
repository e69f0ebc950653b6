/*
 * Sets up a named container's metric collector, named like the container and tagged with its kind.
 */
#include "common/concurrent/named_container.h"

#include <utility>
#include <vector>

namespace vlt::zeu::concurrent {

NamedContainer::NamedContainer(std::string name, const char* kind) : name_(std::move(name)) {
  // Uses name_, because the parameter has already been moved into it.
  const common::stats::MetricCollector collector(name_, {"type", kind, "name", name_});
  metrics_ = std::make_shared<common::stats::MetricCollector>(collector);
}

}  // namespace vlt::zeu::concurrent
