// What the client library does when its host process forks. Only the forking thread goes on in
// the child: the loop thread, the sessions' tasks and any thread inside a library call stay in
// the parent, and a lock one of them held at the fork would stay held in the child for ever. So a
// fork waits for the library's process-wide locks (the session registry, the shared-memory
// registrations, the transport's record of descriptors, and those that units above this one add,
// such as the live inferences) and the child starts over:
// it closes its copies of the transport's descriptors at once, leaves every object of the
// parent's sessions and transport alone (never used, never destroyed) and makes a transport of
// its own at its first session. No session crosses a fork. Thread-safe.
#pragma once

#include <cstdint>

namespace vlt::zeu::client_lib {

class SessionRegistry;

// Which process of a line of forks this is: 0 in the process that loaded the library, one more
// in each child forked after the handlers were installed. Objects that belong to one process (its
// inferences) note it when made.
[[nodiscard]] uint64_t process_generation();

// Installs the fork handlers for the process's registry; once, as the registry is made.
void install_fork_handlers(SessionRegistry& registry);

// A process-wide lock of a unit above this one that a fork must hold as well. It must be an
// innermost lock (nothing else is taken while it is held); `unlock` must be safe in a child.
struct ForkLock {
  void (*lock)();
  void (*unlock)();
};
// Adds one such lock, as the library is loaded (static initialisation, before any thread of the
// library runs): a fork takes it after the registry's and lets go of it in the parent and in the
// child alike. False when there is no room for another.
bool add_fork_lock(ForkLock fork_lock);

}  // namespace vlt::zeu::client_lib
