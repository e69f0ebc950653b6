// Opening a file for someone else: a connected client names a file, and the service opens it with
// that client's rights (its uid, gid and supplementary groups) rather than its own, so that modes,
// directories on the way, groups and ACLs count as they would for the client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace vlt::zeu::utils {

// The user a file is opened for.
struct FileUser {
  // True: the service's own rights (callers inside the service that no connection stands behind).
  bool own_rights = true;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups

  // The service itself.
  [[nodiscard]] static FileUser service() { return {}; }
  // Exactly these ids.
  [[nodiscard]] static FileUser of(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups);
  // `uid` with the primary and supplementary groups the user database gives it; a uid the
  // database does not know gets the group of "nobody" and no other.
  [[nodiscard]] static FileUser from_user_database(uint32_t uid);
  // The user "nobody" (65534 when the user database has none).
  [[nodiscard]] static FileUser nobody();

  friend bool operator==(const FileUser&, const FileUser&) = default;
};

// How a file is opened for `user` by a process whose effective uid is `service_uid`.
enum class FileUserPlan {
  kOwnRights,  // open as the service
  kSwitch,     // take the user's file-system identity on the opening thread
  kRefuse,     // the service cannot act for that user
};
// A service running as root acts for anyone; any other service opens only for its own uid.
[[nodiscard]] FileUserPlan file_user_plan(const FileUser& user, uint32_t service_uid);

// Runs `fn` on the calling thread with `user`'s file-system identity (fsuid, fsgid and
// supplementary groups) and gives the thread its own back before returning. Only the calling
// thread changes: the C library's setgroups would change every thread of the process, so raw
// system calls are used. 0 when `fn` ran; 204 (ZQ_OPERATION_NOT_PERMITTED) when the service may
// not act for `user` or the identity could not be taken (`fn` does not run). A thread whose own
// identity cannot be given back ends the process: it must never serve anyone else's requests.
[[nodiscard]] int run_as_file_user(const FileUser& user, const std::function<void()>& fn);

// open(2) of `path` with `flags` for `user`, refusing anything but a regular file (checked before
// the open, so that a FIFO or device is never opened, and again on the descriptor). 0 and the
// descriptor in `fd`; 204 when the service may not act for `user`; 201 (ZQ_INVALID_VALUE) when
// the path names no regular file; 200 (ZQ_RESOURCE_NOT_FOUND) when it cannot be reached or
// opened. `error` gets the errno of the failed step (0 otherwise).
[[nodiscard]] int open_regular_file_as(const FileUser& user, const std::filesystem::path& path,
                                       int flags, int& fd, int& error);

}  // namespace vlt::zeu::utils
