/*
 * Guards a wrapped flow with one mutex, so its steps, its state reads and its first abort never
 * overlap. After the first abort, every step answers the kept abort result instead of reaching the
 * flow. forward_step is the shared path for the five steps; the work-item getters bypass the
 * mutex.
 */
#include "proxy/flows/once_abortable_flow_decorator.h"

#include <utility>

namespace vlt::zeu::proxy::flows {

// flow_ is declared before work_item_, so it copies the pointer before work_item_ takes it by
// move. Reordering the members would leave flow_ empty.
OnceAbortableFlowDecorator::OnceAbortableFlowDecorator(std::shared_ptr<BaseFlow> flow)
    : flow_(flow), work_item_(std::move(flow)) {}

template <typename Step>
int OnceAbortableFlowDecorator::forward_step(Step step) {
  MutexLock lock(mutex_);
  if (aborted_) {
    return abort_result_;
  }
  // Called through the IFlow member pointer, so the wrapped flow's own override runs, still under
  // the lock.
  return (flow_.get()->*step)();
}

int OnceAbortableFlowDecorator::run() { return forward_step(&IFlow::run); }
int OnceAbortableFlowDecorator::begin() { return forward_step(&IFlow::begin); }
int OnceAbortableFlowDecorator::wait() { return forward_step(&IFlow::wait); }
int OnceAbortableFlowDecorator::finish() { return forward_step(&IFlow::finish); }
int OnceAbortableFlowDecorator::init() { return forward_step(&IFlow::init); }

int OnceAbortableFlowDecorator::abort() {
  MutexLock lock(mutex_);
  if (!aborted_) {
    aborted_ = true;
    abort_result_ = flow_->abort();
  }
  return abort_result_;
}

FlowState OnceAbortableFlowDecorator::get_state() {
  MutexLock lock(mutex_);
  return flow_->get_state();
}

int OnceAbortableFlowDecorator::get_status() {
  MutexLock lock(mutex_);
  return flow_->get_status();
}

void OnceAbortableFlowDecorator::set_state(FlowState state) {
  MutexLock lock(mutex_);
  flow_->set_state(state);
}

std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>>
OnceAbortableFlowDecorator::get_subflows() {
  MutexLock lock(mutex_);
  return flow_->get_subflows();
}

}  // namespace vlt::zeu::proxy::flows
