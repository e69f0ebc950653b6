// The probes' child processes: one that runs as another user, and how a child ended.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/probe_lines.h"

namespace vlt::zeu::bench {

// A child process of uid `uid` and group `gid` (no other groups) that ends with what `body`
// returns, or 2 when it cannot become that user (said on a line); its pid.
template <typename Fn>
pid_t start_as(uid_t uid, gid_t gid, Fn body) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      say("cannot become uid %u: %s", uid, std::strerror(errno));
      ::_exit(2);
    }
    ::_exit(body());
  }
  return pid;
}

// Waits for the child `pid`: its exit status, or 128 when a signal ended it.
inline int exit_status(pid_t pid) {
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace vlt::zeu::bench
