// The service's loggers for a fuzz run: lines are dropped (a refused input writes one per run) and
// no error count ends the process, as a service configured without an error limit.
#pragma once

#include <memory>

#include "common/logging/logger_configuration.h"
#include "common/logging/logger_factory.h"

namespace vlt::zeu::fuzzing {

inline bool quiet_logs() {
  static const bool done = [] {
    auto config = std::make_shared<conf_mgmnt::LoggerConfiguration>();
    config->sink_type = conf_mgmnt::SinkType::file;
    config->file_sink_path = u"/dev/null";
    config->default_log_level = conf_mgmnt::LogLevel::ERROR;
    config->max_error_count = -1;
    return logger::LoggerFactory::instance().configure(config) == 0;
  }();
  return done;
}

}  // namespace vlt::zeu::fuzzing
