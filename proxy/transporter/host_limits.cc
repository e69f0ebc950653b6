#include "proxy/transporter/host_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace vlt::zeu::proxy::transporter {
namespace {

// A number in a file of one line (a kernel setting, a cgroup limit); nullopt when it is missing
// or not a number ("max").
std::optional<uint64_t> number_in(const std::filesystem::path& path) {
  std::ifstream file(path);
  uint64_t value = 0;
  if (!(file >> value)) {
    return std::nullopt;
  }
  return value;
}

// Whether a hierarchy's controllers ("pids", "cpu,pids", ...) hold the pids controller.
bool has_pids(const std::string& controllers) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = controllers.find(',', from);
    if (controllers.compare(from, comma - from, "pids") == 0) {
      return true;
    }
    if (comma == std::string::npos) {
      return false;
    }
    from = comma + 1;
  }
}

}  // namespace

std::optional<uint64_t> cgroup_pids_max(const std::filesystem::path& root) {
  std::ifstream groups(root / "proc/self/cgroup");
  std::string line;
  std::optional<uint64_t> least;
  while (std::getline(groups, line)) {
    // "0::/path" (unified) or "N:pids:/path".
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::filesystem::path hierarchy = root / "sys/fs/cgroup";
    if (!controllers.empty()) {
      if (!has_pids(controllers)) {
        continue;
      }
      hierarchy /= controllers;
    }
    // The path is the kernel's, relative to the hierarchy's root; ".." never leaves it.
    std::filesystem::path dir =
        std::filesystem::path(line.substr(second + 1)).lexically_normal().relative_path();
    if (!dir.empty() && *dir.begin() == "..") {
      continue;
    }
    if (!dir.empty() && !dir.has_filename()) {
      dir = dir.parent_path();  // a trailing slash
    }
    for (;;) {
      if (const auto value = number_in(hierarchy / dir / "pids.max")) {
        least = least ? std::min(*least, *value) : *value;
      }
      if (dir.empty()) {
        break;
      }
      dir = dir.parent_path();
    }
  }
  return least;
}

HostLimits read_host_limits(const std::filesystem::path& root) {
  HostLimits limits;
  limits.pid_max = number_in(root / "proc/sys/kernel/pid_max");
  limits.threads_max = number_in(root / "proc/sys/kernel/threads-max");
  limits.pids_max = cgroup_pids_max(root);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.descriptors = files.rlim_cur;
  }
  return limits;
}

}  // namespace vlt::zeu::proxy::transporter
