// The process seed: settled once per process from a given value or the "random_seed" file.
// Thread-safe: seeding and the file are serialised by the seed's own mutex.
#pragma once

#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"

namespace vlt::zeu::utils {

// Seeds the process once: with `value` when `specified`, else with the seed file's value, else
// with 0, which is then written to the seed file. Seeds the calling thread's generator and the C
// runtime's. Later calls change nothing but lower the "random" logger to warning again.
void seed_random(bool specified, int value);

// Reads the seed file: true with the value of its "random_seed" key converted to int (integers
// narrowed, floating point truncated, booleans 0 / 1); false on any problem, which is not logged.
bool read_random_seed(int& seed);

// One process seed over one seed file. The process's own uses the file "random_seed" in the
// directory that was current when the program started.
class ProcessSeed {
 public:
  explicit ProcessSeed(std::string seed_file_path) : path_(std::move(seed_file_path)) {}
  ProcessSeed(const ProcessSeed&) = delete;
  ProcessSeed& operator=(const ProcessSeed&) = delete;

  void seed(bool specified, int value) EXCLUDES(mu_);
  [[nodiscard]] bool read(int& seed) const;
  [[nodiscard]] bool seeded() const EXCLUDES(mu_);
  [[nodiscard]] const std::string& path() const { return path_; }

  // The process-wide seed; its path is fixed before main runs.
  static ProcessSeed& process();

 private:
  const std::string path_;
  mutable Mutex mu_;
  bool seeded_ GUARDED_BY(mu_) = false;
};

}  // namespace vlt::zeu::utils
