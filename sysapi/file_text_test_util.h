// Test support: the text written into a temporary stdio file, read back. Any thread.
#pragma once

#include <cstdio>
#include <string>

namespace vlt::zeu::sysapi {

// Everything written into `file`, read from its start; the file is closed.
inline std::string read_back_and_close(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    text.append(chunk, n);
  }
  std::fclose(file);
  return text;
}

}  // namespace vlt::zeu::sysapi
