/*
 * Opens files with a client's file-system rights. file_user_plan decides from the process's
 * effective uid whether to act as the service, switch or refuse. run_as_file_user reads the
 * thread's own identity, applies the client's through raw system calls, runs the work and restores
 * its own on the way out, even when the work throws. open_regular_file_as does its stat and open
 * inside that work, then checks the descriptor once the identity is back.
 */
#include "common/files/file_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <oxa/zq_status.h>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::utils {
namespace {

constexpr uint32_t kNobodyId = 65534;
// A query of setfsuid/setfsgid: an id no call accepts, so nothing changes and the current one is
// returned.
constexpr long kQueryId = -1;

logger::LoggerFacade& file_user_log() {
  static const logger::LoggerPtr log = logger::get_logger("FileUser");
  return *log;
}

// Raw system calls: they change the calling thread only.
long thread_setfsuid(long uid) { return ::syscall(SYS_setfsuid, uid); }
long thread_setfsgid(long gid) { return ::syscall(SYS_setfsgid, gid); }
long thread_setgroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data());
}

// The calling thread's file-system identity.
struct ThreadIdentity {
  uint32_t fsuid = 0;
  uint32_t fsgid = 0;
  std::vector<gid_t> groups;

  [[nodiscard]] static bool read(ThreadIdentity& out) {
    out.fsuid = static_cast<uint32_t>(thread_setfsuid(kQueryId));
    out.fsgid = static_cast<uint32_t>(thread_setfsgid(kQueryId));
    const int n = ::getgroups(0, nullptr);  // a plain system call: this thread's groups
    if (n < 0) {
      return false;
    }
    out.groups.resize(static_cast<std::size_t>(n));
    // A second call with the counted size; a different count, as when the groups changed between
    // the calls, reads as failure.
    return ::getgroups(n, out.groups.data()) == n;
  }

  // Takes this identity on the calling thread; true when every part took.
  [[nodiscard]] bool apply() const {
    // Groups are set first, while the fsuid is still the service's, the same reason restore puts
    // the fsuid back before the groups.
    if (thread_setgroups(groups) != 0) {
      return false;
    }
    (void)thread_setfsgid(fsgid);
    (void)thread_setfsuid(fsuid);
    // setfsuid and setfsgid report no failure, only the previous id, so success is checked by
    // querying each id afterward.
    return static_cast<uint32_t>(thread_setfsgid(kQueryId)) == fsgid &&
           static_cast<uint32_t>(thread_setfsuid(kQueryId)) == fsuid;
  }

  // Gives the thread its own identity back; the root fsuid first, which brings back the right
  // to change the groups.
  void restore() const {
    (void)thread_setfsuid(fsuid);
    (void)thread_setfsgid(fsgid);
    const bool groups_back = thread_setgroups(groups) == 0;
    if (!groups_back || static_cast<uint32_t>(thread_setfsuid(kQueryId)) != fsuid ||
        static_cast<uint32_t>(thread_setfsgid(kQueryId)) != fsgid) {
      try {
        file_user_log().critical("the thread's own file-system identity could not be restored");
      } catch (...) {
        // critical lines throw; the process ends below either way
      }
      std::abort();
    }
  }
};

}  // namespace

FileUser FileUser::of(uint32_t uid, uint32_t gid, std::vector<uint32_t> groups) {
  FileUser user;
  user.own_rights = false;
  user.uid = uid;
  user.gid = gid;
  user.groups = std::move(groups);
  return user;
}

FileUser FileUser::from_user_database(uint32_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup or a missing entry keeps the uid but gives nobody's gid and no supplementary
  // groups.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return of(uid, nobody().gid, {});
  }
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // getgrouplist fails when 64 slots are too few and sets count to the number needed; a second
  // failure leaves no supplementary groups.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));  // count now holds the number needed
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      count = 0;
    }
  }
  // Shrinks to the groups returned, e.g. 3 of the 64 slots; the list includes the primary group
  // passed in.
  groups.resize(static_cast<std::size_t>(count));
  return of(uid, found->pw_gid, std::vector<uint32_t>(groups.begin(), groups.end()));
}

FileUser FileUser::nobody() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return of(kNobodyId, kNobodyId, {});
  }
  return of(found->pw_uid, found->pw_gid, {});
}

FileUserPlan file_user_plan(const FileUser& user, uint32_t service_uid) {
  // Examples: with service uid 0 any client, root included, is switched to; with service uid 1000,
  // client uid 1000 runs as the service and uid 1001 is refused.
  if (user.own_rights) {
    return FileUserPlan::kOwnRights;
  }
  if (service_uid == 0) {
    return FileUserPlan::kSwitch;
  }
  return user.uid == service_uid ? FileUserPlan::kOwnRights : FileUserPlan::kRefuse;
}

int run_as_file_user(const FileUser& user, const std::function<void()>& fn) {
  switch (file_user_plan(user, static_cast<uint32_t>(::geteuid()))) {
    case FileUserPlan::kOwnRights:
      fn();
      return ZQ_SUCCESS;
    case FileUserPlan::kRefuse:
      return ZQ_OPERATION_NOT_PERMITTED;
    case FileUserPlan::kSwitch:
      break;
  }
  ThreadIdentity own;
  if (!ThreadIdentity::read(own)) {
    return ZQ_OPERATION_NOT_PERMITTED;
  }
  ThreadIdentity theirs;
  theirs.fsuid = user.uid;
  theirs.fsgid = user.gid;
  theirs.groups.assign(user.groups.begin(), user.groups.end());
  // apply may fail after changing some parts, so the own identity is put back before refusing;
  // restore ends the process if it cannot.
  if (!theirs.apply()) {
    own.restore();
    return ZQ_OPERATION_NOT_PERMITTED;
  }
  // The destructor restores the own identity both when fn returns and when it throws, so an
  // exception leaves the thread as it was.
  struct Restore {
    const ThreadIdentity& own;
    ~Restore() { own.restore(); }
  } restore{own};
  fn();
  return ZQ_SUCCESS;
}

int open_regular_file_as(const FileUser& user, const std::filesystem::path& path, int flags,
                         int& fd, int& error) {
  fd = -1;
  error = 0;
  // Stays ZQ_RESOURCE_NOT_FOUND when stat or open fails, with error holding their errno.
  int status = ZQ_RESOURCE_NOT_FOUND;
  const int rc = run_as_file_user(user, [&] {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      error = errno;
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      status = ZQ_INVALID_VALUE;
      return;
    }
    // Non-blocking: a FIFO swapped in after the check must not hold the opening thread.
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      error = errno;
      return;
    }
    status = ZQ_SUCCESS;
  });
  if (rc != ZQ_SUCCESS) {
    return rc;
  }
  if (status != ZQ_SUCCESS) {
    return status;
  }
  // The path may have changed between the stat and the open, so the type is checked again on the
  // descriptor actually opened; anything but a regular file is closed and reported as
  // ZQ_INVALID_VALUE.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISREG(st.st_mode) ? errno : 0;
    ::close(fd);
    fd = -1;
    return ZQ_INVALID_VALUE;
  }
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::utils
