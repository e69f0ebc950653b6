#include "common/concurrent/task.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/monitor.h"
#include "common/concurrent/queue.h"
#include "common/logging/thread_name.h"
#include "common/random/random.h"

namespace vlt::zeu::concurrent {
namespace {

using namespace std::chrono_literals;
using IntTask = Task<int>;

// Signals when destroyed; captured by a body, it tells when the task itself went.
struct Sentinel {
  explicit Sentinel(std::promise<std::thread::id> p) : gone(std::move(p)) {}
  ~Sentinel() { gone.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id> gone;
};

TEST(TaskNames, NamesLoggersAndObservation) {
  struct Case {
    const char* given;
    const char* name;
    bool observed;
  };
  const Case cases[] = {
      {"monitor", "task_monitor", false},
      {"worker", "task_worker", true},
      {"task_worker2", "task_task_worker2", true},
  };
  auto monitor = Monitor::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto t = make_task<int>(c.given, [](IntTask::Ptr, int) {});
    EXPECT_EQ(t->get_name(), c.name);
    EXPECT_EQ(t->logger()->name(), c.name);
    EXPECT_TRUE(t->is_task());
    EXPECT_EQ(monitor->status_of(c.name).has_value(), c.observed);
    if (c.observed) {
      t->stop();
    }
  }
}

TEST(TaskRun, IsFinishedOncePerRun) {
  auto t = make_task<int>("once", [](IntTask::Ptr, int) {});
  EXPECT_FALSE(t->is_finished());
  EXPECT_THROW((void)t->join(), std::future_error);
  t->start(1);
  EXPECT_EQ(t->join(), ZQ_SUCCESS);
  EXPECT_TRUE(t->is_finished());
  EXPECT_FALSE(t->is_finished());
  // A second run works the same way.
  t->start(2);
  EXPECT_EQ(t->join(), ZQ_SUCCESS);
  EXPECT_TRUE(t->is_finished());
}

// A library's tasks write to peers that may have gone; the signal that such a write raises on
// the writing thread belongs to the host application, so a task's thread takes the write as an
// error (EPIPE) instead, with SIGPIPE's default action left in place.
TEST(TaskRun, AWriteToAClosedPeerIsAnErrorNotASignal) {
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL);
  int pair[2] = {-1, -1};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  std::promise<int> error;
  auto t = make_task<int>("writer", [&error](IntTask::Ptr, int fd) {
    const char byte = 1;
    error.set_value(::write(fd, &byte, 1) < 0 ? errno : 0);
  });
  t->start(pair[0]);
  EXPECT_EQ(error.get_future().get(), EPIPE);
  EXPECT_EQ(t->join(), ZQ_SUCCESS);
  ::close(pair[0]);
}

TEST(TaskRun, ThreadNameIdAndArgument) {
  std::promise<std::pair<std::string, int32_t>> seen;
  auto t = make_task<int>("named", [&seen](IntTask::Ptr self, int arg) {
    std::string name;
    int32_t id = 0;
    logger::get_thread_name(name, id);
    EXPECT_EQ(arg, 42);
    EXPECT_EQ(self->get_thread_id(), id);
    seen.set_value({name, id});
  });
  t->start(42);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const auto [name, id] = f.get();
  EXPECT_EQ(name, "task_named");
  EXPECT_GT(id, 0);
  EXPECT_EQ(t->join(), ZQ_SUCCESS);
  EXPECT_EQ(t->get_thread_id(), id);
  // A thread that never ran a task keeps "n/a" and -1.
  std::thread plain([] {
    std::string n;
    int32_t i = 0;
    logger::get_thread_name(n, i);
    EXPECT_EQ(n, "n/a");
    EXPECT_EQ(i, -1);
  });
  plain.join();
}

// A task's seed comes from its creator's generator, and its thread's numbers follow from it.
TEST(TaskRun, SeedsFollowFromTheCreatingThread) {
  utils::seed_thread_rng(1234);
  const int expected_seed =
      utils::rand(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  utils::seed_thread_rng(1234);
  std::promise<std::vector<int>> drawn;
  auto t = make_task<int>("seeded", [&drawn](IntTask::Ptr, int) {
    drawn.set_value({utils::rand(0, 1 << 30), utils::rand(0, 1 << 30), utils::rand(0, 1 << 30)});
  });
  EXPECT_EQ(t->seed(), expected_seed);
  t->start(0);
  auto f = drawn.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  utils::seed_thread_rng(static_cast<uint32_t>(t->seed()));
  const std::vector<int> same = {utils::rand(0, 1 << 30), utils::rand(0, 1 << 30),
                                 utils::rand(0, 1 << 30)};
  EXPECT_EQ(f.get(), same);
  (void)t->join();
}

// Whatever leaves the body is caught on the task's thread: one error line, the task leaves the
// Monitor, and the result stays ZQ_SUCCESS.
TEST(TaskRun, BodyExceptionsAreCaughtAndLogged) {
  struct Case {
    const char* given;
    IntTask::Body body;
    const char* text;
  };
  const Case cases[] = {
      {"throws_runtime", [](IntTask::Ptr, int) { throw std::runtime_error("boom"); }, "boom"},
      {"throws_int", [](IntTask::Ptr, int) { throw 7; }, "unknown exception"},
      {"no_body", IntTask::Body{}, "bad_function_call"},
  };
  auto monitor = Monitor::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto t = make_task<int>(c.given, c.body);
    const std::string name = t->get_name();
    ASSERT_TRUE(monitor->status_of(name).has_value());
    testing::internal::CaptureStdout();
    t->start(0);
    const zq_status_code result = t->join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, ZQ_SUCCESS);
    EXPECT_NE(out.find("caught exception while running task: {}, exception: {} " + name + " "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    EXPECT_FALSE(monitor->status_of(name).has_value());
    EXPECT_TRUE(t->is_finished());
  }
}

TEST(TaskRun, StopRemovesFromMonitorAtOnceAndBodyEndsAtItsNextTurn) {
  ScopedWaitScale fast(0.01);
  auto q = std::make_shared<Queue<int>>();
  std::promise<void> looping;
  auto t = make_task<std::shared_ptr<Queue<int>>>(
      "looper", [&looping](Task<std::shared_ptr<Queue<int>>>::Ptr self,
                           std::shared_ptr<Queue<int>> queue) {
        bool first = true;
        for (;;) {
          self->increment_progress();
          if (self->stop_requested()) {
            break;
          }
          if (first) {
            looping.set_value();
            first = false;
          }
          (void)queue->wait_pop(std::chrono::seconds(1));
        }
      });
  auto monitor = Monitor::instance();
  t->start(q);
  ASSERT_EQ(looping.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GT(t->get_progress(), 0u);
  t->stop();
  EXPECT_FALSE(monitor->status_of("task_looper").has_value());
  EXPECT_EQ(t->join(), ZQ_SUCCESS);
  // The queue waits counted one operation per turn.
  EXPECT_GE(q->get_progress(), 1u);
}

TEST(TaskRun, StartAndStopNeedSharedOwnership) {
  IntTask on_stack("task_stack", [](IntTask::Ptr, int) {});
  EXPECT_THROW(on_stack.start(1), std::bad_weak_ptr);
  EXPECT_THROW(on_stack.stop(), std::bad_weak_ptr);
  EXPECT_THROW((void)on_stack.join(), std::future_error);
}

TEST(TaskRun, JoinOnItsOwnThreadIsRefused) {
  std::promise<bool> refused;
  auto t = make_task<int>("self_join", [&refused](IntTask::Ptr self, int) {
    try {
      (void)self->join();
      refused.set_value(false);
    } catch (const std::system_error&) {
      refused.set_value(true);
    }
  });
  t->start(0);
  auto f = refused.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  (void)t->join();
}

// A finished run releases the task's references to itself and to its argument, even when
// nobody collects the result.
TEST(TaskLifetime, EndedRunReleasesTaskAndArgument) {
  std::promise<std::thread::id> task_gone;
  auto gone = task_gone.get_future();
  auto sentinel = std::make_shared<Sentinel>(std::move(task_gone));
  auto arg = std::make_shared<int>(1);
  std::weak_ptr<int> weak_arg = arg;
  std::weak_ptr<Task<std::shared_ptr<int>>> weak_task;
  {
    auto t = make_task<std::shared_ptr<int>>(
        "releases", [sentinel](Task<std::shared_ptr<int>>::Ptr, std::shared_ptr<int>) {});
    sentinel.reset();
    weak_task = t;
    t->start(std::move(arg));
    EXPECT_EQ(t->join(), ZQ_SUCCESS);
    EXPECT_TRUE(weak_arg.expired());
  }
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(weak_task.expired());
}

// An owner that holds its task and is kept alive only by that task's argument is destroyed on
// the task's own thread when the body ends (a disconnecting client); so is the task.
class Owner {
 public:
  using OwnerTask = Task<std::shared_ptr<Owner>>;
  Owner(std::shared_future<void> released, std::promise<std::thread::id> owner_gone,
        std::promise<std::thread::id> task_gone)
      : gone_(std::move(owner_gone)) {
    auto sentinel = std::make_shared<Sentinel>(std::move(task_gone));
    task_ = make_task<std::shared_ptr<Owner>>(
        "owner_cleanup",
        [sentinel, released](OwnerTask::Ptr self, std::shared_ptr<Owner> owner) {
          self->increment_progress();
          released.wait();
          owner.reset();  // the last owner: ~Owner runs here and drops the task
        });
  }
  ~Owner() { gone_.set_value(std::this_thread::get_id()); }
  void start(const std::shared_ptr<Owner>& self) { task_->start(self); }

 private:
  std::promise<std::thread::id> gone_;
  std::shared_ptr<OwnerTask> task_;
};

TEST(TaskLifetime, OwnerDestroyedByItsOwnTask) {
  std::promise<void> release;
  std::promise<std::thread::id> owner_gone;
  std::promise<std::thread::id> task_gone;
  auto owner_f = owner_gone.get_future();
  auto task_f = task_gone.get_future();
  auto owner = std::make_shared<Owner>(release.get_future().share(), std::move(owner_gone),
                                       std::move(task_gone));
  owner->start(owner);
  owner.reset();  // from here on only the task's argument holds the owner
  release.set_value();
  ASSERT_EQ(owner_f.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(task_f.wait_for(5s), std::future_status::ready);
  const auto owner_thread = owner_f.get();
  EXPECT_NE(owner_thread, std::this_thread::get_id());
  EXPECT_EQ(task_f.get(), owner_thread);
}

// Tells, from a thread-local object's destructor, that the thread that made it has exited.
struct ExitMark {
  std::atomic<bool>* exited = nullptr;
  ~ExitMark() {
    if (exited != nullptr) {
      exited->store(true);
    }
  }
};

// A finished thread nobody joins lives on as long as its task; a task the Monitor keeps or a
// session holds may live to the end of the process.
TEST(TaskLifetime, CollectingAnEndedRunJoinsItsThread) {
  struct Case {
    const char* given;
    bool by_join;  // else by is_finished, as the Monitor's check collects
  };
  const Case cases[] = {{"reaped_by_join", true}, {"reaped_by_is_finished", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    for (int round = 0; round < 20; ++round) {
      std::atomic<bool> exited{false};
      auto t = make_task<int>(c.given, [&exited](IntTask::Ptr, int) {
        thread_local ExitMark mark;
        mark.exited = &exited;
      });
      t->start(0);
      if (c.by_join) {
        EXPECT_EQ(t->join(), ZQ_SUCCESS);
      } else {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!t->is_finished() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
      }
      ASSERT_TRUE(exited.load()) << "round " << round;
    }
  }
}

// A task handed to the Monitor runs to its end without any other owner.
TEST(TaskLifetime, KeptTaskRunsWithoutOwner) {
  std::promise<std::thread::id> task_gone;
  auto gone = task_gone.get_future();
  auto sentinel = std::make_shared<Sentinel>(std::move(task_gone));
  auto monitor = Monitor::create({});
  {
    auto t = make_task<int>("kept_alone", [sentinel](IntTask::Ptr, int) {});
    sentinel.reset();
    monitor->add_task(t);
    t->start(0);
    EXPECT_TRUE(monitor->is_kept("task_kept_alone"));
    (void)t->join();  // waits without collecting the result
  }
  EXPECT_EQ(gone.wait_for(0s), std::future_status::timeout);  // the Monitor still holds it
  // The check that finds the run ended drops the Monitor's reference, the last one.
  monitor->check();
  EXPECT_FALSE(monitor->is_kept("task_kept_alone"));
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vlt::zeu::concurrent
