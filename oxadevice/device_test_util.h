// Test support for the device runtime's tests: text files read back, bounded waits on conditions
// and a plain work item. Test-only.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/lb/i_work_item.h"

namespace vlt::zeu::oxadevice::testing {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The file's lines without their "\n"; none when it cannot be read.
inline std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Polls `done` until it holds or a bound that a loaded machine cannot miss has passed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A work item that is only a name and a work id (a flow as the dump sees it).
class PlainWorkItem : public proxy::lb::IWorkItem {
 public:
  explicit PlainWorkItem(uint64_t work_id)
      : work_id_(work_id), name_("work_" + std::to_string(work_id)) {}
  const std::string& get_instance_name() override { return name_; }
  uint64_t get_work_id() override { return work_id_; }
  int32_t get_work_type() override { return 0; }
  int32_t get_cycles() override { return 0; }
  std::optional<double> get_latency() override { return std::nullopt; }
  int set_latency(std::optional<double>) override { return 0; }
  int remove_from_active_load() override { return 0; }

 private:
  const uint64_t work_id_;
  const std::string name_;
};

}  // namespace vlt::zeu::oxadevice::testing
