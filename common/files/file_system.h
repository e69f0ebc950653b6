// Paths, the running executable, whole-file reads and JSON files. Stateless: any thread may call
// these (relative paths resolve against the process's current directory).
//
// Paths are narrow text in the file system's encoding (bytes as they are on Linux). Where the
// Windows forms speak of drive roots, the Linux root "/" stands in: the parent of "/a/b/c.exe" is
// "/a/b", of "/a/b/" it is "/a/b", of "/a" it is "/", and of "/" it is "/" itself.
// Log lines go to the two-name logger "glb" / "fs".
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace vlt::zeu::utils {

// The absolute form of `path` (relative to the current directory, "." and ".." resolved
// lexically; the file need not exist). Empty text, after the warning
// "unable to access path : path=", when it cannot be formed.
std::string get_absolute_path(const std::string& path);

// The parent directory of the absolute form of `path`; a root is its own parent. Empty text,
// after the same warning, when the absolute form cannot be formed.
std::string get_parent_directory(const std::string& path);

// The canonical path (links, "." and ".." resolved; the path must exist). Empty text, after the
// info line "unable to access current exe's realpath", when it cannot be resolved.
std::string get_real_path(const std::string& path);

// The whole path of the running executable, its bytes as the kernel gives them. Empty text when
// the kernel gives none.
std::string get_executable_path();

// Reads the whole file into `data`. When the file cannot be opened, is no regular file or cannot
// be read to its end, writes the error line "cannot open file" with the path, leaves `data` as it
// was and returns false.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& data);

// Parses the whole file strictly (no comments). A missing or unreadable file reads as empty
// input. Throws nlohmann::json::parse_error on any failure.
nlohmann::json read_json_file(const std::string& path);

// Writes `value` with an indent of two spaces and no final line break, replacing the file.
// Returns false without touching the file when the value is empty (null, {} or []), and false
// when the file cannot be created or written.
[[nodiscard]] bool write_json_file(const std::string& path, const nlohmann::json& value);

}  // namespace vlt::zeu::utils
