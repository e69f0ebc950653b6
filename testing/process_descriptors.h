// Test helper: the entries of a directory (a process's descriptors or threads under /proc, files a
// test's service wrote while it runs) and the descriptors a process holds. Test-only, Linux only.
//
// The directory is opened, read and closed by plain system calls, not through the C library's
// directory functions. ThreadSanitizer follows descriptor numbers through the calls it intercepts,
// and libuv closes its descriptors by system call, out of its sight: a listing through opendir
// that was given a number a service loop had just closed made its closedir look, to the
// sanitizer, like a close racing the loop's last use of that number. A listing it does not see
// cannot be paired with anything.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace vlt::zeu::fakes {

// The names in directory `path`, without "." and "..". `listing_fd`, when given, receives the
// number the listing's own descriptor had (-1 when the directory could not be opened).
inline std::vector<std::string> directory_entries(const std::string& path,
                                                  int* listing_fd = nullptr) {
  std::vector<std::string> names;
  const long dir =
      ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd != nullptr) {
    *listing_fd = static_cast<int>(dir < 0 ? -1 : dir);
  }
  if (dir < 0) {
    return names;
  }
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    // Records are the kernel's dirent64: a length, then the name and its terminating zero.
    for (long at = 0; at < n;) {
      const char* record = buffer + at;
      unsigned short length = 0;
      std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
      const std::string name(record + offsetof(dirent64, d_name));
      if (name != "." && name != "..") {
        names.push_back(name);
      }
      at += length;
    }
  }
  (void)::syscall(SYS_close, dir);
  return names;
}

// The numbers of the descriptors process `pid` (0: this one) holds open, not counting the
// listing's own.
inline std::set<int> open_descriptors(pid_t pid = 0) {
  int listing_fd = -1;
  const auto names = directory_entries(
      pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd",
      &listing_fd);
  std::set<int> fds;
  for (const auto& name : names) {
    fds.insert(std::atoi(name.c_str()));
  }
  if (pid == 0) {
    fds.erase(listing_fd);
  }
  return fds;
}

// How many descriptors process `pid` (0: this one) holds open, not counting the listing's own.
inline std::size_t open_descriptor_count(pid_t pid = 0) { return open_descriptors(pid).size(); }

// How many descriptors this process holds open on memory files made by memfd_create(name). A
// count of all descriptors would also see those that other threads hold for a moment (a sanitizer
// build checks memory through a pipe it opens and closes), the memory's own cannot change under it.
inline std::size_t open_memory_file_count(const std::string& name) {
  const std::string target = "/memfd:" + name + " (deleted)";
  std::size_t count = 0;
  for (const int fd : open_descriptors()) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char text[256];
    const long size = ::syscall(SYS_readlinkat, AT_FDCWD, link.c_str(), text, sizeof text);
    if (size > 0 && std::string(text, static_cast<std::size_t>(size)) == target) {
      ++count;
    }
  }
  return count;
}

}  // namespace vlt::zeu::fakes
