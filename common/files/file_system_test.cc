/*
 * Tests the path helpers, the executable path, whole-file reads and JSON reads and writes against
 * real files. Each test gets a fresh temporary directory from the fixture, which also puts back
 * the current directory. Expected strings are built from that directory, and log lines are checked
 * through a capture of the logger's output.
 */
#include "common/files/file_system.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/log_capture.h"

namespace vlt::zeu::utils {
namespace {

namespace fs = std::filesystem;
using logger::testing::LogFileCapture;
using logger::testing::read_text;
using logger::testing::write_text;

// Formats a path the way read_file names it in its error line: quoted, with inner quotes escaped,
// which the missing file named with quotes below checks.
std::string quoted(const fs::path& p) {
  std::ostringstream os;
  os << p;  // the facade writes paths the way the standard inserter does
  return os.str();
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that a temporary directory reached through a link still matches what the
    // current directory and get_real_path report once it is resolved.
    dir_ = fs::canonical(logger::testing::make_temp_dir());
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(FileSystemTest, ParentDirectoryFollowsThePathRules) {
  fs::current_path(dir_);
  const std::string cwd = dir_.string();
  struct Case {
    std::string path;
    std::string parent;
  };
  // Traced case: "/a/b/.." is made absolute lexically as "/a", whose parent is "/"; "c.exe"
  // becomes the cwd plus "/c.exe", whose parent is the cwd itself.
  const std::vector<Case> cases = {
      {"/a/b/c.exe", "/a/b"},
      {"/a/b/", "/a/b"},  // a trailing separator ends an empty last element
      {"/a", "/"},
      {"/", "/"},  // a root is its own parent
      {"//a//b///c", "/a/b"},
      {"/a/b/../c/./d", "/a/c"},
      {"/a/b/..", "/"},
      {"c.exe", cwd},  // relative paths are made absolute first
      {"sub/c.exe", cwd + "/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get_parent_directory(c.path), c.parent);
  }
}

TEST_F(FileSystemTest, AbsolutePathResolvesLexically) {
  fs::current_path(dir_);
  struct Case {
    std::string path;
    std::string absolute;
  };
  // A trailing separator is kept in the absolute form, "." and ".." disappear, and paths that do
  // not exist still resolve.
  const std::vector<Case> cases = {
      {"x", dir_.string() + "/x"},
      {"a/../b", dir_.string() + "/b"},
      {"/no/such/./dir/../file", "/no/such/file"},
      {"/a/b/..", "/a"},
      {"/a/b/.", "/a/b"},
      {"/a/b/", "/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get_absolute_path(c.path), c.absolute);
  }
}

// An empty path cannot be made absolute, so both helpers warn with nothing after "path="; the
// capture must hold exactly these three lines, in call order.
TEST_F(FileSystemTest, PathHelpersLogAndReturnEmptyTextOnFailure) {
  LogFileCapture capture;
  EXPECT_EQ(get_absolute_path(""), "");
  EXPECT_EQ(get_parent_directory(""), "");
  EXPECT_EQ(get_real_path((dir_ / "missing").string()), "");
  const auto texts = capture.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "[glb] [n/a_-1][fs] unable to access path : path= ");
  EXPECT_EQ(texts[1], "[glb] [n/a_-1][fs] unable to access path : path= ");
  EXPECT_EQ(texts[2], "[glb] [n/a_-1][fs] unable to access current exe's realpath");
}

TEST_F(FileSystemTest, RealPathResolvesLinks) {
  fs::create_directory(dir_ / "real");
  write_text(dir_ / "real" / "prog", "x");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  // Going up out of the link and back in would lexically still pass through the link; only
  // resolving it reaches the real directory.
  EXPECT_EQ(get_real_path((dir_ / "link" / ".." / "link" / "prog").string()),
            (dir_ / "real" / "prog").string());
}

// Run as a child from a copy of this test binary placed under a non-ASCII directory.
TEST_F(FileSystemTest, ExecutablePathIsWholeAndKeepsItsBytes) {
  // The child run of this same test takes this branch: it writes the executable path it sees to
  // the named file and stops there.
  if (const char* out = std::getenv("OXA_EXE_PATH_OUT")) {
    write_text(out, get_executable_path());
    return;
  }
  EXPECT_EQ(get_executable_path(), fs::canonical("/proc/self/exe").string());

  // A long directory name with bytes above 0x7F (U+00E9 and U+4E2D in UTF-8).
  const fs::path sub = dir_ / ("d\xC3\xA9_\xE4\xB8\xAD_" + std::string(200, 'x'));
  // Three components of about two hundred bytes each make the whole path several hundred bytes
  // long, showing it is not cut short.
  fs::create_directories(sub / std::string(200, 'y') / std::string(200, 'z'));
  const fs::path copy = sub / std::string(200, 'y') / std::string(200, 'z') / "prog";
  fs::copy_file("/proc/self/exe", copy);
  const fs::path out = dir_ / "out.txt";
  const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("OXA_EXE_PATH_OUT", out.c_str(), 1);
    // The filter runs only this test in the copy; execl returns only on failure, hence the exit
    // with 127.
    const std::string filter = "--gtest_filter=FileSystemTest." + test_name;
    ::execl(copy.c_str(), copy.c_str(), filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(out), copy.string());
}

TEST_F(FileSystemTest, ReadFileReadsWholeFiles) {
  struct Case {
    const char* label;
    std::string bytes;
  };
  // The last case holds 1 << 20 = 1048576 bytes, all of which must come back.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"binary bytes", std::string("\x00\x01\xff\r\n", 5)},
      {"larger than one read", std::string(1 << 20, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(dir_ / "f.bin", c.bytes);
    std::vector<uint8_t> data;
    EXPECT_TRUE(read_file(dir_ / "f.bin", data));
    EXPECT_EQ(std::string(data.begin(), data.end()), c.bytes);
  }
}

TEST_F(FileSystemTest, ReadFileFailuresLogAndLeaveTheVectorAlone) {
  LogFileCapture capture;
  struct Case {
    const char* label;
    fs::path path;
  };
  std::vector<Case> cases = {
      {"missing file", dir_ / "missing \"quoted\""},
      {"a directory is no file", dir_},
  };
  // A sysfs file reports a size of a page but holds a few bytes: a short read.
  for (const char* sys :
       {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    // A short-read case is added only when a sysfs file is readable, reports a nonzero size and
    // yields fewer bytes than that; the first such file is used, and where none is, only the other
    // two cases run.
    struct stat st {};
    if (::stat(sys, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::access(sys, R_OK) == 0 && read_text(sys).size() < static_cast<size_t>(st.st_size)) {
      cases.push_back({"short read", sys});
      break;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Prefilled, so that the test can see the vector left as it was after the failure.
    std::vector<uint8_t> data = {1, 2, 3};
    EXPECT_FALSE(read_file(c.path, data));
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3}));
    const auto texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    // Earlier cases' lines stay in the capture, so only the last one belongs to this case.
    EXPECT_EQ(texts.back(), "[glb] [n/a_-1][fs] cannot open file " + quoted(c.path));
  }
}

TEST_F(FileSystemTest, ReadJsonFileIsStrict) {
  write_text(dir_ / "ok.json", R"({"a": [1, 2.5, "x"]})");
  EXPECT_EQ(read_json_file((dir_ / "ok.json").string()),
            nlohmann::json::parse(R"({"a": [1, 2.5, "x"]})"));
  struct Case {
    const char* label;
    std::string text;
  };
  // Each must throw parse_error: comments are not allowed, trailing text is rejected, and an empty
  // file is empty input.
  const std::vector<Case> bad = {
      {"comment", "{\"a\": 1} // note"},
      {"trailing garbage", "{\"a\": 1} x"},
      {"empty file", ""},
      {"trailing comma", "{\"a\": 1,}"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.label);
    write_text(dir_ / "bad.json", c.text);
    EXPECT_THROW((void)read_json_file((dir_ / "bad.json").string()), nlohmann::json::parse_error);
  }
  EXPECT_THROW((void)read_json_file((dir_ / "missing.json").string()), nlohmann::json::parse_error);
}

TEST_F(FileSystemTest, WriteJsonFileWritesTwoSpaceIndentWithoutFinalBreak) {
  const std::string path = (dir_ / "seed.json").string();
  EXPECT_TRUE(write_json_file(path, nlohmann::json{{"random_seed", 0}}));
  // Two-space indent and nothing after the closing brace; the UTF-8 bytes of the second value are
  // written as they are, unescaped.
  EXPECT_EQ(read_text(path), "{\n  \"random_seed\": 0\n}");
  EXPECT_TRUE(write_json_file(path, nlohmann::json{{"name", "d\xC3\xA9"}}));
  EXPECT_EQ(read_text(path), "{\n  \"name\": \"d\xC3\xA9\"\n}");
}

TEST_F(FileSystemTest, WriteJsonFileReportsEmptyValuesAndFailures) {
  const std::string path = (dir_ / "keep.json").string();
  write_text(path, "unchanged");
  // null, {} and [] each return false and leave the earlier contents in place.
  for (const nlohmann::json& empty :
       {nlohmann::json(), nlohmann::json::object(), nlohmann::json::array()}) {
    SCOPED_TRACE(empty.dump());
    EXPECT_FALSE(write_json_file(path, empty));
    EXPECT_EQ(read_text(path), "unchanged");
  }
  const nlohmann::json value{{"random_seed", 0}};
  EXPECT_FALSE(write_json_file((dir_ / "no_dir" / "x.json").string(), value));  // cannot open
  EXPECT_FALSE(write_json_file(dir_.string(), value));                          // a directory
  // Writes to /dev/full fail for lack of space, so only the write itself fails there; the check is
  // skipped where that device is absent.
  if (fs::exists("/dev/full")) {
    EXPECT_FALSE(write_json_file("/dev/full", value));  // the write itself fails
  }
}

}  // namespace
}  // namespace vlt::zeu::utils
