// The users' description of the configuration (docs/configuration.md) names exactly the keys the
// decoders read: every key a decoder looks up is described, and every described key is read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace vlt::zeu::conf_mgmnt {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Adds every first group of `pattern` in `text` to `keys`.
void collect(const std::string& text, const std::regex& pattern, std::set<std::string>& keys) {
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    keys.insert((*it)[1].str());
  }
}

const std::regex kQuotedKey(R"re("([a-z_][a-z0-9_]*)")re");
const std::regex kBackquotedKey(R"re(`([a-z_][a-z0-9_]*)`)re");

// The keys a decoder source looks up: `node["key"]`, the lookup helpers of yaml_read.h and the
// section decoder (`has_key(node, "key")`, `read_or<T>(node, "key", ...)`, ...), and lists of keys
// in braces that the decoders walk or check together.
std::set<std::string> keys_read_by(const std::string& source) {
  static const std::regex subscript(R"re(\["([a-z_][a-z0-9_]*)"\])re");
  static const std::regex helper(
      R"re((?:has_key|read_if_present|read_or|decode_section)(?:<[^>]*>)?\(\s*\w+,\s*"([a-z_][a-z0-9_]*)")re");
  static const std::regex brace_list(R"re(\{((?:\s*"[a-z_][a-z0-9_]*",?)+)\s*\})re");
  std::set<std::string> keys;
  collect(source, subscript, keys);
  collect(source, helper, keys);
  for (std::sregex_iterator it(source.begin(), source.end(), brace_list), end; it != end; ++it) {
    collect((*it)[1].str(), kQuotedKey, keys);
  }
  return keys;
}

// The keys the document describes: the backquoted names in the first cell of its tables' rows,
// and the sections its headings name ("## `logger`: ...").
std::set<std::string> documented_keys(const std::string& doc) {
  static const std::regex heading(R"re((?:^|\n)#+ `([a-z_][a-z0-9_]*)`)re");
  std::set<std::string> keys;
  collect(doc, heading, keys);
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 2 || line[0] != '|') {
      continue;
    }
    const std::string first_cell = line.substr(1, line.find('|', 1) - 1);
    collect(first_cell, kBackquotedKey, keys);
  }
  return keys;
}

std::string listed(const std::set<std::string>& keys) {
  std::string text;
  for (const auto& key : keys) {
    text += " " + key;
  }
  return text;
}

TEST(DocumentedKeysTest, TheDocumentDescribesExactlyTheKeysTheDecodersRead) {
  std::set<std::string> read;
  for (const char* file : {"proxy_config.cc", "device_manager_config.cc", "zeu_configuration.cc"}) {
    const auto keys = keys_read_by(read_text(std::string(OXA_CONF_MGMNT_DIR) + "/" + file));
    EXPECT_FALSE(keys.empty()) << file;
    read.insert(keys.begin(), keys.end());
  }
  // The decoders' own entries, not the file's: the section of the application the configuration
  // is loaded for is found by the application's name, which the service registers as "proxy".
  read.erase("__app_name");
  read.insert("proxy");

  const std::set<std::string> documented = documented_keys(read_text(OXA_CONFIGURATION_DOC));
  std::set<std::string> undocumented;
  std::set<std::string> unread;
  for (const auto& key : read) {
    if (documented.count(key) == 0) {
      undocumented.insert(key);
    }
  }
  for (const auto& key : documented) {
    if (read.count(key) == 0) {
      unread.insert(key);
    }
  }
  EXPECT_TRUE(undocumented.empty()) << "read but not described:" << listed(undocumented);
  EXPECT_TRUE(unread.empty()) << "described but not read:" << listed(unread);
}

// The extraction itself: each way a decoder names a key is found, and values are not keys.
TEST(DocumentedKeysTest, KeysAreFoundInEachFormTheDecodersUse) {
  const std::string source = R"(
    read_if_present(node, "alpha", x);
    y = read_or<uint64_t>(node, "beta", 1);
    if (has_key(node, "gamma") && node["delta"].as<std::string>() == "value_text") {}
    for (const char* key : {"epsilon", "zeta"}) {}
    const std::array<std::string_view, 2> kKeys{
        "eta",
        "theta",
    };
    log->error("a message with_words");
  )";
  EXPECT_EQ(keys_read_by(source), (std::set<std::string>{"alpha", "beta", "gamma", "delta",
                                                         "epsilon", "zeta", "eta", "theta"}));

  const std::string doc =
      "## `first`: a section\n"
      "| key | value |\n|---|---|\n"
      "| `one`, `two` | `not_a_key` |\n"
      "| any other key | `three` |\n"
      "Text naming `four`.\n";
  EXPECT_EQ(documented_keys(doc), (std::set<std::string>{"first", "one", "two"}));
}

}  // namespace
}  // namespace vlt::zeu::conf_mgmnt
