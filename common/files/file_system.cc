#include "common/files/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::utils {
namespace {

namespace fs = std::filesystem;

logger::LoggerFacade& fs_log() {
  static const logger::LoggerPtr log = logger::get_logger("glb", "fs");
  return *log;
}

// The platform's full-path rule: absolute against the current directory, "." and ".." and
// repeated separators resolved lexically. A path ending in "." or ".." names that directory
// itself, so it keeps no trailing separator.
bool full_path(const std::string& text, fs::path& out) {
  std::error_code ec;
  const fs::path given(text);
  const fs::path absolute = fs::absolute(given, ec);
  if (ec) {
    return false;
  }
  std::string normal = absolute.lexically_normal().string();
  const fs::path last = given.filename();
  if ((last == "." || last == "..") && normal.size() > 1 && normal.back() == '/') {
    normal.pop_back();
  }
  out = normal;
  return true;
}

}  // namespace

std::string get_absolute_path(const std::string& path) {
  fs::path full;
  if (!full_path(path, full)) {
    fs_log().warning("unable to access path : path=", path);
    return {};
  }
  return full.string();
}

std::string get_parent_directory(const std::string& path) {
  fs::path full;
  if (!full_path(path, full)) {
    fs_log().warning("unable to access path : path=", path);
    return {};
  }
  // A root is its own parent; a trailing separator ends an empty last element.
  return full.parent_path().string();
}

std::string get_real_path(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) {
    fs_log().info("unable to access current exe's realpath");
    return {};
  }
  return real.string();
}

std::string get_executable_path() {
  // read_symlink grows its buffer until the whole link fits.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

bool read_file(const fs::path& path, std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0;
  std::vector<uint8_t> bytes;
  if (ok) {
    struct stat st {};
    ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
      const auto size = static_cast<size_t>(st.st_size);
      bytes.resize(size);
      size_t got = 0;
      while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        got += static_cast<size_t>(n);
      }
      // A short read (the file shrank, or reports more than it holds) is no whole file.
      ok = got == size;
    }
    ::close(fd);
  }
  if (!ok) {
    fs_log().error("cannot open file", path);
    return false;
  }
  data.swap(bytes);
  return true;
}

nlohmann::json read_json_file(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, /*cb=*/nullptr, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
}

bool write_json_file(const std::string& path, const nlohmann::json& value) {
  if (value.empty()) {
    return false;
  }
  // Printed before the file is opened, so a value that cannot be printed leaves the file alone.
  const std::string text = value.dump(2, ' ', /*ensure_ascii=*/false);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    return false;
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  out.close();
  return !out.fail();
}

}  // namespace vlt::zeu::utils
