#include "client_lib/session/process_fork.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client_lib/session/connection_test_support.h"
#include "client_lib/session/session_registry.h"
#include "client_lib/transporter/descriptor_ledger.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;
using Kind = FakeProxyServer::Kind;

// One byte from `fd` within kTestWait; 0 when none came.
char read_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  char byte = 0;
  if (::poll(&p, 1, static_cast<int>(kTestWait.count())) != 1 || ::read(fd, &byte, 1) != 1) {
    return 0;
  }
  return byte;
}

// A lock that a unit above the sessions adds, as the library loads: counted as it is taken and
// let go.
std::atomic<int> added_taken{0};
std::atomic<int> added_let_go{0};
const bool lock_added =
    add_fork_lock({[] { added_taken.fetch_add(1); }, [] { added_let_go.fetch_add(1); }});

// A fork takes the added lock once and lets go of it once, in the parent and in the child alike.
TEST(ProcessFork, ALockAddedFromAboveIsHeldAcrossAFork) {
  ASSERT_TRUE(lock_added);
  (void)get_session_registry();  // the handlers go in as the registry is made
  const int taken = added_taken.load();
  const int let_go = added_let_go.load();
  int from_child[2];
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(from_child[0]);
    const char byte =
        added_taken.load() == taken + 1 && added_let_go.load() == let_go + 1 ? 'y' : 'n';
    (void)::write(from_child[1], &byte, 1);
    ::_exit(0);
  }
  ::close(from_child[1]);
  EXPECT_EQ(read_byte(from_child[0]), 'y') << "the child let go of what the fork took";
  ::close(from_child[0]);
  EXPECT_EQ(added_taken.load(), taken + 1);
  EXPECT_EQ(added_let_go.load(), let_go + 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The transport records each connection's descriptor while it is open, and a child forked while
// sessions are open closes its copies at once: the parent's close then ends the connection at the
// service while the child lives on. A child used to keep its copy, and with it the parent's
// connection, until it ended.
TEST(ProcessFork, AChildLetsGoOfTheParentsConnections) {
  FakeProxyServer server(Kind::kSocketFile, nullptr);
  zq_session* kept = nullptr;
  ASSERT_EQ(zq_session_create_via_unix_socket(server.path().c_str(), &kept), ZQ_SUCCESS);
  const std::size_t with_one = recorded_descriptors().size();
  zq_session* closed = nullptr;
  ASSERT_EQ(zq_session_create_via_unix_socket(server.path().c_str(), &closed), ZQ_SUCCESS);
  EXPECT_EQ(recorded_descriptors().size(), with_one + 1);
  ASSERT_EQ(zq_session_close(closed), ZQ_SUCCESS);
  EXPECT_EQ(recorded_descriptors().size(), with_one);
  const uint64_t generation = process_generation();

  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);  // bounded whatever the parent does
    ::close(to_child[1]);
    ::close(from_child[0]);
    char byte = recorded_descriptors().empty() && process_generation() == generation + 1 ? 'y' : 'n';
    (void)::write(from_child[1], &byte, 1);
    (void)::read(to_child[0], &byte, 1);  // lives until the parent has looked
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  EXPECT_EQ(read_byte(from_child[0]), 'y') << "the child holds no descriptor of the transport";
  EXPECT_EQ(process_generation(), generation);
  ASSERT_TRUE(server.wait_for_connections(2, kTestWait));
  EXPECT_EQ(zq_session_close(kept), ZQ_SUCCESS);
  EXPECT_TRUE(server.wait_for_client_close(kTestWait)) << "the child still holds a connection";
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
