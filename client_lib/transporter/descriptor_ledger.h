// The record of the descriptors the client transport holds open: each connection from the attempt
// that opens it until it is closed, the duplicates the transceivers watch, each loop's own. Every
// opening and closing of such a descriptor happens under the record's lock, so that at a fork the
// record is exactly what the transport holds, and the child closes its copies at once: it never
// uses them, and a copy it kept would hold the parent's connections open after the parent closed
// them. Thread-safe.
#pragma once

#include <vector>

namespace vlt::zeu::client_lib {

// Holds the record's lock while the transport opens or closes descriptors (libuv opens them inside
// its connect and loop calls and closes them inside uv_close and uv_loop_close). Never nested.
class DescriptorChange {
 public:
  DescriptorChange();
  ~DescriptorChange();
  DescriptorChange(const DescriptorChange&) = delete;
  DescriptorChange& operator=(const DescriptorChange&) = delete;

  // `fd` was opened under this change (a negative one is ignored).
  void opened(int fd);
  // `fd` is closed under this change.
  void closing(int fd);
};

// A close-on-exec duplicate of `fd`, recorded; -1 when none could be made.
[[nodiscard]] int duplicate_recorded(int fd);
// Forgets and closes a descriptor that duplicate_recorded made.
void close_recorded(int fd);

// For the fork handlers (client_lib/session/process_fork.cc): the forking thread takes the lock
// before the fork; the parent lets it go after; the child closes and forgets every recorded
// descriptor, then lets it go.
void lock_descriptors_for_fork();
void unlock_descriptors_in_parent();
void close_descriptors_in_child();

// What the record holds now.
[[nodiscard]] std::vector<int> recorded_descriptors();

}  // namespace vlt::zeu::client_lib
