// Named tasks: one body run once per start on a thread of its own, stopped by a flag that the
// body polls, watched by the Monitor. Thread-safe: any thread may start, stop, join or poll a
// task; the body runs on the task's thread.
//
// Lifetime: a running task holds itself and its argument only while the body runs; both are
// released when the body ends, whether or not anyone collects the result. The last reference
// may die on the task's own thread (an owner destroyed by its own task): the thread is then
// detached instead of joined.
#pragma once

#include <oxa/zq_status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/base/mutex.h"
#include "common/concurrent/monitor.h"
#include "common/concurrent/observable.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::concurrent {

namespace detail {
// The pieces of a task's run that do not depend on its argument type (task.cc).
int32_t draw_task_seed();
int32_t enter_task_thread(const std::string& name, int32_t seed);
// Writes the error line for an exception that left a body; never throws.
void log_task_exception(logger::LoggerFacade& logger, const std::string& name,
                        const char* what) noexcept;
}  // namespace detail

template <typename T>
class Task : public std::enable_shared_from_this<Task<T>>, public Observable {
 public:
  using Ptr = std::shared_ptr<Task<T>>;
  using Body = std::function<void(Ptr, T)>;

  // Use make_task; `name` is the full name ("task_" + the given name).
  Task(std::string name, Body body)
      : logger_(logger::get_logger(name)),
        name_(std::move(name)),
        body_(std::move(body)),
        seed_(detail::draw_task_seed()) {}

  ~Task() override {
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference died on the task's own thread
      } else {
        thread_.join();  // the body has ended: only the thread's exit is left
      }
    }
  }

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the body once on a new thread with (this task, arg). Throws std::bad_weak_ptr when the
  // task is not owned by a shared pointer, std::logic_error while a run is still going on.
  void start(T arg) {
    Ptr self = this->shared_from_this();
    MutexLock lock(run_mutex_);
    if (run_state_ == RunState::kRunning) {
      throw std::logic_error("task is already running: " + name_);
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    run_state_ = RunState::kRunning;
    try {
      thread_ = std::thread(&Task::entry, std::move(self), std::make_unique<T>(std::move(arg)));
    } catch (...) {
      run_state_ = RunState::kNone;
      throw;
    }
  }

  // Sets the stop flag and removes the task from the Monitor; does not wait for the body.
  void stop() override {
    stop_flag_.exchange(1);
    detail::remove_from_monitor(this->shared_from_this());
  }

  // True once per ended run: collects the run's result. Never throws for a body's exception.
  bool is_finished() override {
    MutexLock lock(run_mutex_);
    if (run_state_ != RunState::kDone) {
      return false;
    }
    run_state_ = RunState::kNone;
    reap_thread();
    return true;
  }

  // Waits until the current run has ended (body returned or threw, task out of the Monitor,
  // its references released, its thread exited) and returns its result, ZQ_SUCCESS. Leaves the
  // result to `is_finished`. Throws std::future_error(no_state) when no run is pending (never
  // started, or already collected) and std::system_error(resource_deadlock_would_occur) on the
  // task's own thread.
  zq_status_code join() { return *join_until(std::nullopt); }

  // As join, but waits at most `timeout`: nothing when the run has not ended by then (it stays
  // pending for a later join). Throws as join does.
  std::optional<zq_status_code> join_for(std::chrono::nanoseconds timeout) {
    return join_until(std::chrono::steady_clock::now() + timeout);
  }

  [[nodiscard]] int32_t get_thread_id() const override {
    return thread_id_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::string get_name() const override { return name_; }
  [[nodiscard]] bool is_task() const override { return true; }
  [[nodiscard]] uint64_t get_progress() const override {
    return progress_.load(std::memory_order_relaxed);
  }

  // For bodies: one call per turn of the loop, then leave when stop_requested().
  void increment_progress() { progress_.fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] bool stop_requested() const { return stop_flag_.load() == 1; }

  [[nodiscard]] const logger::LoggerPtr& logger() const { return logger_; }
  [[nodiscard]] int32_t seed() const { return seed_; }

 private:
  enum class RunState { kNone, kRunning, kDone };

  // join, bounded by `deadline` when one is given.
  std::optional<zq_status_code> join_until(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    MutexLock lock(run_mutex_);
    if (run_state_ == RunState::kNone) {
      throw std::future_error(std::future_errc::no_state);
    }
    if (run_state_ == RunState::kRunning && thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    while (run_state_ == RunState::kRunning) {
      if (!deadline) {
        run_cv_.wait();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline) {
        return std::nullopt;
      }
      (void)run_cv_.wait_for(*deadline - now);
    }
    reap_thread();
    return result_;
  }

  // Joins the thread of an ended run: only its exit is left. A finished thread that nobody
  // joins stays a process resource until the task dies, which a task kept to the end never does.
  void reap_thread() REQUIRES(run_mutex_) {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
    }
  }

  static void entry(Ptr self, std::unique_ptr<T> arg) {
    self->thread_id_.store(detail::enter_task_thread(self->name_, self->seed_),
                           std::memory_order_relaxed);
    try {
      if (!self->body_) {
        throw std::bad_function_call();
      }
      self->body_(self, std::move(*arg));
    } catch (const std::exception& e) {
      detail::log_task_exception(*self->logger_, self->name_, e.what());
    } catch (...) {
      detail::log_task_exception(*self->logger_, self->name_, "unknown exception");
    }
    arg.reset();  // the argument (a client, a device, a session) is not kept past the body
    try {
      detail::remove_from_monitor(self);
    } catch (...) {
      // Out of memory while fetching the Monitor: the entry goes with the next check.
    }
    {
      MutexLock lock(self->run_mutex_);
      self->result_ = ZQ_SUCCESS;
      self->run_state_ = RunState::kDone;
      self->run_cv_.signal_all();
    }
    self.reset();  // may destroy the task here, on its own thread (see ~Task)
  }

  logger::LoggerPtr logger_;
  const std::string name_;
  Body body_;
  std::atomic<uint8_t> stop_flag_{0};
  std::atomic<int32_t> thread_id_{-1};
  const int32_t seed_;
  std::atomic<uint64_t> progress_{0};
  Mutex run_mutex_;
  CondVar run_cv_{&run_mutex_};
  RunState run_state_ GUARDED_BY(run_mutex_) = RunState::kNone;
  zq_status_code result_ GUARDED_BY(run_mutex_) = ZQ_SUCCESS;
  std::thread thread_;  // written by start, join and is_finished under run_mutex_; read by ~Task
                        // once unshared
};

// A new, not yet started task named "task_" + name, observed by the Monitor unless the given
// name is "monitor" (the Monitor's own task).
template <typename T>
std::shared_ptr<Task<T>> make_task(const std::string& name, typename Task<T>::Body body) {
  auto task = std::make_shared<Task<T>>("task_" + name, std::move(body));
  if (name != "monitor") {
    detail::observe_in_monitor(task);
  }
  return task;
}

}  // namespace vlt::zeu::concurrent
