/*
 * Holds the built-in compatibility table as JSON text, parses it into a product-to-versions map,
 * and checks an installed version against a product's allowed list. Parsing logs problems rather
 * than throwing them. The check refuses only an unknown major and otherwise logs at most one line
 * naming the first lower field that is unknown.
 */
#include "common/utils/version.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

namespace vlt::zeu::utils {
namespace {

constexpr std::string_view kVersionTableText = R"({
  "config": [
    {"product": "proxy",      "versions": [{"major": 0, "minor": 8, "patch": 0, "patch_minor": 0}]},
    {"product": "cnn_model",  "versions": [{"major": 1, "minor": 0, "patch": 0, "patch_minor": 0}]},
    {"product": "llm_model",  "versions": [{"major": 1, "minor": 0, "patch": 0, "patch_minor": 0}]},
    {"product": "client_lib", "versions": [{"major": 1, "minor": 0, "patch": 0, "patch_minor": 0}]},
    {"product": "firmware",   "versions": [{"major": 0, "minor": 5, "patch": 2, "patch_minor": 0}]},
    {"product": "pci_driver", "versions": [{"major": 1, "minor": 0, "patch": 4, "patch_minor": 0}]}
  ]
})";

logger::LoggerFacade& version_logger() {
  static const logger::LoggerPtr log = logger::get_logger("version");
  return *log;
}

// Field is a pointer to one of PackedVersion's byte members; the result is true when any entry
// holds value there, and false for an empty list.
template <typename Field>
bool any_has(const std::vector<PackedVersion>& allowed, Field field, uint8_t value) {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const PackedVersion& v) { return v.*field == value; });
}

}  // namespace

namespace detail {

void parse_version_table(std::string_view text, VersionTable& table, logger::LoggerFacade& log) {
  try {
    // Strict: one value, no comments.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, true, false);
    for (const auto& item : doc.at("config")) {
      const auto product = item.at("product").get<std::string>();
      // operator[] creates the product's list before its versions are read, so a product whose
      // versions fail still appears.
      auto& list = table[product];
      for (const auto& v : item.at("versions")) {
        PackedVersion version{};
        version.major = v.at("major").get<uint8_t>();
        version.minor = v.at("minor").get<uint8_t>();
        version.patch = v.at("patch").get<uint8_t>();
        version.patch_minor = v.at("patch_minor").get<uint8_t>();
        log.debug("product:", product, "version:", version.major, ".", version.minor, ".",
                  version.patch, ".", version.patch_minor);
        list.push_back(version);
      }
    }
  } catch (const std::exception& e) {
    // Missing keys, wrong types and syntax errors all end here. Versions appended before the throw
    // stay in the table, so it can be partly loaded.
    log.error(e.what());
  }
  log.debug("done with version json parsing");
}

}  // namespace detail

void load_version_table(VersionTable& table) {
  detail::parse_version_table(kVersionTableText, table, version_logger());
}

bool is_version_compatible(const std::vector<PackedVersion>& allowed,
                           const PackedVersion& installed) {
  return is_version_compatible(allowed, installed, version_logger());
}

bool is_version_compatible(const std::vector<PackedVersion>& allowed,
                           const PackedVersion& installed, logger::LoggerFacade& log,
                           logger::RepeatedLine* minor_line, logger::RepeatedLine* major_line) {
  // Each field is looked up among all entries, not only those whose major matched.
  if (!any_has(allowed, &PackedVersion::major, installed.major)) {
    constexpr const char* kOtherMajor =
        "can not work with this version of product. installed product requires upgrade";
    if (major_line != nullptr) {
      log.log_repeated(*major_line, logger::kError, kOtherMajor);
    } else {
      log.error(kOtherMajor);
    }
    return false;
  }
  // The else-if chain logs at most one line: patch is looked at only when the minor is known, and
  // patch_minor only when the patch is known too.
  if (!any_has(allowed, &PackedVersion::minor, installed.minor)) {
    constexpr const char* kOtherMinor = "installed products minor versions are not compatible.";
    if (minor_line != nullptr) {
      log.log_repeated(*minor_line, logger::kWarning, kOtherMinor);
    } else {
      log.warning(kOtherMinor);
    }
  } else if (!any_has(allowed, &PackedVersion::patch, installed.patch)) {
    log.debug("this seems like a patch release");
  } else if (!any_has(allowed, &PackedVersion::patch_minor, installed.patch_minor)) {
    log.debug("seems like some code factoring, alignment or variable name change is done");
  }
  // Reached for any known major, whatever the lower fields showed.
  return true;
}

}  // namespace vlt::zeu::utils
