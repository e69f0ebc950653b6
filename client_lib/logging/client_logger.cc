#include "client_lib/logging/client_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vlt::zeu::client_lib {
namespace {

// Tags of the levels trace to error; a critical line is written as an error line.
char level_tag(int32_t level) {
  switch (level) {
    case logger::kTrace:
      return 'T';
    case logger::kDebug:
      return 'D';
    case logger::kInfo:
      return 'I';
    case logger::kWarning:
      return 'W';
    default:
      return 'E';
  }
}

// One write of the whole line, so lines of different threads never interleave; a short or
// interrupted write continues with the rest.
void write_stderr(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // logging must never fail its caller
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_log_time(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof(text), "%y%m%d%OH%OM%OS", &local);
  return std::string(text, n);
}

void write_line_prefix(std::ostream& os, int32_t level, const std::string& display_name,
                       std::time_t when) {
  os << level_tag(level) << ":DODUDU[" << format_log_time(when) << "] ";
  if (level >= logger::kWarning) {
    os << '[' << display_name << "] ";
  }
}

void ClientLogBackend::write_prefix(std::ostream& os, int32_t level,
                                    const logger::LoggerFacade& facade) const {
  write_line_prefix(os, level, facade.name(),
                    std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

bool ClientLogBackend::emit(int32_t, const logger::LoggerFacade&, const std::string& text) {
  try {
    write_stderr(text + "\n");
  } catch (...) {
    // Out of memory for the line: drop it rather than throw into the caller.
  }
  return false;
}

const std::shared_ptr<ClientLogBackend>& client_log_backend() {
  static const auto backend = std::make_shared<ClientLogBackend>();
  return backend;
}

}  // namespace vlt::zeu::client_lib

namespace vlt::zeu::logger {

LoggerPtr get_logger(const std::string& name) { return get_logger(name, name); }

LoggerPtr get_logger(const std::string& name, const std::string& display_name) {
  // Each call makes its own facade; there is no registry. The level stays at info.
  return std::make_shared<LoggerFacade>(client_lib::client_log_backend(), name, display_name);
}

}  // namespace vlt::zeu::logger
