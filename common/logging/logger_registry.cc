// Interim service backend: lines go to standard output. Replaced by the spdlog registry.
#include <cstdio>

#include "common/logging/logger_facade.h"
#include "common/logging/thread_name.h"

namespace vlt::zeu::logger {
namespace {

// Writes each line to standard output with the prefix "[thread name_id][facade name] ". emit
// reports whether the level is kCritical or above.
class StdoutBackend final : public ILogBackend {
 public:
  void write_prefix(std::ostream& os, int32_t, const LoggerFacade& facade) const override {
    std::string tname;
    int32_t tid = 0;
    get_thread_name(tname, tid);
    os << '[' << tname << '_' << tid << "][" << facade.name() << "] ";
  }
  bool emit(int32_t level, const LoggerFacade&, const std::string& text) override {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return level >= kCritical;
  }
};

// One backend, made on the first call and shared by every facade.
std::shared_ptr<ILogBackend> backend() {
  static auto b = std::make_shared<StdoutBackend>();
  return b;
}

}  // namespace

// The one-name form uses an empty spdlog name.
LoggerPtr get_logger(const std::string& name) { return get_logger("", name); }
// Each call makes a new facade over the shared backend.
LoggerPtr get_logger(const std::string& spdlog_name, const std::string& name) {
  return std::make_shared<LoggerFacade>(backend(), spdlog_name, name);
}

}  // namespace vlt::zeu::logger
