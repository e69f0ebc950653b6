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

}  // namespace vlt::zeu::proxy::flows
