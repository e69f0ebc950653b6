// IOSBuffer: a buffer set with its lending protocol. Each lending raises the generation and marks
// the set lent; it comes back only with the envelope of the current generation while it is lent,
// so a stale or repeated envelope is refused. Thread-safe: lending and taking back run under the
// lending mutex, the release of the tensors under the release mutex; any thread may call any
// operation. Always held by a shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "proxy/tensor_manager/i_ios_buffer.h"

namespace vlt::zeu::proxy::tensor_manager {

class IOSBuffer;

// What a borrower receives and hands back: the set and its generation right after the lending.
struct IOSBufferEnvelope {
  uint64_t generation = 0;
  std::shared_ptr<IOSBuffer> ios_buffer;
};

// How a return was decided.
enum class ReturnOutcome {
  kRequeued,         // lent, current generation: available again and requeued
  kExpired,          // lent, current generation, but replaced: not requeued, tensors released
  kStale,            // an older generation: not requeued
  kAlreadyReturned,  // current generation but not lent: not requeued
};

class IOSBuffer final : public IIOSBuffer, public std::enable_shared_from_this<IOSBuffer> {
 public:
  IOSBuffer(std::string name, std::shared_ptr<ITensor> input, std::shared_ptr<ITensor> output,
            std::shared_ptr<ITensor> scratch, int32_t index);
  // Releases the tensors (as release_tensors does).
  ~IOSBuffer() override;
  IOSBuffer(const IOSBuffer&) = delete;
  IOSBuffer& operator=(const IOSBuffer&) = delete;

  [[nodiscard]] const std::string& get_instance_name() const override { return name_; }
  [[nodiscard]] std::shared_ptr<ITensor> get_input_tensor() const override EXCLUDES(release_mu_);
  [[nodiscard]] std::shared_ptr<ITensor> get_output_tensor() const override EXCLUDES(release_mu_);
  [[nodiscard]] std::shared_ptr<ITensor> get_scratch_tensor() const override EXCLUDES(release_mu_);
  [[nodiscard]] int32_t get_index() const override { return index_; }
  [[nodiscard]] uint64_t get_generation() const override { return generation_.load(); }

  [[nodiscard]] bool is_available() const EXCLUDES(lend_mu_);
  [[nodiscard]] bool is_expired() const EXCLUDES(lend_mu_);
  // Marks the set replaced by a newer group: it is never lent again.
  void expire() EXCLUDES(lend_mu_);

  // Raises the generation, marks the set lent and returns the envelope of that generation.
  [[nodiscard]] std::shared_ptr<IOSBufferEnvelope> lend() EXCLUDES(lend_mu_);
  // Decides the return of `envelope` (which must carry this set) under the lending mutex; on
  // kRequeued the set is available again and `requeue` has run under that mutex, so a second
  // return of the same envelope on another thread sees it returned. On kExpired the set counts as
  // returned; the caller releases its tensors.
  ReturnOutcome take_back(const IOSBufferEnvelope& envelope, const std::function<void()>& requeue)
      EXCLUDES(lend_mu_);

  // Drops the three tensors when all three are set (a set with an empty one keeps them until it
  // is destroyed). Tensors shared with other sets keep their memory while those hold them.
  void release_tensors() EXCLUDES(release_mu_);

 private:
  const std::string name_;
  const int32_t index_;
  std::atomic<uint64_t> generation_{1};

  mutable Mutex lend_mu_;
  bool expired_ GUARDED_BY(lend_mu_) = false;
  bool available_ GUARDED_BY(lend_mu_) = true;

  mutable Mutex release_mu_ ACQUIRED_AFTER(lend_mu_);
  std::shared_ptr<ITensor> input_ GUARDED_BY(release_mu_);
  std::shared_ptr<ITensor> output_ GUARDED_BY(release_mu_);
  std::shared_ptr<ITensor> scratch_ GUARDED_BY(release_mu_);
};

}  // namespace vlt::zeu::proxy::tensor_manager
