// The state of a flow and its text form in log lines. Stateless; any thread.
#pragma once

#include <cstdint>
#include <ostream>

namespace vlt::zeu::proxy::flows {

enum FlowState : int32_t {
  FLOW_INIT = 0,     // only printed
  FLOW_WORKING = 1,  // from construction until the flow ends; prints nothing
  FLOW_SUCCESS = 2,
  FLOW_FAILURE = 3,
  FLOW_ABORTED = 4,
  FLOW_RUNNING = 5,  // only printed
};

// "FLOW_INIT", "FLOW_SUCCESS", "FLOW_FAILURE", "FLOW_ABORTED", "FLOW_RUNNING"; nothing for
// FLOW_WORKING or any other value.
inline std::ostream& FlowState_to_stream(std::ostream& os, FlowState state) {
  switch (state) {
    case FLOW_INIT:
      return os << "FLOW_INIT";
    case FLOW_SUCCESS:
      return os << "FLOW_SUCCESS";
    case FLOW_FAILURE:
      return os << "FLOW_FAILURE";
    case FLOW_ABORTED:
      return os << "FLOW_ABORTED";
    case FLOW_RUNNING:
      return os << "FLOW_RUNNING";
    default:
      return os;
  }
}

inline std::ostream& operator<<(std::ostream& os, FlowState state) {
  return FlowState_to_stream(os, state);
}

// The rule every flow's set_state applies: a working flow may end in success, failure or abort;
// an ended flow may still be aborted; nothing else changes the state (an aborted flow stays
// aborted, no flow returns to FLOW_WORKING, an end state is not set twice).
[[nodiscard]] constexpr bool is_flow_state_transition_allowed(FlowState from, FlowState to) {
  switch (from) {
    case FLOW_WORKING:
      return to == FLOW_SUCCESS || to == FLOW_FAILURE || to == FLOW_ABORTED;
    case FLOW_SUCCESS:
    case FLOW_FAILURE:
      return to == FLOW_ABORTED;
    default:
      return false;
  }
}

}  // namespace vlt::zeu::proxy::flows
