/*
 * Tests the whole-file mapping and the copy of an open file. Each test writes files into a fresh
 * temporary directory made in SetUp, calls create_memory_mapped_file or copy_open_file, and checks
 * the view's bytes, size and user pointer. Failure tests instead check the null return and the
 * line the failure logged: they install a LogFileCapture first, so the logger writes to a file
 * that texts() or contents() reads back. TearDown gives the owner full rights back before removing
 * the directory, since one test makes it read-only.
 */
#include "common/files/memory_mapped_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files/copied_file.h"
#include "common/files/file_system.h"
#include "common/logging/log_capture.h"

namespace vlt::zeu::utils {
namespace {

namespace fs = std::filesystem;
using logger::testing::LogFileCapture;

class MemoryMappedFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = logger::testing::make_temp_dir(); }
  void TearDown() override {
    std::error_code ec;
    // A test may leave the directory without write permission, and remove_all cannot delete
    // entries from it until the owner's rights are restored; errors are ignored so cleanup never
    // fails a test.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file holds
    // every byte before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(MemoryMappedFileTest, MapsTheWholeFileAndKeepsTheUserPointer) {
  // 70000 bytes span several pages, and i * 7 cut to a char makes each byte depend on its
  // position, so a short or shifted view fails the memcmp.
  std::string bytes(70000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7);
  }
  const fs::path p = write("model.bin", bytes);
  int marker = 0;
  auto mapped = create_memory_mapped_file(p, -1, 0, 0, &marker, 0);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->size(), bytes.size());
  EXPECT_EQ(mapped->user_data(), &marker);
  EXPECT_EQ(std::memcmp(mapped->data(), bytes.data(), bytes.size()), 0);
  // With the default arguments user_data stays null.
  EXPECT_EQ(create_memory_mapped_file(p)->user_data(), nullptr);
}

// Model files may be read-only: the file is opened for reading only.
TEST_F(MemoryMappedFileTest, MapsReadOnlyFiles) {
  const fs::path p = write("readonly.bin", "weights");
  fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The directory loses its write permission too, so the open must need read access only.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto mapped = create_memory_mapped_file(p);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(std::string(static_cast<const char*>(mapped->data()), mapped->size()), "weights");
}

// The running program cannot be opened for writing by anyone (not even root), so this shows the
// read-only open wherever the tests run.
TEST_F(MemoryMappedFileTest, MapsTheRunningExecutable) {
  // canonical resolves the /proc link to the executable's real path, which read_file then reads
  // independently.
  const fs::path exe = fs::canonical("/proc/self/exe");
  auto mapped = create_memory_mapped_file(exe);
  ASSERT_TRUE(mapped);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(read_file(exe, bytes));
  ASSERT_EQ(mapped->size(), bytes.size());
  EXPECT_EQ(std::memcmp(mapped->data(), bytes.data(), bytes.size()), 0);
}

TEST_F(MemoryMappedFileTest, FailuresLogAndReturnNull) {
  LogFileCapture capture;
  const fs::path missing = dir_ / "missing.bin";
  const fs::path empty = write("empty.bin", "");
  struct Case {
    const char* label;
    fs::path path;
    std::string line;  // the prefix of the logged text
  };
  // A path streams in quotes, and the expected line quotes it the same way.
  std::ostringstream quoted;
  quoted << missing;
  struct stat dir_stat {};
  ASSERT_EQ(::stat(dir_.c_str(), &dir_stat), 0);
  // A directory's st_size depends on the file system: a size of 0 makes the mapper log "File is
  // empty", otherwise mmap of a directory fails with ENODEV. The logger joins its arguments with a
  // space, so the format text stays literal and errno follows it.
  const std::string dir_line =
      dir_stat.st_size == 0
          ? "[] [n/a_-1][MemoryMappedFile] File is empty\n"
          : "[] [n/a_-1][MemoryMappedFile] MapViewOfFile failed with error %d\n " +
                std::to_string(ENODEV);
  const std::vector<Case> cases = {
      {"missing file", missing,
       "[] [n/a_-1][MemoryMappedFile] mmap failed, given filepath= " + quoted.str() +
           "  doesnot exist"},
      {"empty file", empty, "[] [n/a_-1][MemoryMappedFile] File is empty\n"},
      {"a directory cannot be mapped", dir_, dir_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(create_memory_mapped_file(c.path), nullptr);
    // texts() rereads the whole log each time; its last line is the one the latest call wrote.
    const auto texts = capture.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.line);
  }
}

TEST_F(MemoryMappedFileTest, FailedExistenceQueryIsThrown) {
  // Two links naming each other make resolving loop_a fail with ELOOP, which
  // std::filesystem::exists reports by throwing rather than by returning false.
  fs::create_symlink(dir_ / "loop_a", dir_ / "loop_b");
  fs::create_symlink(dir_ / "loop_b", dir_ / "loop_a");
  EXPECT_THROW((void)create_memory_mapped_file(dir_ / "loop_a"), fs::filesystem_error);
}

