// Two hosts on one machine for tests: two new network namespaces joined by a veth pair, the
// service's (10.9.0.1/16 on oxs89) and the peers' (its end oxp89, addresses as the test adds
// them). A host "vanishes" when its address goes: nothing there answers for its connections, nor
// says they ended. Test-only; the namespaces are a thread's, never the whole process's.
#pragma once

#include <functional>
#include <string>

namespace vlt::zeu::testing {

inline constexpr char kServiceHost[] = "10.9.0.1";

// Runs `body` on a thread of its own, in the service's new namespace; `service` and `peers` are
// descriptors of the two namespaces (closed when `body` returns). Empty, or why the namespaces
// could not be made (the caller's test is skipped with it).
std::string with_two_hosts(const std::function<void(int service, int peers)>& body);

// Runs `command` (an `ip` command line) in the calling thread's namespace; true when it succeeded.
bool ip(const std::string& command);

// Moves the calling thread into the namespace `ns` (not closed); false after a failure.
bool enter(int ns);

}  // namespace vlt::zeu::testing
