/*
 * Tests the plan table, the user-database lookups, and opening and identity switching on real
 * files and threads. Credentials are read per thread from the kernel's status files, so each test
 * can check that the opening thread, and only it, changed and came back. Tests that switch
 * identity skip unless the process runs as root.
 */
#include "common/files/file_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <oxa/zq_status.h>

#include "common/files/file_user_test_util.h"
#include "common/logging/log_capture.h"

namespace vlt::zeu::utils {
namespace {

namespace fs = std::filesystem;
using testing::AccessCase;
using testing::thread_credentials;
using testing::ThreadCredentials;

TEST(FileUserPlanTest, RootActsForAnyoneOtherServicesOnlyForThemselves) {
  struct Case {
    const char* what;
    FileUser user;
    uint32_t service_uid;
    FileUserPlan plan;
  };
  // Only a root service switches, even for a root client; an unprivileged service runs as itself
  // for its own uid, whatever the gid and groups, and refuses every other uid.
  const Case cases[] = {
      {"own rights, root service", FileUser::service(), 0, FileUserPlan::kOwnRights},
      {"own rights, unprivileged service", FileUser::service(), 1000, FileUserPlan::kOwnRights},
      {"a client, root service", FileUser::of(1000, 1000, {}), 0, FileUserPlan::kSwitch},
      {"root client, root service", FileUser::of(0, 0, {}), 0, FileUserPlan::kSwitch},
      {"the service's own uid", FileUser::of(1000, 100, {7}), 1000, FileUserPlan::kOwnRights},
      {"another uid, unprivileged service", FileUser::of(1001, 1000, {}), 1000,
       FileUserPlan::kRefuse},
      {"root client, unprivileged service", FileUser::of(0, 0, {}), 1000, FileUserPlan::kRefuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(file_user_plan(c.user, c.service_uid), c.plan);
  }
}

TEST(FileUserTest, UserDatabaseGivesTheUsersGroups) {
  // Root's list holds its primary group 0 because the lookup includes the primary group among the
  // supplementary ones.
  const FileUser root = FileUser::from_user_database(0);
  EXPECT_FALSE(root.own_rights);
  EXPECT_EQ(root.uid, 0u);
  EXPECT_EQ(root.gid, 0u);
  EXPECT_NE(std::find(root.groups.begin(), root.groups.end(), 0u), root.groups.end());
  // A uid without an entry keeps its uid, with nobody's group and no other.
  const FileUser unknown = FileUser::from_user_database(3999999);
  EXPECT_EQ(unknown.uid, 3999999u);
  EXPECT_EQ(unknown.gid, FileUser::nobody().gid);
  EXPECT_TRUE(unknown.groups.empty());
}

class FileUserOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = logger::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Each file opens exactly for the users its mode, directories, groups and ACL let read it, and
// the opening thread carries its own credentials again afterwards.
TEST_F(FileUserOpenTest, FilesOpenAsTheClientWouldOpenThem) {
  if (const std::string why = testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Taken once; after every case, refused or not, the thread must carry these again.
  const ThreadCredentials before = thread_credentials();
  for (const AccessCase& c : testing::access_cases(dir_, "bytes")) {
    SCOPED_TRACE(c.what);
    int fd = -1;
    int error = 0;
    const int rc = open_regular_file_as(c.user, c.path, O_RDONLY, fd, error);
    // Refused cases fail at the stat or the open with EACCES, which the function reports as
    // ZQ_RESOURCE_NOT_FOUND with no descriptor.
    if (c.opens) {
      ASSERT_EQ(rc, ZQ_SUCCESS) << std::strerror(error);
      char byte = 0;
      EXPECT_EQ(::read(fd, &byte, 1), 1);
      ::close(fd);
    } else {
      EXPECT_EQ(rc, ZQ_RESOURCE_NOT_FOUND);
      EXPECT_EQ(error, EACCES);
      EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(thread_credentials(), before);
    // The service's own rights open every one of them.
    ASSERT_EQ(open_regular_file_as(FileUser::service(), c.path, O_RDONLY, fd, error), ZQ_SUCCESS);
    ::close(fd);
  }
}

TEST_F(FileUserOpenTest, OnlyRegularFilesOpen) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  struct Case {
    const char* what;
    fs::path path;
    int status;
  };
  // The FIFO and the directory are rejected by type before any open; the missing path fails at
  // stat.
  const Case cases[] = {
      {"a FIFO (never opened: it would block)", fifo, ZQ_INVALID_VALUE},
      {"a directory", dir_, ZQ_INVALID_VALUE},
      {"a missing file", dir_ / "missing", ZQ_RESOURCE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = -1;
    int error = 0;
    EXPECT_EQ(open_regular_file_as(FileUser::service(), c.path, O_RDONLY, fd, error), c.status);
    // fd stays -1 on every failure: it is reset before the work and only a successful open keeps a
    // descriptor in it.
    EXPECT_EQ(fd, -1);
  }
}

// While one thread acts for a client, it alone carries the client's identity: another thread of
// the process keeps the service's.
TEST_F(FileUserOpenTest, OnlyTheOpeningThreadChanges) {
  if (const std::string why = testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::atomic<pid_t> other_tid{0};
  std::atomic<bool> done{false};
  // The second thread publishes its kernel thread id, then spins until done, so it is alive while
  // the first thread is switched.
  std::thread other([&] {
    other_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!done) {
      std::this_thread::yield();
    }
  });
  // The switch waits until the id is known, so the other thread's credentials can be read from
  // inside the work.
  while (other_tid == 0) {
    std::this_thread::yield();
  }
  const ThreadCredentials service = thread_credentials();
  FileUser client = FileUser::nobody();
  client.groups = {testing::kTestGroup};
  ThreadCredentials inside;
  ThreadCredentials other_inside;
  ASSERT_EQ(run_as_file_user(client,
                             [&] {
                               inside = thread_credentials();
                               other_inside = thread_credentials(other_tid);
                             }),
            ZQ_SUCCESS);
  done = true;
  other.join();
  // Inside the work the fsuid, fsgid and groups are the client's while the euid stays the
  // service's; the other thread kept the service's credentials, and the calling thread has them
  // again afterward.
  EXPECT_EQ(inside.fsuid, client.uid);
  EXPECT_EQ(inside.fsgid, client.gid);
  EXPECT_EQ(inside.groups.find(std::to_string(testing::kTestGroup)) != std::string::npos, true);
  EXPECT_EQ(inside.euid, service.euid);  // only the file-system identity moves
  EXPECT_EQ(other_inside, service);
  EXPECT_EQ(thread_credentials(), service);
}

// An exception out of the work still gives the thread its own credentials back.
TEST_F(FileUserOpenTest, ThrowingWorkStillRestores) {
  if (const std::string why = testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const ThreadCredentials service = thread_credentials();
  // The exception passes through run_as_file_user uncaught, and the restoring destructor runs on
  // the way out.
  EXPECT_THROW((void)run_as_file_user(FileUser::nobody(),
                                      [] { throw std::runtime_error("fails inside"); }),
               std::runtime_error);
  EXPECT_EQ(thread_credentials(), service);
}

// A service that is not root opens only for its own uid: a client of another uid is refused
// without the work running.
TEST_F(FileUserOpenTest, UnprivilegedServiceOpensOnlyForItsOwnUid) {
  if (const std::string why = testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const fs::path file = dir_ / "public.bin";
  std::ofstream(file) << "x";
  // Others may search the directory and read the file, so nobody can open it once the process runs
  // as nobody.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(file, fs::perms::owner_read | fs::perms::others_read);
  const FileUser nobody = FileUser::nobody();
  // The child process drops to nobody for good, which the test process itself must not do.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit codes 10 to 13 name the failed step: becoming nobody, opening for nobody, running for
  // root, opening for another uid. With euid nobody, nobody's open runs with the service's own
  // rights, and both other users are refused without the work running.
  EXPECT_EXIT(
      {
        // The child process becomes nobody for good.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
            ::setresuid(nobody.uid, nobody.uid, nobody.uid) != 0) {
          ::_exit(10);
        }
        int fd = -1;
        int error = 0;
        if (open_regular_file_as(nobody, file, O_RDONLY, fd, error) != ZQ_SUCCESS) {
          ::_exit(11);
        }
        ::close(fd);
        bool ran = false;
        if (run_as_file_user(FileUser::of(0, 0, {}), [&] { ran = true; }) !=
                ZQ_OPERATION_NOT_PERMITTED ||
            ran) {
          ::_exit(12);
        }
        if (open_regular_file_as(FileUser::of(nobody.uid + 1, nobody.gid, {}), file, O_RDONLY,
                                 fd, error) != ZQ_OPERATION_NOT_PERMITTED) {
          ::_exit(13);
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vlt::zeu::utils
