/*
 * The "random" logger and each thread's generator are made on first use; rand draws from the
 * calling thread's generator through a new uniform distribution on each call.
 */
#include "common/random/random.h"

namespace vlt::zeu::utils {

logger::LoggerFacade& random_logger() {
  static const logger::LoggerPtr log = logger::get_logger("random");
  return *log;
}

std::mt19937& thread_rng() {
  thread_local std::mt19937 rng;
  return rng;
}

void seed_thread_rng(uint32_t seed) { thread_rng().seed(seed); }

int rand(int lo, int hi) {
  if (hi < lo) {
    random_logger().error("rand: incorrect range({} - {})", lo, hi);
    return -1;
  }
  std::uniform_int_distribution<int> dist(lo, hi);
  return dist(thread_rng());
}

}  // namespace vlt::zeu::utils
