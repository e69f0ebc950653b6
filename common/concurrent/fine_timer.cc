#include "common/concurrent/fine_timer.h"

#include <sys/prctl.h>

namespace vlt::zeu::concurrent {
namespace {

// Small enough for a 100 us poll to be honoured, large enough to let the kernel merge wake-ups
// that fall within a microsecond.
constexpr uint64_t kFineSlackNs = 1000;

}  // namespace

FineTimerScope::FineTimerScope() : previous_ns_(current_slack_ns()) {
  (void)::prctl(PR_SET_TIMERSLACK, kFineSlackNs, 0, 0, 0);
}

// 0 puts the thread back on the process's default slack, which is also right when the old value
// could not be read.
FineTimerScope::~FineTimerScope() { (void)::prctl(PR_SET_TIMERSLACK, previous_ns_, 0, 0, 0); }

uint64_t FineTimerScope::current_slack_ns() {
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return slack < 0 ? 0 : static_cast<uint64_t>(slack);
}

}  // namespace vlt::zeu::concurrent
