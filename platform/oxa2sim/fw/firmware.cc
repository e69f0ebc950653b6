#include "platform/oxa2sim/fw/firmware.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "common/concurrent/fine_timer.h"
#include "common/concurrent/watch.h"
#include "common/logging/thread_name.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/fw/formats.h"
#include "platform/oxa2sim/fw/mcp.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// When the worker's sleep for an event due at `due` ends: where the worker may watch, a quarter of
// the longest watch before it (125 us by default), and the worker watches the clock for the rest,
// so that the chip answers on time as hardware does; at the due time otherwise. A sleeping thread
// of a quiet virtual machine wakes some 50-100 us late: a quarter covers that, where the whole
// longest watch would cost four times the CPU per answer for nothing.
std::chrono::steady_clock::time_point wake_at(std::chrono::steady_clock::time_point due) {
  return concurrent::watching_allowed() ? due - concurrent::longest_watch() / 4 : due;
}

// The firmware whose work the current thread is running (its own accesses must not start
// firmware work again).
thread_local const Firmware* t_running = nullptr;

class RunningScope {
 public:
  explicit RunningScope(const Firmware* fw) : saved_(t_running) { t_running = fw; }
  ~RunningScope() { t_running = saved_; }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  const Firmware* saved_;
};

constexpr std::initializer_list<int> kUnknownStatusWords = {4, 10, 12};

}  // namespace

Firmware::Firmware(Chip& chip, ChipBlocks& blocks)
    : chip_(chip),
      blocks_(blocks),
      idle_cv_(&chip.mutex()),
      latency_(chip.options().latency_us),
      timer_fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  mcp_ = std::make_unique<Mcp>(chip, blocks, *this);
}

Firmware::~Firmware() {
  stop();
  for (const int fd : {timer_fd_, event_fd_}) {
    if (fd >= 0) {
      (void)close(fd);
    }
  }
}

void Firmware::stop() {
  {
    MutexLock lock(chip_.mutex());
    stop_ = true;
    nudge();
  }
  if (worker_thread_.joinable()) {
    worker_thread_.join();
  }
}

