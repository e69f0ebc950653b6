/*
 * Implements the two non-template decoder helpers: gathering a sequence node's elements into a
 * vector, and logging a message as an error before throwing it as std::runtime_error.
 */
#include "conf_mgmnt/yaml_read.h"

#include <stdexcept>

namespace vlt::zeu::conf_mgmnt {

std::vector<YAML::Node> sequence_elements(const YAML::Node& node) {
  std::vector<YAML::Node> out;
  if (node.IsDefined() && node.IsSequence()) {
    for (const auto& element : node) {
      out.push_back(element);
    }
  }
  return out;
}

void fail_with_error(logger::LoggerFacade& log, const std::string& message) {
  log.error(message);
  throw std::runtime_error(message);
}

}  // namespace vlt::zeu::conf_mgmnt
