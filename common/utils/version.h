// The built-in version-compatibility table and the check of an installed product version against it.
// Stateless: any thread may call; a table shared between threads is loaded before it is shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::utils {

// A product version as client libraries and models report it: four bytes in this order.
// Read as a little-endian 32-bit word the major is the lowest byte (1.1.0.1 is 0x01000101).
// A trivial record so that it can be copied to and from wire and file bytes; `PackedVersion v{}`
// is 0.0.0.0.
struct PackedVersion {
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  uint8_t patch_minor;

  friend bool operator==(const PackedVersion&, const PackedVersion&) = default;
};
static_assert(sizeof(PackedVersion) == 4 && std::is_trivial_v<PackedVersion>,
              "PackedVersion is the 4-byte wire and model-file form");

// Product name -> allowed versions, in the order the table lists them.
using VersionTable = std::map<std::string, std::vector<PackedVersion>>;

// Appends every version of the built-in table to `table` (creating missing products). Loading twice
// appends twice. Parse problems are logged on the "version" logger, never thrown.
void load_version_table(VersionTable& table);

// True when `installed` may be used: some entry of `allowed` has its major (an empty list refuses
// everything). Minor, patch and patch_minor are each looked up among all entries and only pick the
// one line logged on the "version" logger. The error line counts toward the registry's error limit
// and so may throw std::runtime_error like any error line.
[[nodiscard]] bool is_version_compatible(const std::vector<PackedVersion>& allowed,
                                         const PackedVersion& installed);

// The same check logging to `log` instead of the "version" logger. Given `minor_line`, the warning
// of another minor version goes through it (LoggerFacade::log_repeated), and given `major_line`
// the error of another major version: a check that every connection or request makes then writes
// them at most once a period however fast clients come.
[[nodiscard]] bool is_version_compatible(const std::vector<PackedVersion>& allowed,
                                         const PackedVersion& installed, logger::LoggerFacade& log,
                                         logger::RepeatedLine* minor_line = nullptr,
                                         logger::RepeatedLine* major_line = nullptr);

namespace detail {

// Loads a table of the built-in format from `text`, logging to `log`. Lets tests feed faulty text.
void parse_version_table(std::string_view text, VersionTable& table, logger::LoggerFacade& log);

}  // namespace detail
}  // namespace vlt::zeu::utils
