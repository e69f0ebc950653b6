/*
 * Builds two network namespaces on a thread of its own, joins them with a veth pair and runs the
 * test body there, so the process's other threads keep their own namespace.
 */
#include "testing/two_hosts.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vlt::zeu::testing {

bool ip(const std::string& command) {
  return std::system(("ip " + command + " >/dev/null 2>&1").c_str()) == 0;
}

bool enter(int ns) { return ::setns(ns, CLONE_NEWNET) == 0; }

std::string with_two_hosts(const std::function<void(int service, int peers)>& body) {
  std::string skipped;
  std::thread host([&] {
    // Without close-on-exec: the ip command names the peers' namespace by its descriptor.
    const auto made = [] {
      // unshare moves only this thread into a fresh namespace, and the opened descriptor lets the
      // thread enter that namespace again later.
      return ::unshare(CLONE_NEWNET) == 0 ? ::open("/proc/thread-self/ns/net", O_RDONLY) : -1;
    };
    const int peers = made();
    const int service = peers < 0 ? -1 : made();
    if (service < 0) {
      skipped =
          std::string("this thread may not make a network namespace: ") + std::strerror(errno);
      if (peers >= 0) {
        ::close(peers);
      }
      return;
    }
    // The veth's peer end is made directly in the peers' namespace through its /proc/self/fd path;
    // the thread then enters peers to bring up lo and oxp89, and enters service again before body
    // runs.
    if (!ip("link set lo up") ||
        !ip("link add oxs89 type veth peer name oxp89 netns /proc/self/fd/" +
            std::to_string(peers)) ||
        !ip(std::string("addr add ") + kServiceHost + "/16 dev oxs89") ||
        !ip("link set oxs89 up") || !enter(peers) || !ip("link set lo up") ||
        !ip("link set oxp89 up") || !enter(service)) {
      skipped = "no veth pair could be made between two network namespaces (no ip command?)";
    } else {
      body(service, peers);
    }
    ::close(service);
    ::close(peers);
  });
  host.join();
  return skipped;
}

}  // namespace vlt::zeu::testing
