// Times of the hand-offs one inference makes through the service, for the round-trip benchmark.
// OXA_STAGE_MARK records them only in a benchmark build (OXA_STAGE_MARKS defined for the
// service's targets); in every other build it is nothing. Each mark keeps its latest time, so the
// figures mean something while one inference runs at a time. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace vlt::zeu::metrics::stage_marks {

enum Stage : std::size_t {
  kRequestRead,       // the transport handed the request to its client (loop thread)
  kInferTaskTook,     // the client's inference task took it
  kFlowSubmitted,     // the flow's init and run ended: queued on its device
  kBeginStarted,      // the device's inference task began the flow
  kFirmwareStarted,   // the (simulated) chip's firmware took the request
  kFirmwareEnded,     // its answer is made
  kAnswerDispatched,  // the response task handed the chip's answer to its waiter
  kWaitEnded,         // the results task's wait ended
  kAnswerQueued,      // the answer was handed to the transport
  kAnswerWriting,     // the loop thread took the answer to write it to the socket
  kStageCount
};

void mark(Stage stage) noexcept;
// Forgets every mark.
void clear() noexcept;
// The latest time of `stage`; none when it was not marked since the last clear.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> time_of(Stage stage) noexcept;

}  // namespace vlt::zeu::metrics::stage_marks

#ifdef OXA_STAGE_MARKS
#define OXA_STAGE_MARK(stage) \
  ::vlt::zeu::metrics::stage_marks::mark(::vlt::zeu::metrics::stage_marks::stage)
#else
#define OXA_STAGE_MARK(stage) ((void)0)
#endif
