// CLIENT_WATCH_US, the client library's switch, set for a benchmark run (a whole number of
// microseconds, 0: no thread watches) bounds the watching of the whole benchmark process as
// well, the service it runs in itself included, so that one binary compares both ways in one
// sitting; client processes it starts inherit the variable. Unset, the default policy holds. A
// benchmark program defines one object of it at namespace scope.
#pragma once

#include <cstdlib>

#include "common/concurrent/watch.h"

namespace vlt::zeu::bench {

struct WatchChoice {
  WatchChoice() {
    if (const auto longest = concurrent::parse_longest_watch(std::getenv("CLIENT_WATCH_US"))) {
      concurrent::set_longest_watch(*longest);
    }
  }
};

}  // namespace vlt::zeu::bench
