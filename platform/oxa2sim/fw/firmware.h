// The firmware of one simulated chip: carries out the work that register accesses set off
// (host-interface requests, MCP start and stop, NNP and RWCP release, log messages) and answers
// host-interface requests through its table of request handlers.
//
// Execution. Blocks post events under the chip lock; after the access the accessor calls kick(),
// which also rings the worker's doorbell, with the chip lock let go, when a posted event needs it:
// it sets the worker's timer to the time the worker must wake for the event, so the accessing
// thread wakes no thread itself (the kernel's timer wakes the worker then), as a doorbell write
// costs its writer little.
// An event without delay (MCP events, queue-0 power requests, other requests while the latency
// is 0 and no delay fault is armed) whose queue has no earlier event waiting runs at once on the
// calling thread, so a response is in the FIFO when the 32nd request word's write returns. Other
// events go to the chip's worker thread "oxa2sim<i>-fw", which runs them one at a time in arrival
// order, each not before its due time. A response FIFO without room for an answer makes the
// answer wait on the worker (not holding the firmware lock) until the host reads.
//
// Locks: exec_mutex() (all firmware work) is taken before the chip lock, never inside it.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "platform/oxa2sim/fw/events.h"
#include "platform/oxa2sim/hif.h"

namespace vlt::zeu::platform::oxa2sim {

class Chip;
class ChipBlocks;
class Mcp;

class Firmware : public IEventSink {
 public:
  // Answers one request: `rsp` arrives with word 0 = the request's word 0 and the rest 0.
  // Called on a firmware thread under exec_mutex(), without the chip lock.
  using RequestHandler =
      std::function<void(uint32_t queue, const Hif::Request& req, Hif::Response* rsp)>;

  Firmware(Chip& chip, ChipBlocks& blocks);
  ~Firmware() override;  // stop()s
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Extension points; call while setting the chip up, before it is used.
  // The handler of request `code`; `status_words` are the response words (by index) where a
  // status goes, used for injected statuses.
  void register_request(uint32_t code, std::vector<int> status_words, RequestHandler handler);
  // Runs (under exec_mutex()) whenever the firmware's runtime state is forgotten: MCP boot, MCP
  // stop, power loss.
  void add_state_reset_hook(std::function<void()> hook);

  // IEventSink (chip lock held).
  void post_locked(const Event& event) override;
  void response_room_locked() override;

  // Ends the worker thread; later events run inline only. Called before the chip's blocks go.
  void stop();

  // Runs the events that need no delay; called after every access with no lock held.
  void kick();
  // Waits until no event is pending or running and no answer waits for room. False on time-out.
  bool settle(std::chrono::milliseconds timeout);
  // Answer latency of queues 1..63.
  void set_latency(std::chrono::microseconds latency);

  // Holds the firmware still (no event runs) while it lives; a no-op on a firmware thread.
  class Hold {
   public:
    explicit Hold(Firmware& fw);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Firmware* fw_;
  };
  // Power loss, under a Hold: power_loss_locked() (with the chip lock) drops pending work and
  // answers and halts the MCP; forget_state() (without it) forgets the runtime state.
  void power_loss_locked();
  void forget_state();

  // For the MCP model and request handlers.
  [[nodiscard]] bool mcp_running_locked() const { return running_; }
  void set_mcp_running_locked(bool running);
  // Drops the pending requests of queues first..last (their FIFOs are being emptied).
  void drop_requests_locked(uint32_t first, uint32_t last);
  void run_state_reset_hooks();
  [[nodiscard]] uint32_t host_power_state_locked() const { return power_state_; }
  void set_host_power_state_locked(uint32_t state) { power_state_ = state; }
  Mcp& mcp() { return *mcp_; }
  // Chip memory as the firmware reaches it. A host-given range is checked with memory_readable()
  // first, so that a bad address is refused instead of touching unmapped space.
  [[nodiscard]] bool memory_readable(uint64_t addr, uint64_t n);
  void read_memory(uint64_t addr, void* dst, size_t n);
  void write_memory(uint64_t addr, const void* src, size_t n);
  void copy_memory(uint64_t to, uint64_t from, size_t n);
  Mutex& exec_mutex() { return exec_mu_; }
  // True on a thread that is running this chip's firmware work.
  [[nodiscard]] bool on_firmware_thread() const;

 private:
  struct Pending {
    Event event;
    uint64_t epoch = 0;
    std::chrono::steady_clock::time_point due;
  };
  struct Handler {
    std::vector<int> status_words;
    RequestHandler fn;
  };
  static constexpr uint32_t kMcpLane = Hif::kQueues;

  static uint32_t lane_of(const Event& e) {
    return e.kind == Event::Kind::kHifRequest ? e.a : kMcpLane;
  }
  // Takes the front of `queue` to run it (chip lock held); false for an event a power loss made
  // stale. run() carries out a taken event.
  bool begin_locked(std::deque<Pending>* queue, Event* event);
  void run(const Event& event);
  void execute(const Event& event);
  void run_request(uint32_t queue);
  void answer_locked(uint32_t queue, const Hif::Response& rsp);
  [[nodiscard]] bool idle_locked() const;
  [[nodiscard]] bool deliverable_locked() const;
  void deliver_locked();
  void resume_stalled_locked();
  void ensure_worker_locked();
  void worker_loop();
  // Runs inline events in order; exec_mutex() held. The time to ring the worker's doorbell for
  // when they posted an event for it (its caller rings it).
  std::optional<std::chrono::steady_clock::time_point> drain_inline();
  // The doorbell's time when one is due (chip lock held); noted as the time the timer is set for.
  std::optional<std::chrono::steady_clock::time_point> take_ring_locked();
  // The worker's wake-ups: its timer, set for a time, and an event for at once (stop, room for an
  // answer that waits).
  void arm(std::chrono::steady_clock::time_point at);
  void nudge();
  // On the worker, chip lock held: lets it go until the timer or the event, takes it again. True
  // when the timer fired.
  bool sleep_unlocked() NO_THREAD_SAFETY_ANALYSIS;

  Chip& chip_;
  ChipBlocks& blocks_;
  std::unique_ptr<Mcp> mcp_;
  Mutex exec_mu_;                         // taken before the chip lock
  std::map<uint32_t, Handler> handlers_;  // fixed after set-up
  std::vector<std::function<void()>> reset_hooks_;

  // Guarded by the chip lock.
  CondVar idle_cv_;
  std::deque<Pending> inline_;
  std::deque<Pending> worker_;
  bool ring_ = false;  // the worker needs a wake for an event posted by an access; kick() rings
  std::chrono::steady_clock::time_point ring_at_;  // when, for the ring
  std::array<uint32_t, Hif::kQueues> stalled_{};
  uint32_t stalled_total_ = 0;
  std::array<std::deque<Hif::Response>, Hif::kQueues> deferred_;
  std::size_t deferred_total_ = 0;  // answers waiting in deferred_, all queues
  int executing_ = 0;
  uint64_t epoch_ = 0;
  bool running_ = false;
  uint32_t power_state_ = 0;
  std::chrono::microseconds latency_{0};
  bool stop_ = false;
  const int timer_fd_;
  const int event_fd_;
  std::thread worker_thread_;
};

}  // namespace vlt::zeu::platform::oxa2sim
