// Test helper: the entries of a directory (a process's descriptors or threads under /proc, files a
// test's service wrote while it runs), the descriptors a process holds, what this process holds of
// one file, the files a piece of work opened and whether any is left open, and sealed memory files
// to pass. Test-only, Linux only.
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
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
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

// The whole text of a file under /proc (empty when it cannot be read), by plain system calls.
inline std::string proc_file_text(const std::string& path) {
  std::string text;
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char chunk[8192];
  long n = 0;
  while ((n = ::syscall(SYS_read, fd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  (void)::syscall(SYS_close, fd);
  return text;
}

// What a descriptor refers to: the file's device and inode, and the kernel's name for it
// ("socket:[123]", "pipe:[45]", "anon_inode:[eventfd]", "/memfd:frame (deleted)").
struct OpenFile {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;

  // Files that anonymous-inode calls make (eventfd, epoll) all share one inode.
  [[nodiscard]] bool anonymous() const { return name.rfind("anon_inode:", 0) == 0; }
  [[nodiscard]] bool same_inode(const OpenFile& other) const {
    return inode == other.inode && device == other.device;
  }
};

// The file behind `fd`; nothing when `fd` is not open. Looked at by plain system calls, as the
// listing is.
inline std::optional<OpenFile> open_file(int fd) {
  struct stat st {};
  if (::syscall(SYS_fstat, fd, &st) != 0) {
    return std::nullopt;
  }
  char link[256];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const long n = ::syscall(SYS_readlinkat, AT_FDCWD, path.c_str(), link, sizeof link);
  return OpenFile{st.st_dev, st.st_ino,
                  n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string()};
}

// The descriptors an epoll instance of this process watches (from its fdinfo).
inline std::vector<int> watched_descriptors(int epoll_fd) {
  // One line per watched descriptor: "tfd: <number> events: ...".
  std::vector<int> fds;
  std::istringstream lines(proc_file_text("/proc/self/fdinfo/" + std::to_string(epoll_fd)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    int fd = -1;
    if (fields >> key >> fd && key == "tfd:") {
      fds.push_back(fd);
    }
  }
  return fds;
}

// The files a piece of work opened, recorded as it opens them, and the descriptors this process
// still holds on them once it is done. Unlike a count of every descriptor of the process, it sees
// nothing of what other threads open and close meanwhile (a sanitizer build checks a type the
// first time a thread meets it by writing the object into a pipe it makes for that). A file that
// shares its inode with others of its kind (an eventfd, an epoll instance) is known by the number
// it was recorded under. One thread at a time.
class RecordedFiles {
 public:
  // Records the file behind `fd`, when it is open.
  void add(int fd) {
    if (auto file = open_file(fd)) {
      files_.emplace_back(fd, std::move(*file));
    }
  }
  // The descriptors (number and file) of this process open on a recorded file.
  [[nodiscard]] std::vector<std::pair<int, OpenFile>> still_open() const {
    std::vector<std::pair<int, OpenFile>> open;
    for (const int fd : open_descriptors()) {
      const auto file = open_file(fd);  // another thread may have closed it meanwhile
      if (!file) {
        continue;
      }
      for (const auto& [number, recorded] : files_) {
        if (recorded.anonymous() ? fd == number && file->name == recorded.name
                                 : file->same_inode(recorded)) {
          open.emplace_back(fd, *file);
          break;
        }
      }
    }
    return open;
  }

 private:
  std::vector<std::pair<int, OpenFile>> files_;
};

// How many descriptors this process holds open on the file behind `fd` (`fd` itself included):
// counted on the file, as RecordedFiles does, not against a count of every descriptor.
inline std::size_t descriptors_open_on(int fd) {
  RecordedFiles file;
  file.add(fd);
  return file.still_open().size();
}

// How many mappings this process holds of the file behind `fd`.
inline std::size_t mappings_of(int fd) {
  struct stat file {};
  if (::syscall(SYS_fstat, fd, &file) != 0) {
    return 0;
  }
  // Lines read "range perms offset major:minor inode path"; the device is given in hexadecimal.
  std::size_t count = 0;
  std::istringstream lines(proc_file_text("/proc/self/maps"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    uint64_t inode = 0;
    if (!(fields >> range >> perms >> offset >> device >> inode) || inode != file.st_ino) {
      continue;
    }
    unsigned int major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) == 2 &&
        makedev(major, minor) == file.st_dev) {
      ++count;
    }
  }
  return count;
}

// A memory file of `size` bytes made by memfd_create(name) with MFD_CLOEXEC, MFD_ALLOW_SEALING and
// `flags`, sealed against shrinking; -1 when the kernel makes none.
inline int sealed_memory_file(const char* name, uint64_t size, unsigned int flags = 0) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | flags);
  if (fd < 0) {
    return -1;
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vlt::zeu::fakes
