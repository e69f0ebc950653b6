// How a flow is started and stepped: the creator's start, the runner's steps and the inline steps
// of the connection's dispatch. Each runs on the calling thread; the flow's own contract says
// which threads may step it.
#pragma once

#include "proxy/flows/i_flow.h"

namespace vlt::zeu::proxy::flows {

// The status with which a fan-out flow's begin reports that some of its per-device sub-flows
// could not be made or started; its runner still waits for the rest.
inline constexpr int kSubflowsPartlyFailed = 523;

// The creator's start: init, then run when init gave 0; finish at once when either gave a
// non-zero status. Returns that status, or 0 when the flow is on its way to its runner. Creators
// of client requests store the flow in the client's flows map before calling this.
inline int start_flow(IFlow& flow) {
  int status = flow.init();
  if (status == 0) {
    status = flow.run();
  }
  if (status != 0) {
    (void)flow.finish();
  }
  return status;
}

// The steps of the device manager's and the thermal handler's tasks: begin, wait when begin gave
// 0 or kSubflowsPartlyFailed, then finish. Returns begin's status.
inline int step_flow(IFlow& flow) {
  const int status = flow.begin();
  if (status == 0 || status == kSubflowsPartlyFailed) {
    (void)flow.wait();
  }
  (void)flow.finish();
  return status;
}

// The dispatch's inline steps for a flow that runs whole on the calling thread (the version
// requests on the loop thread): init, run, begin, wait and finish, each once, results ignored.
inline void step_flow_inline(IFlow& flow) {
  (void)flow.init();
  (void)flow.run();
  (void)flow.begin();
  (void)flow.wait();
  (void)flow.finish();
}

}  // namespace vlt::zeu::proxy::flows