void Firmware::arm(std::chrono::steady_clock::time_point at) {
  // steady_clock is CLOCK_MONOTONIC. A time already past fires at once; zero would disarm.
  const auto since = std::max(at.time_since_epoch(), std::chrono::steady_clock::duration(1));
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  itimerspec expiry{};
  expiry.it_value.tv_sec = static_cast<time_t>(secs.count());
  expiry.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  (void)timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

void Firmware::nudge() {
  const uint64_t one = 1;
  (void)!write(event_fd_, &one, sizeof one);
}

bool Firmware::sleep_unlocked() {
  chip_.mutex().unlock();
  pollfd fds[2] = {{timer_fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  uint64_t count = 0;
  const bool fired = read(timer_fd_, &count, sizeof count) == sizeof count;
  (void)!read(event_fd_, &count, sizeof count);
  chip_.mutex().lock();
  return fired;
}

bool Firmware::on_firmware_thread() const { return t_running == this; }

void Firmware::register_request(uint32_t code, std::vector<int> status_words,
                                RequestHandler handler) {
  handlers_[code] = Handler{std::move(status_words), std::move(handler)};
}

void Firmware::add_state_reset_hook(std::function<void()> hook) {
  reset_hooks_.push_back(std::move(hook));
}

void Firmware::run_state_reset_hooks() {
  for (const auto& hook : reset_hooks_) {
    hook();
  }
}

void Firmware::set_latency(std::chrono::microseconds latency) {
  MutexLock lock(chip_.mutex());
  latency_ = latency;
}

void Firmware::post_locked(const Event& event) {
  Pending p{event, epoch_, std::chrono::steady_clock::now()};
  std::chrono::microseconds delay{0};
  if (event.kind == Event::Kind::kHifRequest) {
    if (event.a != 0) {
      delay = latency_;
    }
    Faults& faults = chip_.faults();
    if (const auto arming = faults.arming("hif.delay");
        arming && faults.take("hif.delay", event.b) && !arming->args.empty()) {
      delay += std::chrono::microseconds(arming->args[0]);
    }
  }
  const uint32_t lane = lane_of(event);
  const bool lane_waits = std::any_of(worker_.begin(), worker_.end(),
                                      [&](const Pending& w) { return lane_of(w.event) == lane; });
  if (delay.count() == 0 && !lane_waits) {
    inline_.push_back(p);
    return;
  }
  p.due += delay;
  // A worker with events waiting comes to this one after them; only an empty queue's worker
  // sleeps without a time and needs the doorbell. The bell rings after the access has let the
  // chip lock go (kick()), so the woken worker does not find it held.
  if (worker_.empty()) {
    ring_ = true;
    ring_at_ = wake_at(p.due);
  }
  worker_.push_back(p);
  ensure_worker_locked();
}

void Firmware::response_room_locked() {
  // Every read of a response port comes here: one count instead of a look at every queue.
  if (deferred_total_ != 0) {
    nudge();
  }
}

void Firmware::ensure_worker_locked() {
  if (!worker_thread_.joinable() && !stop_) {
    worker_thread_ = std::thread([this] { worker_loop(); });
  }
}

void Firmware::kick() {
  if (t_running == this) {
    return;  // the firmware's own access: its loop, or the kick that runs it, sees what it posted
  }
  std::optional<std::chrono::steady_clock::time_point> ring;
  bool inline_work = false;
  {
    MutexLock lock(chip_.mutex());
    resume_stalled_locked();
    ring = take_ring_locked();
    inline_work = !inline_.empty();
  }
  if (ring) {
    arm(*ring);
  }
  if (!inline_work) {
    return;
  }
  MutexLock exec(exec_mu_);
  RunningScope running(this);
  if (const auto later = drain_inline()) {
    arm(*later);  // inline work posted an event for later
  }
}

std::optional<std::chrono::steady_clock::time_point> Firmware::take_ring_locked() {
  if (!std::exchange(ring_, false)) {
    return std::nullopt;
  }
  return ring_at_;
}

bool Firmware::begin_locked(std::deque<Pending>* queue, Event* event) {
  const Pending p = queue->front();
  queue->pop_front();
  if (p.epoch != epoch_) {
    idle_cv_.signal_all();  // posted before a power loss: dropped
    return false;
  }
  ++executing_;
  *event = p.event;
  return true;
}

void Firmware::run(const Event& event) {
  execute(event);
  MutexLock lock(chip_.mutex());
  --executing_;
  idle_cv_.signal_all();
}

std::optional<std::chrono::steady_clock::time_point> Firmware::drain_inline() {
  for (;;) {
    Event event;
    {
      MutexLock lock(chip_.mutex());
      if (inline_.empty()) {
        return take_ring_locked();
      }
      if (!begin_locked(&inline_, &event)) {
        continue;
      }
    }
    run(event);
  }
}

void Firmware::worker_loop() {
  logger::set_thread_name("oxa2sim" + std::to_string(chip_.index()) + "-fw");
  // An answer is due its latency after the request, not up to 50 us later (the default slack).
  const concurrent::FineTimerScope fine_timer;
  // Nor the 50-200 us later a virtual machine's timer wakes the thread: a chip answers at its
  // time, so the worker watches the clock for the last stretch before a due time while a core is
  // spare.
  for (;;) {
    std::optional<std::chrono::steady_clock::time_point> watch_until;
    {
      MutexLock lock(chip_.mutex());
      for (;;) {
        if (stop_) {
          return;
        }
        ring_ = false;  // awake and about to look at the queue: a doorbell would only wake it again
        if (deliverable_locked()) {
          deliver_locked();
          idle_cv_.signal_all();
          continue;
        }
        if (!worker_.empty()) {
          const auto now = std::chrono::steady_clock::now();
          const auto due = worker_.front().due;
          if (due <= now) {
            break;
          }
          const auto wake = wake_at(due);
          if (wake <= now) {
            watch_until = due;  // without the chip lock: the host reads the queues meanwhile
            break;
          }
          arm(wake);
        }
        // Until the timer (armed here or by the push that rang) or the event wakes it.
        (void)sleep_unlocked();
      }
    }
    if (watch_until) {
      const auto due = *watch_until;
      (void)concurrent::watch_for([due] { return std::chrono::steady_clock::now() >= due; }, due);
      std::this_thread::sleep_until(due);  // a watch the policy refused or ended early
      continue;  // looked at again under the lock: a power loss may have taken the event
    }
    MutexLock exec(exec_mu_);
    RunningScope running(this);
    (void)drain_inline();  // what it posts for later, this loop sees
    Event event;
    {
      MutexLock lock(chip_.mutex());
      if (worker_.empty() || worker_.front().due > std::chrono::steady_clock::now()) {
        continue;  // a power loss took it
      }
      if (!begin_locked(&worker_, &event)) {
        continue;
      }
    }
    run(event);
  }
}

bool Firmware::idle_locked() const {
  return inline_.empty() && worker_.empty() && executing_ == 0 && deferred_total_ == 0;
}

bool Firmware::settle(std::chrono::milliseconds timeout) {
  kick();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(chip_.mutex());
  while (!idle_locked()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    idle_cv_.wait_for(deadline - now);
  }
  return true;
}

void Firmware::resume_stalled_locked() {
  if (stalled_total_ == 0) {
    return;  // every access comes here: keep the common case cheap
  }
  for (uint32_t q = 0; q < Hif::kQueues; ++q) {
    if (stalled_[q] != 0 && !chip_.faults().armed("hif.stall", q)) {
      for (; stalled_[q] != 0; --stalled_[q], --stalled_total_) {
        inline_.push_back(Pending{{Event::Kind::kHifRequest, q, 0}, epoch_, {}});
      }
    }
  }
}

bool Firmware::memory_readable(uint64_t addr, uint64_t n) {
  MutexLock lock(chip_.mutex());
  return addr + n >= addr && chip_.bus().mapped(addr, n);
}

void Firmware::read_memory(uint64_t addr, void* dst, size_t n) { chip_.read(addr, dst, n); }

void Firmware::write_memory(uint64_t addr, const void* src, size_t n) { chip_.write(addr, src, n); }

void Firmware::copy_memory(uint64_t to, uint64_t from, size_t n) { chip_.copy(to, from, n); }

void Firmware::set_mcp_running_locked(bool running) { running_ = running; }

void Firmware::drop_requests_locked(uint32_t first, uint32_t last) {
  auto in_range = [&](const Pending& p) {
    return p.event.kind == Event::Kind::kHifRequest && p.event.a >= first && p.event.a <= last;
  };
  std::erase_if(inline_, in_range);
  std::erase_if(worker_, in_range);
  for (uint32_t q = first; q <= last && q < Hif::kQueues; ++q) {
    stalled_total_ -= stalled_[q];
    stalled_[q] = 0;
    deferred_total_ -= deferred_[q].size();
    deferred_[q].clear();
  }
  idle_cv_.signal_all();
}

void Firmware::power_loss_locked() {
  ++epoch_;
  inline_.clear();
  worker_.clear();
  stalled_.fill(0);
  stalled_total_ = 0;
  for (auto& d : deferred_) {
    d.clear();
  }
  deferred_total_ = 0;
  running_ = false;
  power_state_ = 0;
  blocks_.thermal().set_throttle({});
  idle_cv_.signal_all();
}

void Firmware::forget_state() {
  mcp_->power_loss();
  run_state_reset_hooks();
}

Firmware::Hold::Hold(Firmware& fw) : fw_(fw.on_firmware_thread() ? nullptr : &fw) {
  if (fw_ != nullptr) {
    fw_->exec_mu_.lock();
  }
}

Firmware::Hold::~Hold() {
  if (fw_ != nullptr) {
    fw_->exec_mu_.unlock();
  }
}

void Firmware::execute(const Event& event) {
  switch (event.kind) {
    case Event::Kind::kHifRequest:
      run_request(event.a);
      break;
    case Event::Kind::kMcpStart:
      mcp_->start();
      break;
    case Event::Kind::kMcpStop:
      mcp_->stop();
      break;
    case Event::Kind::kNnpRelease:
      mcp_->nnp_release(event.a);
      break;
    case Event::Kind::kRwcpRelease:
      mcp_->rwcp_release();
      break;
    case Event::Kind::kLogEmit:
      mcp_->emit_heartbeats(event.a, event.b);
      break;
  }
}

void Firmware::run_request(uint32_t queue) {
  Hif::Request req{};
  Faults& faults = chip_.faults();
  {
    MutexLock lock(chip_.mutex());
    // Queues 1..63 are served only while the MCP runs; until then requests wait in the FIFO.
    // Queue 0 is the boot stage's, served from power-on.
    if (queue != 0 && !running_) {
      return;
    }
    if (faults.armed("hif.stall", queue)) {
      ++stalled_[queue];
      ++stalled_total_;
      return;
    }
    if (!blocks_.hif().pop_request(queue, &req)) {
      return;
    }
    ++chip_.counters().hif_requests;
    ++chip_.counters().requests_by_code[req[1] & 0xFFFF];
  }
  const uint32_t code = req[1] & 0xFFFF;
  if (queue != 0) {
    mcp_->log(LogMessage::kHifRx, {queue, code, req[0]});
  }
  if (faults.take("hif.drop", code)) {
    return;  // taken, never answered
  }
  Hif::Response rsp{};
  rsp[0] = req[0];
  // The boot stage on queue 0 knows only the power request.
  auto it = (queue == 0 && code != 0x211) ? handlers_.end() : handlers_.find(code);
  const std::vector<int> status_words =
      it != handlers_.end() ? it->second.status_words : std::vector<int>(kUnknownStatusWords);
  if (const auto arming = faults.arming("hif.status"); arming && faults.take("hif.status", code)) {
    // The injected status stands in for the operation, which is not performed.
    for (int w : status_words) {
      rsp[static_cast<size_t>(w)] =
          arming->args.empty() ? kHifInjected : static_cast<uint32_t>(arming->args[0]);
    }
  } else if (it != handlers_.end()) {
    it->second.fn(queue, req, &rsp);
  } else {
    for (int w : status_words) {
      rsp[static_cast<size_t>(w)] = kHifUnknownCode;
    }
  }
  if (faults.take("hif.wrong_id", code)) {
    rsp[0] += 0x1000;
  }
  const int copies = faults.take("hif.duplicate", code) ? 2 : 1;
  if (queue != 0) {
    mcp_->log(LogMessage::kHifTx,
              {queue, code, status_words.empty() ? 0 : rsp[static_cast<size_t>(status_words[0])]});
  }
  MutexLock lock(chip_.mutex());
  for (int i = 0; i < copies; ++i) {
    answer_locked(queue, rsp);
  }
}

void Firmware::answer_locked(uint32_t queue, const Hif::Response& rsp) {
  Hif& hif = blocks_.hif();
  if (!deferred_[queue].empty() || !hif.response_fits(queue)) {
    // No room: the answer waits on the worker, behind any answer already waiting there.
    deferred_[queue].push_back(rsp);
    ++deferred_total_;
    ensure_worker_locked();
    nudge();
    return;
  }
  hif.push_response(queue, rsp);
}

bool Firmware::deliverable_locked() const {
  for (uint32_t q = 0; q < Hif::kQueues; ++q) {
    if (!deferred_[q].empty() && blocks_.hif().response_fits(q)) {
      return true;
    }
  }
  return false;
}

void Firmware::deliver_locked() {
  Hif& hif = blocks_.hif();
  for (uint32_t q = 0; q < Hif::kQueues; ++q) {
    while (!deferred_[q].empty() && hif.response_fits(q)) {
      hif.push_response(q, deferred_[q].front());
      deferred_[q].pop_front();
      --deferred_total_;
    }
  }
}

}  // namespace vlt::zeu::platform::oxa2sim
