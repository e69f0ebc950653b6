// Per-thread random numbers: one Mersenne Twister per thread, never shared, so no locks.
#pragma once

#include <cstdint>
#include <random>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::utils {

// The calling thread's generator; made on first use with the standard default seed 5489.
std::mt19937& thread_rng();

// Re-seeds the calling thread's generator (standard mt19937 seeding).
void seed_thread_rng(uint32_t seed);

// A uniform integer in [lo, hi], both ends included; the full int range is allowed. When
// hi < lo: the error line "rand: incorrect range({} - {})" with lo and hi, and -1.
int rand(int lo, int hi);

// The unit logger "random".
logger::LoggerFacade& random_logger();

}  // namespace vlt::zeu::utils
