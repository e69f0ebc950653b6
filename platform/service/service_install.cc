/*
 * Implements the systemd-backed service manager. OpenSCManagerA checks that the unit directory
 * exists and is writable, then returns a manager object. CreateServiceA validates its arguments,
 * fills a service object and writes its unit file exclusively. ChangeServiceConfig2A updates the
 * description or working directory and rewrites the whole unit through a temporary file and a
 * rename. Both kinds of handle share one struct, told apart by the manager flag, and render_unit
 * builds the full text from every field each time, so a change keeps all earlier settings.
 */
#include "platform/service/service_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/base/mutex.h"
#include "platform/service/service_control.h"

namespace vlt::zeu::platform::service {

// One struct serves both handles: manager is true only for objects from OpenSCManagerA, and a
// service copies its unit_dir from the manager that created it.
struct ServiceControlObject {
  bool manager = false;
  std::string unit_dir;
  // Services only; guarded by mu.
  Mutex mu;
  std::string name;
  std::string display_name;
  // Holds the command line already quoted and escaped by exec_line; render_unit inserts it without
  // further escaping.
  std::string exec_start;
  std::string description;
  std::string working_directory;
  bool auto_start = false;
};

namespace {

constexpr const char* kWantedBy = "multi-user.target";

// Allows only letters, digits and ":_.-@", from 1 to 200 characters. With no '/' allowed, the unit
// path stays inside the unit directory, and no whitespace or line break can reach the unit text.
bool is_unit_name(const std::string& name) {
  if (name.empty() || name.size() > 200) {
    return false;
  }
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '_' || c == '.' || c == '-' || c == '@';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// A line break inside a value would end its key and start a new line of the unit.
bool has_line_break(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// systemd expands '%' specifiers everywhere in a unit.
std::string escape_percent(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') {
      out += '%';
    }
  }
  return out;
}

// The executable path in double quotes (C escapes inside, as systemd reads them), then any
// arguments that followed a quoted path.
std::string exec_line(const std::string& command) {
  // For example, "C:\a b\x.exe" -v (with the quotes) gives the path C:\a b\x.exe and the rest "
  // -v", rendered as "C:\\a b\\x.exe" -v. An unquoted command is quoted whole, arguments included.
  // With no closing quote, the whole text becomes the path and its quote is escaped.
  std::string path = command;
  std::string rest;
  if (command.size() >= 2 && command.front() == '"') {
    const auto close = command.find('"', 1);
    if (close != std::string::npos) {
      path = command.substr(1, close - 1);
      rest = command.substr(close + 1);
    }
  }
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') {
      quoted += '\\';
    }
    quoted += c;
  }
  quoted += '"';
  // Backslashes and quotes are escaped first, then '%' is doubled across the whole line, arguments
  // included.
  return escape_percent(quoted + rest);
}

// The descriptor limit (soft and hard) of the unit written.
constexpr unsigned kUnitDescriptorLimit = 65536;

std::string unit_path(const ServiceControlObject& service) {
  return service.unit_dir + "/" + service.name + ".service";
}

std::string render_unit(const ServiceControlObject& service) REQUIRES(service.mu) {
  std::string text;
  if (!service.description.empty()) {
    text += "# " + service.description + "\n";
  }
  // The display name is percent-escaped, while exec_start arrives already escaped and the comment
  // line is written as it is.
  text += "[Unit]\nDescription=" + escape_percent(service.display_name) + "\n\n";
  text += "[Service]\nType=notify\nExecStart=" + service.exec_start + "\n";
  // Each connection and each descriptor a client passes takes one: systemd's default soft limit
  // (1024) is soon reached. The service raises its soft limit to this at start.
  text += "LimitNOFILE=" + std::to_string(kUnitDescriptorLimit) + "\n";
  if (!service.working_directory.empty()) {
    // The "-" prefix lets the service start even when the directory is missing.
    text += "WorkingDirectory=-" + escape_percent(service.working_directory) + "\n";
  }
  // Only an automatic start gets an [Install] section; other start types leave the unit unenabled.
  if (service.auto_start) {
    text += std::string("\n[Install]\nWantedBy=") + kWantedBy + "\n";
  }
  return text;
}

// Loops over short writes and retries writes interrupted by a signal; any other error returns
// false with the write's errno.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the file; with `exclusive` only when it does not exist yet.
bool write_file(const std::string& path, const std::string& text, bool exclusive) {
  // With exclusive set, O_EXCL makes open fail with EEXIST on an existing file; otherwise the file
  // is truncated. The mode 0644 is subject to the umask.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    return false;
  }
  const bool ok = write_all(fd, text);
  // close may overwrite errno. A write error keeps the write's errno, and a close failure counts
  // only when the write succeeded.
  const int saved = errno;
  if (::close(fd) != 0 && ok) {
    return false;
  }
  errno = saved;
  return ok;
}

bool replace_file(const std::string& path, const std::string& text) {
  // The temporary sits next to the unit, so the rename replaces it in a single step within that
  // directory.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  if (!write_file(temporary, text, false)) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
  }
  return true;
}

