/*
 * Settles the process seed once. Under its mutex, seed takes the given value, else the file's
 * value, else 0, which it writes back to the file. It then seeds this thread's generator and
 * std::srand. The process-wide instance's path is fixed during static initialisation.
 */
#include "common/random/random_seed.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/files/file_system.h"
#include "common/random/random.h"

namespace vlt::zeu::utils {
namespace {

constexpr const char* kSeedKey = "random_seed";

std::string startup_seed_path() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  // If the working directory cannot be read, the bare relative name is used.
  return (ec ? std::filesystem::path(kSeedKey) : cwd / kSeedKey).string();
}

// Fixes the process seed file's path during static initialisation, before main can change the
// working directory.
[[maybe_unused]] const ProcessSeed& g_fixed_at_start = ProcessSeed::process();

}  // namespace

ProcessSeed& ProcessSeed::process() {
  static ProcessSeed seed(startup_seed_path());
  return seed;
}

void ProcessSeed::seed(bool specified, int value) {
  MutexLock lock(mu_);
  // The level is lowered on every call, before the seeded check, so the info lines below are
  // filtered and a later call resets the level again.
  random_logger().set_level(logger::kWarning);
  if (seeded_) {
    return;
  }
  int seed = 0;
  if (specified) {
    seed = value;
    random_logger().info("random_seed : specified : {}", seed);
  } else if (read(seed)) {
    random_logger().info("random_seed : retrieved : {}", seed);
  } else {
    seed = 0;
    // A failure to write is not reported: the next start seeds with 0 again.
    (void)write_json_file(path_, nlohmann::json{{kSeedKey, 0}});
  }
  seed_thread_rng(static_cast<uint32_t>(seed));
  std::srand(static_cast<unsigned>(seed));
  seeded_ = true;
}

bool ProcessSeed::read(int& seed) const {
  try {
    const nlohmann::json value = read_json_file(path_);
    if (!value.is_object() || !value.contains(kSeedKey)) {
      return false;
    }
    seed = value.at(kSeedKey).get<int>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ProcessSeed::seeded() const {
  MutexLock lock(mu_);
  return seeded_;
}

void seed_random(bool specified, int value) { ProcessSeed::process().seed(specified, value); }

bool read_random_seed(int& seed) { return ProcessSeed::process().read(seed); }

}  // namespace vlt::zeu::utils
