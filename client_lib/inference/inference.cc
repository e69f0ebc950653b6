/*
 * Keeps every inference handed out in one process-wide table keyed by its public request pointer.
 * create() adds each new inference, find() resolves caller pointers through it, and
 * mark_released() removes it, so a released pointer resolves to nothing. take() settles the
 * completion once under the inference's own lock. The table's lock is also held across forks so a
 * child finds the table consistent.
 */
#include "client_lib/inference/inference.h"

#include <oxa/zq_status.h>

#include <unordered_map>
#include <utility>

#include "client_lib/session/process_fork.h"

namespace vlt::zeu::client_lib::inference {
namespace {

// The inferences handed out and not yet released, by their public record: the hold that keeps a
// caller's pointer valid until zq_infer_free, whatever happens to its session. Leaf lock.
struct LiveTable {
  Mutex mutex;
  std::unordered_map<const zq_infer_request*, std::shared_ptr<Inference>> entries GUARDED_BY(mutex);
};

LiveTable& live_table() {
  // Never destroyed: inferences may be released from static destructors of other units.
  static auto* const table = new LiveTable();
  return *table;
}

// Held across a fork, so that a child finds the table whole and its lock free (process_fork.h).
void lock_live_table() NO_THREAD_SAFETY_ANALYSIS { live_table().mutex.lock(); }
void unlock_live_table() NO_THREAD_SAFETY_ANALYSIS { live_table().mutex.unlock(); }
// The initializer does the registration during static initialization; the flag itself is never
// read.
[[maybe_unused]] const bool live_table_held_at_forks =
    add_fork_lock({&lock_live_table, &unlock_live_table});

// hold is declared before lock, so it is destroyed after the lock is dropped: if it was the last
// reference, the Inference's destructor runs without the table lock held.
void forget_live(const zq_infer_request* request) {
  std::shared_ptr<Inference> hold;  // let go after the lock: it may be the last reference
  LiveTable& table = live_table();
  MutexLock lock(table.mutex);
  if (auto it = table.entries.find(request); it != table.entries.end()) {
    hold = std::move(it->second);
    table.entries.erase(it);
  }
}

}  // namespace

std::shared_ptr<Inference> Inference::create(const Target& target, uint32_t model_kind) {
  auto inference = std::make_shared<Inference>(target, model_kind);
  LiveTable& table = live_table();
  MutexLock lock(table.mutex);
  // The key is the address of the object's own request_ member, which stays fixed for as long as
  // the table keeps the object alive.
  table.entries[inference->request()] = inference;
  return inference;
}

std::shared_ptr<Inference> Inference::find(const zq_infer_request* request) {
  if (request == nullptr) {
    return nullptr;
  }
  LiveTable& table = live_table();
  MutexLock lock(table.mutex);
  const auto it = table.entries.find(request);
  // The copy is made under the lock, so the caller's reference keeps the inference alive even if
  // another thread releases it right after.
  return it == table.entries.end() ? nullptr : it->second;
}

Inference::Inference(const Target& target, uint32_t model_kind)
    : model_kind_(model_kind),
      generation_(process_generation()),
      owner_(target.owner),
      endpoints_(target.endpoints) {
  request_.record = &record_;
  request_.session = target.session;
  request_.endpoint_given = target.endpoint;
  // endpoint starts equal to endpoint_given; a later fill may replace it through set_endpoint, and
  // endpoint_given still holds the caller's value.
  request_.endpoint = target.endpoint;
  request_.model = target.model;
  request_.inputs = target.inputs;
  request_.outputs = target.outputs;
  request_.state = 0;
}

std::shared_ptr<Session> Inference::owner() const {
  return made_here() ? owner_.lock() : nullptr;
}

bool Inference::made_here() const { return generation_ == process_generation(); }

Inference::Completion Inference::poll(std::chrono::nanoseconds wait) const {
  if (!wire_) {
    return Completion::kNoResponse;
  }
  // An empty result means the request is still pending; otherwise its value tells whether a
  // response arrived.
  const auto done = wire_->wait_for(wait);
  if (!done) {
    return Completion::kPending;
  }
  return *done ? Completion::kResponse : Completion::kNoResponse;
}

bool Inference::taken(int* status) {
  MutexLock lock(mutex_);
  if (taken_ && status != nullptr) {
    *status = status_;
  }
  return taken_;
}

int Inference::take(Completion how, const std::function<int(Inference&)>& fill) {
  MutexLock lock(mutex_);
  if (released_) {
    return ZQ_INFER_REQUEST_INVALID_HANDLE;
  }
  // kPending changes nothing and returns the kept status, which is 0 until a completion is taken.
  // Example: a first wait with kResponse stores fill's result; a later wait that sees kNoResponse
  // gets that same status and does not set state 4.
  if (!taken_ && how != Completion::kPending) {
    if (how == Completion::kResponse) {
      status_ = fill(*this);
    } else {
      request_.state = 4;
      status_ = kInferNoResponse;
    }
    taken_ = true;
  }
  return status_;
}

void Inference::set_stats(std::unique_ptr<zq_infer_stats> stats) {
  if (stats) {
    stats_ = std::move(stats);
    request_.stats = stats_.get();
  }
}

void Inference::set_llm_result(std::unique_ptr<int32_t> result) {
  if (result) {
    llm_result_ = std::move(result);
    request_.llm_result = llm_result_.get();
  }
}

void Inference::clear_llm_result() {
  llm_result_.reset();
  request_.llm_result = nullptr;
}

void Inference::drop_results() {
  MutexLock lock(mutex_);
  stats_.reset();
  llm_result_.reset();
  request_.stats = nullptr;
  request_.llm_result = nullptr;
}

bool Inference::mark_released() {
  {
    MutexLock lock(mutex_);
    if (released_) {
      return false;
    }
    released_ = true;
  }
  forget_live(&request_);
  return true;
}

}  // namespace vlt::zeu::client_lib::inference
