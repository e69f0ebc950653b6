// Firmware work that a register access sets off. Blocks post events under the chip lock; the
// firmware carries them out after the access (inline) or on its worker thread.
#pragma once

#include <cstdint>

namespace vlt::zeu::platform::oxa2sim {

struct Event {
  enum class Kind {
    kHifRequest,   // a = queue, b = request code of the request just completed
    kMcpStart,     // the MCP's run-stall released while it is powered
    kMcpStop,      // the MCP stalled or powered off
    kNnpRelease,   // a = nnp 0..7
    kRwcpRelease,  // the RWCP's hold released with its boot bit set
    kLogEmit,      // a = processor id, b = number of heartbeat messages
  };
  Kind kind = Kind::kHifRequest;
  uint32_t a = 0;
  uint32_t b = 0;
};

// Where blocks hand their events. Called with the chip lock held.
class IEventSink {
 public:
  virtual ~IEventSink() = default;
  virtual void post_locked(const Event& event) = 0;
  // A response FIFO lost words: answers waiting for room may go on.
  virtual void response_room_locked() = 0;
};

}  // namespace vlt::zeu::platform::oxa2sim
