/*
 * Turns the JSON configuration and the latency variable into one ChipOptions per simulated chip.
 * apply_chip_options lays an object's keys onto a copy and commits only when every key passes,
 * using as_u32, as_u64 and parse_fault to check integer ranges and fault entries.
 * chip_options_from starts from the built-in values plus the variable's latency, lays the file's
 * "defaults" over every chip, then each "chips" entry over the chip at its index; any failure
 * drops the whole file. chip_options_from_environment reads the file named by the variable and
 * prints the collected warnings.
 */
#include "platform/oxa2sim/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vlt::zeu::platform::oxa2sim {
namespace {

using nlohmann::json;

// Accepts only JSON integers in 0..max, whether nlohmann holds them as signed or unsigned; floats,
// booleans and negatives fail and leave *out untouched. Example: -1 is held signed and refused by
// the second branch; 1024 against max 0x3FF fails in the first.
bool as_u32(const json& v, uint32_t max, uint32_t* out) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) {
    return false;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > max) {
      return false;
    }
    *out = static_cast<uint32_t>(u);
    return true;
  }
  const auto i = v.get<int64_t>();
  if (i < 0 || static_cast<uint64_t>(i) > max) {
    return false;
  }
  *out = static_cast<uint32_t>(i);
  return true;
}

// Any non-negative integer that fits 64 bits; negatives, floats and other types fail.
bool as_u64(const json& v, uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// A bare string arms the named fault with a default FaultArming. An object needs a string "name"
// and may set count, code and args, each checked by type; any other key, or a known key with a bad
// value, fails the entry with a message naming it.
bool parse_fault(const json& v, std::pair<std::string, FaultArming>* out, std::string* error) {
  if (v.is_string()) {
    *out = {v.get<std::string>(), FaultArming{}};
    return true;
  }
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) {
    *error = "faults: each entry is a name or an object with a \"name\"";
    return false;
  }
  FaultArming arming;
  // A known key whose value fails conversion falls through to the last branch, so "count": -1
  // reports a bad key or value rather than a range error.
  for (const auto& [key, value] : v.items()) {
    uint64_t n = 0;
    uint32_t c = 0;
    if (key == "name") {
      continue;
    }
    if (key == "count" && as_u64(value, &n)) {
      arming.count = n;
    } else if (key == "code" && as_u32(value, std::numeric_limits<uint32_t>::max(), &c)) {
      arming.code = c;
    } else if (key == "args" && value.is_array()) {
      // Each element must be a non-negative integer and is appended in order; one bad element
      // fails the entry.
      for (const auto& a : value) {
        if (!as_u64(a, &n)) {
          *error = "faults: args must be unsigned numbers";
          return false;
        }
        arming.args.push_back(n);
      }
    } else {
      *error = "faults: bad key or value \"" + key + "\"";
      return false;
    }
  }
  *out = {v["name"].get<std::string>(), std::move(arming)};
  return true;
}

}  // namespace

// Works on a copy so *options stays unchanged on any failure; fields and faults written before the
// failing key are dropped with it.
bool apply_chip_options(const json& j, ChipOptions* options, std::string* error) {
  if (!j.is_object()) {
    *error = "chip options must be an object";
    return false;
  }
  ChipOptions o = *options;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    uint32_t u = 0;
    if (key == "fw_version") {
      ok = as_u32(v, std::numeric_limits<uint32_t>::max(), &o.fw_version);
    } else if (key == "boot_status") {
      ok = as_u32(v, std::numeric_limits<uint32_t>::max(), &o.boot_status);
    } else if (key == "sanity") {
      ok = as_u32(v, std::numeric_limits<uint32_t>::max(), &o.sanity);
    } else if (key == "temp_code") {
      // Limited to the sensor's 10-bit range, 0..0x3FF. u is assigned even on failure, but the
      // copy is then discarded.
      ok = as_u32(v, 0x3FF, &u);
      o.temp_code = u;
    } else if (key == "temp_c") {
      ok = v.is_number();
      if (ok) {
        o.temp_c = v.get<double>();
      }
    } else if (key == "thermal_level") {
      // The only accepted string is "auto", which clears a fixed level; a number must be 0..15. A
      // string always resets the level to nullopt, even "hot", but that copy is discarded.
      ok = v.is_string() ? v.get<std::string>() == "auto" : as_u32(v, 0xF, &u);
      o.thermal_level = v.is_string() ? std::nullopt : std::optional<uint32_t>(u);
    } else if (key == "hif_depth_rows") {
      // The service computes depth x 4 - 32 unsigned: fewer than 8 rows would wrap.
      ok = as_u32(v, kMaxHifDepthRows, &o.hif_depth_rows) && o.hif_depth_rows >= kMinHifDepthRows;
    } else if (key == "latency_us") {
      ok = as_u32(v, std::numeric_limits<uint32_t>::max(), &o.latency_us);
    } else if (key == "ddr_trained_at_boot") {
      ok = v.is_boolean();
      if (ok) {
        o.ddr_trained_at_boot = v.get<bool>();
      }
    } else if (key == "check_images") {
      ok = v.is_boolean();
      if (ok) {
        o.check_images = v.get<bool>();
      }
    } else if (key == "faults") {
      // A non-array skips the loop and fails below with the generic message. A bad entry returns
      // at once with parse_fault's own message. Entries are appended after any faults already
      // present.
      ok = v.is_array();
      for (size_t i = 0; ok && i < v.size(); ++i) {
        std::pair<std::string, FaultArming> f;
        if (!parse_fault(v[i], &f, error)) {
          return false;
        }
        o.faults.push_back(std::move(f));
      }
    } else {
      *error = "unknown chip option \"" + key + "\"";
      return false;
    }
    if (!ok) {
      *error = "bad value for chip option \"" + key + "\"";
      return false;
    }
  }
  *options = std::move(o);
  return true;
}

