// What the host lets the service start, read from the kernel's files under a root directory (the
// host's own, "/", in the service; a tree of a test's making in tests). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vlt::zeu::proxy::transporter {

// What the host lets the service start; nullopt where there is no such limit.
struct HostLimits {
  std::optional<uint64_t> pid_max;      // kernel.pid_max
  std::optional<uint64_t> threads_max;  // kernel.threads-max
  std::optional<uint64_t> pids_max;     // the service cgroup's pids.max (the unit's TasksMax)
  std::optional<uint64_t> descriptors;  // the soft descriptor limit
};

// The smallest pids.max of the process's cgroups and those above them, as `root`/proc/self/cgroup
// names them: the unified hierarchy's ("0::/path", under `root`/sys/fs/cgroup) and the pids
// controller's ("N:pids:/path" or with other controllers beside it, under
// `root`/sys/fs/cgroup/<controllers>). A missing file, or "max", sets no limit.
[[nodiscard]] std::optional<uint64_t> cgroup_pids_max(const std::filesystem::path& root);

// The kernel settings and the cgroup's pids.max under `root`, and the process's soft descriptor
// limit, read now.
[[nodiscard]] HostLimits read_host_limits(const std::filesystem::path& root = "/");

}  // namespace vlt::zeu::proxy::transporter
