// Runs a fuzz target's entry point over inputs, as libFuzzer does with file arguments: every
// argument is a file, or a folder whose regular files all run (in name order). Exits 1 when an
// argument cannot be read; a fault in the target ends the program as it would end the fuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code error;
    if (std::filesystem::is_directory(arg, error)) {
      std::set<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) {
          files.insert(entry.path());
        }
      }
      for (const auto& file : files) {
        if (!run_file(file)) {
          return 1;
        }
        ++runs;
      }
    } else if (!run_file(arg)) {
      return 1;
    } else {
      ++runs;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  return 0;
}