// Example: latency "250" and count 3 give three chips at 250 µs. The file's "defaults" may
// override that for all chips, and "chips"[1] only for chip 1.
std::vector<ChipOptions> chip_options_from(const std::string& config_text, const char* latency_text,
                                           int count, std::vector<std::string>* warnings) {
  // The latency variable replaces the built-in default; the file may still set its own.
  ChipOptions base;
  // strtoull would accept and wrap a leading minus, so it is refused by hand. end must reach the
  // terminator, so "12us" fails, and values over 32 bits are refused. A refused value only warns
  // and leaves the latency at 0.
  if (latency_text != nullptr && *latency_text != '\0') {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(latency_text, &end, 10);
    if (*latency_text == '-' || end == latency_text || *end != '\0' ||
        v > std::numeric_limits<uint32_t>::max()) {
      warnings->push_back(std::string(kLatencyVariable) + "=" + latency_text +
                          " is not a number of microseconds; ignored");
    } else {
      base.latency_us = static_cast<uint32_t>(v);
    }
  }
  // A zero or negative count gives an empty list.
  std::vector<ChipOptions> chips(static_cast<size_t>(count > 0 ? count : 0), base);
  if (config_text.empty()) {
    return chips;
  }
  // Parsed without exceptions: bad text gives a discarded value, tested next.
  const json j = json::parse(config_text, nullptr, false);
  std::string error;
  // Edits go to parsed; chips stays as the fallback, so on any error every chip keeps the base
  // values with the variable's latency.
  std::vector<ChipOptions> parsed = chips;
  bool ok = !j.is_discarded() && j.is_object();
  if (!ok) {
    error = "the configuration is not a JSON object";
  }
  if (ok) {
    for (const auto& [key, v] : j.items()) {
      // Only the two known top-level keys; any other fails the whole file.
      if (key != "defaults" && key != "chips") {
        ok = false;
        error = "unknown key \"" + key + "\"";
        break;
      }
    }
  }
  if (ok && j.contains("defaults")) {
    // Starts from base, so the variable's latency stands unless the file sets latency_us. The fill
    // also runs on failure, but parsed is then dropped.
    ChipOptions defaults = base;
    ok = apply_chip_options(j["defaults"], &defaults, &error);
    std::fill(parsed.begin(), parsed.end(), defaults);
  }
  if (ok && j.contains("chips")) {
    ok = j["chips"].is_array();
    error = ok ? error : "\"chips\" must be an array";
    // Array entries beyond count are ignored, and chips without an entry keep the defaults. The
    // first failing entry stops the loop and discards everything.
    for (size_t i = 0; ok && i < j["chips"].size() && i < parsed.size(); ++i) {
      ok = apply_chip_options(j["chips"][i], &parsed[i], &error);
    }
  }
  if (!ok) {
    warnings->push_back(std::string(kConfigVariable) + ": " + error + "; using the defaults");
    return chips;
  }
  return parsed;
}

std::vector<ChipOptions> chip_options_from_environment(int count) {
  std::string text;
  std::vector<std::string> warnings;
  // An unset or empty variable means no file. An unopenable file adds a warning and leaves the
  // text empty, so every chip gets the plain defaults.
  if (const char* path = std::getenv(kConfigVariable); path != nullptr && *path != '\0') {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      warnings.push_back(std::string(kConfigVariable) + ": cannot open " + path +
                         "; using the defaults");
    } else {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
    }
  }
  auto chips = chip_options_from(text, std::getenv(kLatencyVariable), count, &warnings);
  // Standard error, like the rest of the simulation: it links no logging backend.
  for (const std::string& w : warnings) {
    std::fprintf(stderr, "oxa2sim: %s\n", w.c_str());
  }
  return chips;
}

}  // namespace vlt::zeu::platform::oxa2sim
