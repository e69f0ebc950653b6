// Test helpers of the model parsers: blobs over byte vectors and a temporary directory.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <oxa/zq_api.h>

namespace vlt::zeu::client_lib::model::testing {

inline zq_blob blob_of(const std::vector<uint8_t>& bytes) {
  zq_blob b{};
  b.data = const_cast<uint8_t*>(bytes.data());
  b.length = bytes.size();
  return b;
}

inline zq_blob blob_of(const char* data, uint64_t length) {
  zq_blob b{};
  b.data = const_cast<char*>(data);
  b.length = length;
  return b;
}

// A directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "oxa_model_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) {
      path_ = tmpl;
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Deterministic pseudo-random bytes for the random-buffer cases.
class Lcg {
 public:
  explicit Lcg(uint64_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  std::vector<uint8_t> bytes(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
      b = static_cast<uint8_t>(next());
    }
    return v;
  }

 private:
  uint64_t state_;
};

}  // namespace vlt::zeu::client_lib::model::testing
