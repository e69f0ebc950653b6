/*
 * Implements the buffer set's lending protocol with two mutexes. lend_mu_ guards the generation
 * update, the lent and expired flags, and the take-back decision. release_mu_ guards only the
 * tensor pointers. A lend stamps the raised generation into a new envelope. take_back checks
 * generation, then lent state, then expiry, running the requeue inside the lock. release_tensors
 * moves the pointers out under release_mu_ and drops them after unlocking.
 */
#include "proxy/tensor_manager/ios_buffer.h"

#include <utility>

#include "common/logging/logger_facade.h"

namespace vlt::zeu::proxy::tensor_manager {
namespace {

const logger::LoggerPtr& ios_buffer_log() {
  static const logger::LoggerPtr log = logger::get_logger("IOSBuffer");
  return log;
}

}  // namespace

IOSBuffer::IOSBuffer(std::string name, std::shared_ptr<ITensor> input,
                     std::shared_ptr<ITensor> output, std::shared_ptr<ITensor> scratch,
                     int32_t index)
    : name_(std::move(name)),
      index_(index),
      input_(std::move(input)),
      output_(std::move(output)),
      scratch_(std::move(scratch)) {}

IOSBuffer::~IOSBuffer() { release_tensors(); }

std::shared_ptr<ITensor> IOSBuffer::get_input_tensor() const {
  MutexLock lock(release_mu_);
  return input_;
}

std::shared_ptr<ITensor> IOSBuffer::get_output_tensor() const {
  MutexLock lock(release_mu_);
  return output_;
}

std::shared_ptr<ITensor> IOSBuffer::get_scratch_tensor() const {
  MutexLock lock(release_mu_);
  return scratch_;
}

bool IOSBuffer::is_available() const {
  MutexLock lock(lend_mu_);
  return available_;
}

bool IOSBuffer::is_expired() const {
  MutexLock lock(lend_mu_);
  return expired_;
}

void IOSBuffer::expire() {
  MutexLock lock(lend_mu_);
  expired_ = true;
}

std::shared_ptr<IOSBufferEnvelope> IOSBuffer::lend() {
  // Allocated before taking the lock, so the lending mutex is held only for the state change.
  auto envelope = std::make_shared<IOSBufferEnvelope>();
  MutexLock lock(lend_mu_);
  // Raised and read under the lock, so the envelope carries exactly this lend's value, e.g. 2 on
  // the first lend from 1.
  generation_.fetch_add(1);
  available_ = false;
  envelope->generation = generation_.load();
  envelope->ios_buffer = shared_from_this();
  return envelope;
}

ReturnOutcome IOSBuffer::take_back(const IOSBufferEnvelope& envelope,
                                   const std::function<void()>& requeue) {
  MutexLock lock(lend_mu_);
  // Checked first: after a relend an older envelope is stale even while the set is lent.
  if (envelope.generation != generation_.load()) {
    return ReturnOutcome::kStale;
  }
  if (available_) {
    return ReturnOutcome::kAlreadyReturned;
  }
  // Marked available before the expiry check, so a second return of an expired set's envelope is
  // refused as already returned.
  available_ = true;
  if (expired_) {
    return ReturnOutcome::kExpired;
  }
  requeue();
  return ReturnOutcome::kRequeued;
}

void IOSBuffer::release_tensors() {
  ios_buffer_log()->trace("Destroying iosbuffer: ", name_);
  std::shared_ptr<ITensor> input;
  std::shared_ptr<ITensor> output;
  std::shared_ptr<ITensor> scratch;
  {
    MutexLock lock(release_mu_);
    // A set missing any tensor keeps all three until destruction; the destructor's call takes this
    // same path.
    if (!input_ || !output_ || !scratch_) {
      return;
    }
    input = std::move(input_);
    output = std::move(output_);
    scratch = std::move(scratch_);
  }
  // The last holder's drop gives the memory back, outside the release mutex.
}

}  // namespace vlt::zeu::proxy::tensor_manager
