// Ending the process from any thread (the service runs its application on a worker thread).
// Thread-safe.
#pragma once

namespace vlt::zeu::common::app1 {

// Flushes standard output and standard error (C++ and C streams) and every logger, then ends the
// process with `status` without running static destructors or exit handlers, which other
// threads of the process may still be using. Never returns.
[[noreturn]] void end_process(int status);

}  // namespace vlt::zeu::common::app1
