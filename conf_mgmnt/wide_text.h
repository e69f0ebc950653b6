// Conversions between the configuration's narrow text (UTF-8, the file system's encoding here)
// and the wide (UTF-16) text that some records keep. Stateless; any thread.
#pragma once

#include <string>

namespace vlt::zeu::conf_mgmnt {

// Bytes that are not valid UTF-8 become U+FFFD each.
std::u16string to_wide(const std::string& text);

// Unpaired surrogates become U+FFFD.
std::string to_narrow(const std::u16string& text);

}  // namespace vlt::zeu::conf_mgmnt