bool enable(const ServiceControlObject& service) {
  const std::string wants = service.unit_dir + "/" + kWantedBy + ".wants";
  // A directory that already exists is fine, because several units may be enabled into it.
  if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) {
    return false;
  }
  const std::string link = wants + "/" + service.name + ".service";
  // An existing link counts as success, so enabling again succeeds.
  return ::symlink(unit_path(service).c_str(), link.c_str()) == 0 || errno == EEXIST;
}

}  // namespace

std::string systemd_unit_directory() {
  const char* const env = std::getenv(kUnitDirEnv);
  // An empty value counts as unset.
  return env != nullptr && *env != '\0' ? env : kDefaultUnitDir;
}

SC_HANDLE OpenSCManagerA(const char* machine_name, const char* database_name,
                         uint32_t /*access*/) {
  if (machine_name != nullptr || database_name != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string dir = systemd_unit_directory();
  // stat's ENOENT and access's EACCES stay in errno for the caller; only a path that is not a
  // directory sets ENOTDIR here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return nullptr;
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    return nullptr;
  }
  auto manager = std::make_shared<ServiceControlObject>();
  manager->manager = true;
  manager->unit_dir = dir;
  return manager;
}

SC_HANDLE CreateServiceA(const SC_HANDLE& manager, const char* service_name,
                         const char* display_name, uint32_t /*desired_access*/,
                         uint32_t service_type, uint32_t start_type, uint32_t /*error_control*/,
                         const char* binary_path_name, const char* load_order_group,
                         uint32_t* tag_id, const char* dependencies,
                         const char* service_start_name, const char* password) {
  // Every refused argument gives EINVAL. The desired access and error control are not checked.
  if (!manager || !manager->manager || service_name == nullptr || binary_path_name == nullptr ||
      service_type != SERVICE_WIN32_OWN_PROCESS || load_order_group != nullptr ||
      tag_id != nullptr || dependencies != nullptr || service_start_name != nullptr ||
      password != nullptr || !is_unit_name(service_name) || *binary_path_name == '\0' ||
      has_line_break(binary_path_name) ||
      (display_name != nullptr && has_line_break(display_name))) {
    errno = EINVAL;
    return nullptr;
  }
  auto service = std::make_shared<ServiceControlObject>();
  service->unit_dir = manager->unit_dir;
  // render_unit requires the lock; the object is not shared yet, so the lock cannot contend.
  MutexLock lock(service->mu);
  service->name = service_name;
  service->display_name = display_name != nullptr ? display_name : service_name;
  service->exec_start = exec_line(binary_path_name);
  service->auto_start = start_type == SERVICE_AUTO_START;
  // On EEXIST nothing is written or enabled, and no handle is returned.
  if (!write_file(unit_path(*service), render_unit(*service), true)) {
    return nullptr;  // EEXIST leaves the existing unit as it was
  }
  // When enabling fails, the unit just written is removed with errno kept, so no unit file is left
  // behind.
  if (service->auto_start && !enable(*service)) {
    const int saved = errno;
    ::unlink(unit_path(*service).c_str());
    errno = saved;
    return nullptr;
  }
  return service;
}

bool ChangeServiceConfig2A(const SC_HANDLE& service, uint32_t info_level, const void* info) {
  // Manager handles carry no unit of their own and are refused.
  if (!service || service->manager || info == nullptr) {
    errno = EINVAL;
    return false;
  }
  MutexLock lock(service->mu);
  if (info_level == SERVICE_CONFIG_DESCRIPTION) {
    const char* const text = static_cast<const SERVICE_DESCRIPTIONA*>(info)->description;
    std::string description = text != nullptr ? text : "";
    // Line breaks become spaces so that the description stays on its single comment line.
    for (char& c : description) {
      if (c == '\r' || c == '\n') {
        c = ' ';
      }
    }
    service->description = description;
  } else if (info_level == SERVICE_CONFIG_WORKING_DIRECTORY) {
    const char* const dir = static_cast<const SERVICE_WORKING_DIRECTORYA*>(info)->directory;
    if (dir == nullptr || has_line_break(dir)) {
      errno = EINVAL;
      return false;
    }
    std::string mapped = map_windows_path(dir);
    // For example, "D:\x" comes back from the mapping unchanged and is refused because it does not
    // start with '/'.
    if (mapped.empty() || mapped.front() != '/') {
      errno = EINVAL;  // systemd takes absolute directories only
      return false;
    }
    service->working_directory = std::move(mapped);
  } else {
    errno = EINVAL;
    return false;
  }
  // The unit is rebuilt from all fields, so the other setting written earlier survives the
  // rewrite.
  return replace_file(unit_path(*service), render_unit(*service));
}

bool CloseServiceHandle(SC_HANDLE& handle) {
  if (!handle) {
    errno = EINVAL;
    return false;
  }
  // Drops only the caller's reference; other copies of the handle keep the object, and no file is
  // touched.
  handle.reset();
  return true;
}

}  // namespace vlt::zeu::platform::service