TEST_F(MemoryMappedFileTest, ViewStaysValidWhileHeldAndIsReadFromManyThreads) {
  const fs::path p = write("shared.bin", std::string(4096, 'k'));
  auto mapped = create_memory_mapped_file(p);
  ASSERT_TRUE(mapped);
  // Removing the name leaves the mapped pages readable, showing that the view does not depend on
  // the path.
  fs::remove(p);  // the mapping keeps the file's bytes
  std::vector<std::thread> readers;
  std::vector<size_t> counts(4, 0);
  for (size_t t = 0; t < counts.size(); ++t) {
    // Four threads read one view at once without locking; each writes only its own element of
    // counts.
    readers.emplace_back([&, t] {
      const auto* b = static_cast<const char*>(mapped->data());
      for (uint64_t i = 0; i < mapped->size(); ++i) {
        counts[t] += b[i] == 'k' ? 1 : 0;
      }
    });
  }
  for (auto& r : readers) {
    r.join();
  }
  for (size_t c : counts) {
    EXPECT_EQ(c, 4096u);
  }
}

// A copy is the process's own: the file shrinking or being rewritten afterwards changes nothing
// and never faults (a shared mapping of a shrunk file raises SIGBUS when its lost pages are read).
TEST_F(MemoryMappedFileTest, CopyOutlivesTheFileShrinkingAndChanging) {
  // Three pages and 17 bytes leave the last page partial. Because the values are i * 13 + 1, the
  // "xxxx" written later differs from the copied bytes.
  std::string bytes(3 * 4096 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 13 + 1);
  }
  const fs::path p = write("client.bin", bytes);
  // Opened for writing so that the test can truncate and overwrite the file after copying it.
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int marker = 0;
  const auto copy = copy_open_file(fd, bytes.size(), &marker);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), bytes.size());
  EXPECT_EQ(copy->user_data(), &marker);
  ASSERT_EQ(::ftruncate(fd, 100), 0);
  ASSERT_EQ(::pwrite(fd, "xxxx", 4, 0), 4);
  ::close(fd);
  EXPECT_EQ(std::string(static_cast<const char*>(copy->data()), copy->size()), bytes);
}

// A sparse file's holes cost the copy no memory: a client that names a large sparse file makes
// the service hold only the pages it wrote. The copy still reads as the file does.
TEST_F(MemoryMappedFileTest, CopyOfASparseFileHoldsOnlyItsData) {
  // ftruncate extends the file to 256 MiB without writing, so the whole file is a hole until the
  // pwrites below.
  constexpr uint64_t kSize = uint64_t{256} << 20;
  const fs::path p = dir_ / "sparse.bin";
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  const struct {
    uint64_t at;
    std::string text;
  } kWritten[] = {{0, "head"}, {(uint64_t{100} << 20) + 4093, "across a page"}, {kSize - 4, "tail"}};
  for (const auto& w : kWritten) {
    ASSERT_EQ(::pwrite(fd, w.text.data(), w.text.size(), static_cast<off_t>(w.at)),
              static_cast<ssize_t>(w.text.size()));
  }
  const auto copy = copy_open_file(fd, kSize);
  ::close(fd);
  ASSERT_TRUE(copy);
  // Resident pages of the copy, before anything reads its holes: those of the three data ranges,
  // each perhaps within a huge page of 2 MiB.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // mincore fills one entry per page, and kSize is a whole number of pages.
  std::vector<unsigned char> resident(kSize / page);
  ASSERT_EQ(::mincore(const_cast<void*>(copy->data()), kSize, resident.data()), 0);
  const auto held = static_cast<uint64_t>(std::count_if(
      resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
  // Three ranges, each within at most one 2 MiB huge page, allow 6 MiB; a copy that touched every
  // page would hold all 256 MiB.
  EXPECT_LE(held * page, uint64_t{3} * 2 * (1 << 20)) << held << " pages resident";
  const auto* bytes = static_cast<const unsigned char*>(copy->data());
  for (const auto& w : kWritten) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + w.at, w.text.size()), w.text);
  }
  // Offsets 1 MiB and kSize - 5 lie in holes and must read as zeros; they are read only after
  // mincore, so faulting them in does not change the count.
  EXPECT_EQ(bytes[1 << 20], 0);
  EXPECT_EQ(bytes[kSize - 5], 0);
}

TEST_F(MemoryMappedFileTest, CopyOfAFileShorterThanAskedFails) {
  LogFileCapture capture;
  // 5000 bytes fill one page and part of a second.
  const fs::path p = write("short.bin", std::string(5000, 's'));
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* label;
    uint64_t size;
    bool copied;
  };
  // 4096 copies only a prefix. 5001 reaches past the end: the short read or the final size check
  // fails it with "it shrank". A size of 0 is refused before any read.
  const Case cases[] = {
      {"the whole file", 5000, true},
      {"a part of it", 4096, true},
      {"one byte more than it holds (it shrank)", 5001, false},
      {"nothing", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto copy = copy_open_file(fd, c.size);
    EXPECT_EQ(copy != nullptr, c.copied);
    if (copy) {
      EXPECT_EQ(std::string(static_cast<const char*>(copy->data()), copy->size()),
                std::string(c.size, 's'));
    }
  }
  ::close(fd);
  // The 5001 case must have logged the shrink message.
  EXPECT_NE(capture.contents().find("it shrank"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::utils
