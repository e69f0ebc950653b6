// The client library's logging backend: every line goes to standard error as
// "<tag>:DODUDU[yymmddHHMMSS] " + ("[display name] " for warnings and errors) + the message.
// Loggers start at level 2 (info) and nothing in the library changes it; there is no file and no
// configuration. Linking this backend defines logger::get_logger for the program. Thread-safe:
// each line is built by its caller and written with one write.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <ostream>
#include <string>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

class ClientLogBackend final : public logger::ILogBackend {
 public:
  void write_prefix(std::ostream& os, int32_t level,
                    const logger::LoggerFacade& facade) const override;
  // Writes the line to standard error; never asks the facade to throw.
  bool emit(int32_t level, const logger::LoggerFacade& facade, const std::string& text) override;
  [[nodiscard]] bool fixed_width_pointers() const override { return false; }
};

// The backend that every client logger shares.
[[nodiscard]] const std::shared_ptr<ClientLogBackend>& client_log_backend();

// `when` in local time as twelve digits: year within the century, month, day, hour (24-hour
// clock), minute, second.
[[nodiscard]] std::string format_log_time(std::time_t when);

// What stands before the message of one line logged at `when`.
void write_line_prefix(std::ostream& os, int32_t level, const std::string& display_name,
                       std::time_t when);

}  // namespace vlt::zeu::client_lib
