// Whether a thread of the library may keep a core busy while it watches for something due within
// microseconds (an answer on a local connection): only while the machine has a core with nothing
// else to run, so that watching never takes a core from the threads that would make the answer.
// Any thread.
#pragma once

namespace vlt::zeu::client_lib {

// True while the machine's load (its runnable threads averaged over the last minute, asked of
// the kernel at most once a millisecond) is below the cores this process may use; false when
// the kernel does not tell.
[[nodiscard]] bool spare_core();

// Tests: spare_core answers `answer` while this object lives, whatever the machine's load, so
// that both the watching and the sleeping ways are run on any machine.
class ScopedSpareCore {
 public:
  explicit ScopedSpareCore(bool answer);
  ~ScopedSpareCore();
  ScopedSpareCore(const ScopedSpareCore&) = delete;
  ScopedSpareCore& operator=(const ScopedSpareCore&) = delete;
};

}  // namespace vlt::zeu::client_lib
