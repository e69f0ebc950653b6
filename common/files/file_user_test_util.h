// Test helpers for files opened with a client's rights: files that only some users may open, the
// credentials a thread carries, and a thread acting as another user (to connect as that user).
// Most of them need a process running as root; `need_root` says why a test is skipped otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files/file_user.h"

namespace vlt::zeu::utils::testing {

// Empty when the process can act as other users; else why the caller's test is skipped.
inline std::string need_root() {
  return ::geteuid() == 0 ? std::string()
                          : std::string("needs a second user: the tests do not run as root");
}

// A group id no user has (files are given it to test group access).
inline constexpr uint32_t kTestGroup = 4242;

// File-system identity of one thread as the kernel shows it.
struct ThreadCredentials {
  uint32_t euid = 0;
  uint32_t fsuid = 0;
  uint32_t fsgid = 0;
  std::string groups;  // the "Groups:" line's value

  friend bool operator==(const ThreadCredentials&, const ThreadCredentials&) = default;
};

// The credentials of thread `tid` of this process (0: the calling thread).
inline ThreadCredentials thread_credentials(pid_t tid = 0) {
  if (tid == 0) {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
  }
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  ThreadCredentials c;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    uint32_t real = 0;
    uint32_t effective = 0;
    uint32_t saved = 0;
    if (key == "Uid:") {
      fields >> real >> effective >> saved >> c.fsuid;
      c.euid = effective;
    } else if (key == "Gid:") {
      fields >> real >> effective >> saved >> c.fsgid;
    } else if (key == "Groups:") {
      std::getline(fields, c.groups);
    }
  }
  return c;
}

// Gives `path` the access ACL: its owner rw, `user` `user_perm` (0..7), the group r (and mask r),
// others `other_perm`. False when the file system keeps no ACLs.
inline bool set_user_acl(const std::filesystem::path& path, uint32_t user, uint16_t user_perm,
                         uint16_t other_perm) {
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  constexpr uint32_t kNoId = 0xFFFFFFFF;
  const uint32_t version = 2;
  const Entry entries[] = {{0x01, 6, kNoId}, {0x02, user_perm, user}, {0x04, 4, kNoId},
                           {0x10, 4, kNoId}, {0x20, other_perm, kNoId}};
  std::string value(reinterpret_cast<const char*>(&version), sizeof version);
  value.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// The calling thread acts as `user` (effective and file-system ids, groups) until the object
// goes, as a client process of that user would: sockets it connects or makes are that user's.
// Only this thread changes (raw system calls). Needs root.
class ScopedThreadUser {
 public:
  explicit ScopedThreadUser(const FileUser& user) {
    const int n = ::getgroups(0, nullptr);
    saved_groups_.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) {
      (void)::getgroups(n, saved_groups_.data());
    }
    const std::vector<gid_t> groups(user.groups.begin(), user.groups.end());
    ok_ = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 &&
          ::syscall(SYS_setresgid, -1, user.gid, -1) == 0 &&
          ::syscall(SYS_setresuid, -1, user.uid, -1) == 0;
  }
  ~ScopedThreadUser() {
    if (::syscall(SYS_setresuid, -1, 0, -1) != 0 || ::syscall(SYS_setresgid, -1, 0, -1) != 0 ||
        ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data()) != 0) {
      std::abort();  // a test thread left as another user would spoil every later test
    }
  }
  ScopedThreadUser(const ScopedThreadUser&) = delete;
  ScopedThreadUser& operator=(const ScopedThreadUser&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::vector<gid_t> saved_groups_;
  bool ok_ = false;
};

// One file and whether a user may open it.
struct AccessCase {
  std::string what;
  std::filesystem::path path;
  FileUser user;
  bool opens = false;
};

// Files holding `bytes` under `dir` (made reachable by everyone), one per way of granting or
// refusing a client (nobody, some with the group kTestGroup): its mode, a directory on the way, a
// group it lacks or has through its supplementary groups, an ACL. Needs root (chown); ACL rows
// are left out where the file system keeps no ACLs.
inline std::vector<AccessCase> access_cases(const std::filesystem::path& dir,
                                            const std::string& bytes) {
  namespace fs = std::filesystem;
  const FileUser nobody = FileUser::nobody();
  FileUser nobody_in_group = nobody;
  nobody_in_group.groups = {kTestGroup};
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto file = [&](const fs::path& p, uint32_t uid, uint32_t gid, mode_t mode) {
    std::ofstream(p, std::ios::binary) << bytes;
    if (::chown(p.c_str(), uid, gid) != 0 || ::chmod(p.c_str(), mode) != 0) {
      throw std::runtime_error("cannot set the owner or mode of " + p.string() + ": " +
                               std::strerror(errno));
    }
    return p;
  };
  const fs::path closed = dir / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  std::vector<AccessCase> cases = {
      {"a file its mode keeps from the client", file(dir / "root_only.bin", 0, 0, 0600), nobody,
       false},
      {"a directory on the way the client cannot search", file(closed / "open.bin", 0, 0, 0644),
       nobody, false},
      {"a group the client lacks", file(dir / "group.bin", 0, kTestGroup, 0640), nobody, false},
      {"the client's own file", file(dir / "own.bin", nobody.uid, nobody.gid, 0600), nobody, true},
      {"a group the client has through its supplementary groups",
       file(dir / "group_member.bin", 0, kTestGroup, 0640), nobody_in_group, true},
  };
  const fs::path denied = file(dir / "acl_denied.bin", 0, 0, 0644);
  if (set_user_acl(denied, nobody.uid, 0, 4)) {
    cases.push_back({"an ACL refusing the client", denied, nobody, false});
    const fs::path granted = file(dir / "acl_granted.bin", 0, 0, 0600);
    if (set_user_acl(granted, nobody.uid, 4, 0)) {
      cases.push_back({"an ACL granting the client", granted, nobody, true});
    }
  }
  return cases;
}

}  // namespace vlt::zeu::utils::testing
