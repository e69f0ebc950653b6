// Small helpers shared by the configuration decoders. Stateless; any thread.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::conf_mgmnt {

// A key counts as present when yaml-cpp reports its node as defined (a null value included).
inline bool has_key(const YAML::Node& node, const char* key) { return node[key].IsDefined(); }

// Replaces `out` with the key's value converted to T when the key is present; a value that does
// not convert throws yaml-cpp's conversion error for T.
template <typename T>
void read_if_present(const YAML::Node& node, const char* key, T& out) {
  const YAML::Node value = node[key];
  if (value.IsDefined()) {
    out = value.as<T>();
  }
}

// The key's value converted to T when present, else `fallback`.
template <typename T>
T read_or(const YAML::Node& node, const char* key, const T& fallback) {
  const YAML::Node value = node[key];
  return value.IsDefined() ? value.as<T>() : fallback;
}

// The elements of a sequence node in order; any other node has none.
std::vector<YAML::Node> sequence_elements(const YAML::Node& node);

// Writes `message` as an error line and throws std::runtime_error. While the logger registry's
// error limit is reached the line throws by itself (with the full line as its text); otherwise
// the message is thrown here, so the caller always ends.
[[noreturn]] void fail_with_error(logger::LoggerFacade& log, const std::string& message);

}  // namespace vlt::zeu::conf_mgmnt
