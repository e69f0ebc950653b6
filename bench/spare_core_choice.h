// OXA_BENCH_SPARE_CORE=0 or 1 fixes the process's spare-core answer (common/concurrent/
// spare_core.h: the loops' polling after activity, the response task's watch for a push) off or
// on, so that one binary compares both ways in one sitting; unset, the machine's load decides.
// A benchmark program defines one object of it at namespace scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "common/concurrent/spare_core.h"

namespace vlt::zeu::bench {

struct SpareCoreChoice {
  SpareCoreChoice() {
    if (const char* value = std::getenv("OXA_BENCH_SPARE_CORE");
        value != nullptr && (std::string(value) == "0" || std::string(value) == "1")) {
      fixed.emplace(std::string(value) == "1");
    }
  }
  std::optional<concurrent::ScopedSpareCore> fixed;
};

}  // namespace vlt::zeu::bench
