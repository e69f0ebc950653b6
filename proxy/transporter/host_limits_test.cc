#include "proxy/transporter/host_limits.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files/file_user_test_util.h"
#include "proxy/transporter/holdings.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"

namespace vlt::zeu::proxy::transporter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TestSocket;
using utils::FileUser;

// A root directory of a test's making, with the files a host would have under it.
class Tree {
 public:
  explicit Tree(const std::map<std::string, std::string>& files)
      : root_(fs::temp_directory_path() /
              ("oxa_host_" + std::to_string(::getpid()) + "_" + std::to_string(++made_))) {
    fs::remove_all(root_);
    for (const auto& [path, text] : files) {
      fs::create_directories((root_ / path).parent_path());
      std::ofstream(root_ / path) << text;
    }
    fs::create_directories(root_);
  }
  ~Tree() { fs::remove_all(root_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  [[nodiscard]] const fs::path& root() const { return root_; }

 private:
  static inline int made_ = 0;
  fs::path root_;
};

constexpr char kCgroups[] = "proc/self/cgroup";
constexpr char kUnified[] = "sys/fs/cgroup/";
constexpr char kPidsV1[] = "sys/fs/cgroup/pids/";

// The pids.max the bounds are taken from, over the files of cgroup v1 and v2 hierarchies: the
// least of the process's cgroup and those above it, whichever hierarchy holds the pids
// controller; a limit of "max", a missing file or a hierarchy without it sets none, and no other
// file (pids.current, another controller's) is taken for it.
TEST(HostLimits, TheCgroupsPidsMaxIsReadFromTheProcessCgroupAndThoseAboveIt) {
  const std::string service = "system.slice/oxa.service/";
  const struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<uint64_t> pids_max;
  } kCases[] = {
      {"v2: the service's cgroup",
       {{kCgroups, "0::/system.slice/oxa.service\n"},
        {kUnified + service + "pids.max", "4915\n"},
        {kUnified + service + "pids.current", "17\n"},
        {kUnified + std::string("system.slice/pids.max"), "max\n"}},
       4915},
      {"v2: a cgroup above it is less",
       {{kCgroups, "0::/system.slice/oxa.service\n"},
        {kUnified + service + "pids.max", "4915\n"},
        {kUnified + std::string("system.slice/pids.max"), "1000\n"}},
       1000},
      {"v2: a nested cgroup of the service",
       {{kCgroups, "0::/system.slice/oxa.service/main\n"},
        {kUnified + service + "main/pids.max", "max\n"},
        {kUnified + service + "pids.max", "300\n"}},
       300},
      {"v2: max everywhere", {{kCgroups, "0::/system.slice/oxa.service\n"},
        {kUnified + service + "pids.max", "max\n"},
        {kUnified + std::string("system.slice/pids.max"), "max\n"}},
       std::nullopt},
      {"v2: only pids.current, never taken for the limit",
       {{kCgroups, "0::/system.slice/oxa.service\n"},
        {kUnified + service + "pids.current", "17\n"}},
       std::nullopt},
      {"v2: the root cgroup has no pids.max", {{kCgroups, "0::/\n"}}, std::nullopt},
      {"v2: a trailing slash",
       {{kCgroups, "0::/system.slice/oxa.service/\n"}, {kUnified + service + "pids.max", "64\n"}},
       64},
      {"v1: the pids hierarchy, not the others",
       {{kCgroups,
         "9:name=systemd:/system.slice/oxa.service\n8:pids:/system.slice/oxa.service\n"
         "4:memory:/system.slice/oxa.service\n1:cpu:/\n"},
        {kPidsV1 + service + "pids.max", "4915\n"},
        {kPidsV1 + service + "pids.current", "3\n"},
        {"sys/fs/cgroup/memory/" + service + "pids.max", "10\n"},
        {"sys/fs/cgroup/systemd/" + service + "pids.max", "10\n"}},
       4915},
      {"v1: pids mounted with other controllers",
       {{kCgroups, "3:cpu,pids:/a/b\n"},
        {"sys/fs/cgroup/cpu,pids/a/b/pids.max", "max\n"},
        {"sys/fs/cgroup/cpu,pids/a/pids.max", "2000\n"}},
       2000},
      {"v1: a controller whose name holds pids is not it",
       {{kCgroups, "3:notpids:/a\n"}, {"sys/fs/cgroup/notpids/a/pids.max", "10\n"}},
       std::nullopt},
      {"v1: the pids hierarchy's root cgroup", {{kCgroups, "8:pids:/\n"}}, std::nullopt},
      {"both hierarchies: the least of each",
       {{kCgroups, "8:pids:/a\n0::/a\n"},
        {kPidsV1 + std::string("a/pids.max"), "500\n"},
        {kUnified + std::string("a/pids.max"), "700\n"}},
       500},
      {"a path out of its hierarchy is not followed",
       {{kCgroups, "0::/../../etc\n"}, {"etc/pids.max", "10\n"}}, std::nullopt},
      {"lines that are not the kernel's", {{kCgroups, "garbage\n8\n\n8:pids\n"}}, std::nullopt},
      {"no /proc/self/cgroup", {{kUnified + std::string("pids.max"), "10\n"}}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Tree tree(c.files);
    EXPECT_EQ(cgroup_pids_max(tree.root()), c.pids_max);
    EXPECT_EQ(read_host_limits(tree.root()).pids_max, c.pids_max);
  }
}

// The kernel's settings under the root; a missing one sets no limit. The descriptor limit is the
// process's own.
TEST(HostLimits, TheKernelsThreadLimitsAreReadUnderTheRoot) {
  {
    const Tree tree({{"proc/sys/kernel/pid_max", "32768\n"},
                     {"proc/sys/kernel/threads-max", "192694\n"}});
    const HostLimits limits = read_host_limits(tree.root());
    EXPECT_EQ(limits.pid_max, 32768u);
    EXPECT_EQ(limits.threads_max, 192694u);
    EXPECT_EQ(limits.pids_max, std::nullopt);
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur != RLIM_INFINITY) {
      EXPECT_EQ(limits.descriptors, files.rlim_cur);
    }
  }
  const Tree empty({});
  const HostLimits none = read_host_limits(empty.root());
  EXPECT_EQ(none.pid_max, std::nullopt);
  EXPECT_EQ(none.threads_max, std::nullopt);
  EXPECT_EQ(none.pids_max, std::nullopt);
}

// A service whose cgroup may start 4,915 tasks (systemd's default TasksMax where pid_max is
// 32,768): three users connecting 128 times each over the socket file and TCP hold a user's
// bound each, an eighth of the whole at most, and root is still served over both transports.
// When the whole was a quarter of pids.max over five threads (245), two users took it all.
TEST(HostLimits, ThreeUsersAtTheirBoundsInACgroupOf4915TasksLeaveRootServed) {
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The descriptor limit raised to the hard one, as the service raises its own.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { (void)::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 8 * 1024) {
    GTEST_SKIP() << "a descriptor limit of " << raised.rlim_cur
                 << " bounds the service below its cgroup";
  }
  const Tree tree({{"proc/sys/kernel/pid_max", "32768\n"},
                   {"proc/sys/kernel/threads-max", "192694\n"},
                   {kCgroups, "0::/system.slice/oxa.service\n"},
                   {"sys/fs/cgroup/system.slice/oxa.service/pids.max", "4915\n"}});
  const std::string path = (tree.root() / "oxa.sock").string();
  const conf_mgmnt::proxy::Transporter config;
  testing::Service service(config, {testing::socket_file(path), testing::tcp("127.0.0.1")},
                           conf_mgmnt::proxy::ClientManagerType::NORMAL, privileged_uids(),
                           tree.root());
  const Budgets& budgets = service.holdings().budgets();
  ASSERT_EQ(budgets.connections, 957u);
  ASSERT_EQ(budgets.user_connections, 119u);

  constexpr int kEach = 128;
  const FileUser users[] = {FileUser::nobody(), FileUser::from_user_database(1),
                            FileUser::from_user_database(2)};
  std::vector<std::vector<TestSocket>> held(std::size(users));
  std::vector<std::thread> connecting;
  for (std::size_t u = 0; u < std::size(users); ++u) {
    connecting.emplace_back([&, u] {
      utils::testing::ScopedThreadUser as(users[u]);
      ASSERT_TRUE(as.ok());
      for (int i = 0; i < kEach; ++i) {
        held[u].push_back(i % 2 == 0 ? TestSocket::connect_unix(path)
                                     : TestSocket::connect_tcp(service.port()));
        ASSERT_TRUE(held[u].back().valid());
      }
    });
  }
  for (auto& thread : connecting) {
    thread.join();
  }
  // Each user holds its bound; those past it were closed (looked at once every connection is
  // one or the other).
  const auto closed = [](const std::vector<TestSocket>& sockets) {
    std::size_t n = 0;
    for (const TestSocket& s : sockets) {
      pollfd p{s.fd(), POLLIN, 0};
      char byte = 0;
      n += ::poll(&p, 1, 0) == 1 && ::recv(s.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
    }
    return n;
  };
  for (std::size_t u = 0; u < std::size(users); ++u) {
    const std::string key = "uid " + std::to_string(users[u].uid);
    SCOPED_TRACE(key);
    EXPECT_TRUE(testing::eventually(
        [&] { return service.holdings().user(key).connections + closed(held[u]) == kEach; }, 30s));
    EXPECT_EQ(service.holdings().user(key).connections, budgets.user_connections);
  }
  // Root's echoes over both transports.
  const std::vector<uint8_t> payload = {7, 8, 9};
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "socket file");
    auto s = tcp ? TestSocket::connect_tcp(service.port()) : TestSocket::connect_unix(path);
    ASSERT_TRUE(s.valid());
    ASSERT_TRUE(s.write_all(testing::frame(protocol::PROXY_REQ_UTILS_ECHO, 5, payload)));
    const auto reply = s.read_reply(30s);
    ASSERT_TRUE(reply) << "root's echo was not answered";
    EXPECT_EQ(reply->first.resp_id, 5u);
    EXPECT_EQ(reply->second, payload);
  }
  EXPECT_LE(service.holdings().total().connections,
            std::size(users) * budgets.user_connections + 2);
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
