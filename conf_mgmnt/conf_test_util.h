// Test helpers of the configuration tests: temporary files and the checks of error lines, which
// throw while the logger registry's error limit is met (the first error line of a process).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::conf_mgmnt::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "oxa_conf_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// How an in-process decoding ended.
enum class Refusal {
  kNone,             // decoded
  kRecord,           // YAML::TypedBadConversion of the record itself (its decoder returned false)
  kText,             // YAML::TypedBadConversion<std::string>
  kUint16,           // YAML::TypedBadConversion<uint16_t>
  kInt32,            // YAML::TypedBadConversion<int32_t>
  kOtherConversion,  // another YAML::BadConversion (of a scalar or of a sub-record)
  kInvalidNode,      // YAML::InvalidNode (a required key is missing)
};

// Decodes `yaml` as T into `out`. `what` receives the exception text, if any.
template <typename T>
Refusal decode_yaml(const std::string& yaml, T& out, std::string* what = nullptr) {
  try {
    out = YAML::Load(yaml).as<T>();
    return Refusal::kNone;
  } catch (const YAML::Exception& e) {
    if (what != nullptr) {
      *what = e.what();
    }
    if (dynamic_cast<const YAML::TypedBadConversion<T>*>(&e) != nullptr) {
      return Refusal::kRecord;
    }
    if (dynamic_cast<const YAML::TypedBadConversion<std::string>*>(&e) != nullptr) {
      return Refusal::kText;
    }
    if (dynamic_cast<const YAML::TypedBadConversion<uint16_t>*>(&e) != nullptr) {
      return Refusal::kUint16;
    }
    if (dynamic_cast<const YAML::TypedBadConversion<int32_t>*>(&e) != nullptr) {
      return Refusal::kInt32;
    }
    if (dynamic_cast<const YAML::BadConversion*>(&e) != nullptr) {
      return Refusal::kOtherConversion;
    }
    if (dynamic_cast<const YAML::InvalidNode*>(&e) != nullptr) {
      return Refusal::kInvalidNode;
    }
    throw;
  }
}

// One row of a decoding table: the YAML of a section, the expected outcome and, when decoded,
// checks of the record.
template <typename T>
struct DecodeCase {
  std::string label;
  std::string yaml;
  Refusal want;
  std::function<void(const T&)> check;
};

template <typename T>
void run_cases(const std::vector<DecodeCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    T record;
    std::string what;
    ASSERT_EQ(decode_yaml(c.yaml, record, &what), c.want) << what;
    if (c.check) {
      c.check(record);
    }
  }
}

// How a decoding in a child process ended.
enum Outcome : int {
  kThrewLine = 10,       // std::runtime_error carrying the expected error line
  kCompleted = 11,       // returned normally
  kYamlError = 12,       // a yaml-cpp exception (a refusal of the decoder itself)
  kOtherException = 13,  // anything else, or a runtime_error without the expected text
};

inline int classify(const std::function<void()>& fn, const std::string& line_text) {
  try {
    fn();
    return kCompleted;
  } catch (const YAML::Exception&) {
    return kYamlError;
  } catch (const std::runtime_error& e) {
    return std::string(e.what()).find(line_text) != std::string::npos ? kThrewLine
                                                                      : kOtherException;
  } catch (...) {
    return kOtherException;
  }
}

// Runs `fn` in a fresh child process (a new process image, so no error line has been written
// there yet) and expects `want`.
#define OXA_EXPECT_CHILD_OUTCOME(fn, line_text, want)                                       \
  do {                                                                                      \
    const int oxa_want = (want); /* may run a death test itself: not inside the next one */ \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                         \
    EXPECT_EXIT(std::_Exit(::vlt::zeu::conf_mgmnt::testing::classify((fn), (line_text))),   \
                ::testing::ExitedWithCode(oxa_want), "");                                   \
  } while (0)

// Whether the linked logging backend applies the error limit: the first error line of a fresh
// process throws. Asked in a child process each time: a death test re-runs its test up to the
// death test with the same index, so the sequence of death tests must not depend on a cache.
inline bool first_error_line_throws() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bool throws = false;
  auto record = [&throws](int status) {
    throws = WIFEXITED(status) && WEXITSTATUS(status) == kThrewLine;
    return true;
  };
  EXPECT_EXIT(
      std::_Exit(classify([] { logger::get_logger("probe")->error("probe line"); }, "probe line")),
      record, "");
  return throws;
}

// The outcome of a decoding whose first error line ends it: that line's exception where the
// backend applies the limit, else `without_limit`.
inline int after_error_line(int without_limit) {
  return first_error_line_throws() ? kThrewLine : without_limit;
}

}  // namespace vlt::zeu::conf_mgmnt::testing
