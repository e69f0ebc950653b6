#include "common/concurrent/monitor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/map.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"

namespace vlt::zeu::concurrent {
namespace {

using namespace std::chrono_literals;

class CaptureBackend : public logger::ILogBackend {
 public:
  void write_prefix(std::ostream&, int32_t, const logger::LoggerFacade&) const override {}
  bool emit(int32_t, const logger::LoggerFacade&, const std::string& text) override {
    lines.push_back(text);
    return false;
  }
  std::vector<std::string> lines;
};

struct Change {
  std::string name;
  bool alive;
  int32_t status;
  bool operator==(const Change& o) const {
    return name == o.name && alive == o.alive && status == o.status;
  }
};

// A Monitor of its own on a hand-moved steady clock, recording every status change.
class MonitorTest : public testing::Test {
 protected:
  MonitorTest() {
    backend_ = std::make_shared<CaptureBackend>();
    log_ = std::make_shared<logger::LoggerFacade>(backend_, "Monitor", "Monitor");
    log_->set_level(logger::kDebug);
    Monitor::Options options;
    options.now = [this] { return now_; };
    options.logger = log_;
    monitor_ = Monitor::create(options);
    monitor_->add_listener(
        [this](const std::string& name, const std::shared_ptr<Observable>& o, int32_t status) {
          changes_.push_back({name, o != nullptr, status});
        });
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::shared_ptr<CaptureBackend> backend_;
  logger::LoggerPtr log_;
  std::shared_ptr<Monitor> monitor_;
  std::vector<Change> changes_;
};

// The status of an observed queue through a sequence of checks.
TEST_F(MonitorTest, StatusRules) {
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    bool touch;  // one operation on the queue before the check
    int32_t status;
  };
  const Step steps[] = {
      {"first check", 0ms, false, Monitor::kRunning},
      {"stall seen", 0ms, false, Monitor::kRunning},
      {"stall of exactly the limit", 5000ms, false, Monitor::kRunning},
      {"stall past the limit", 1ms, false, Monitor::kHung},
      {"still hung", 3000ms, false, Monitor::kHung},
      {"one operation", 0ms, true, Monitor::kRunning},
      {"new stall begins", 1000ms, false, Monitor::kRunning},
      {"new stall at the limit", 5000ms, false, Monitor::kRunning},
      {"new stall past the limit", 1ms, false, Monitor::kHung},
  };
  auto q = std::make_shared<Queue<int>>("queue_watched");
  monitor_->observe(q);
  EXPECT_EQ(monitor_->status_of("queue_watched"), Monitor::kNotChecked);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    now_ += s.advance;
    if (s.touch) {
      q->push(1);
    }
    monitor_->check();
    EXPECT_EQ(monitor_->status_of("queue_watched"), s.status);
  }
  // Listeners heard only the changes.
  const std::vector<Change> want = {{"queue_watched", true, Monitor::kRunning},
                                    {"queue_watched", true, Monitor::kHung},
                                    {"queue_watched", true, Monitor::kRunning},
                                    {"queue_watched", true, Monitor::kHung}};
  EXPECT_EQ(changes_, want);
}

TEST_F(MonitorTest, DestroyedObjectIsGoneAndDropped) {
  auto m = std::make_shared<Map<int, int>>("map_short");
  monitor_->observe(m);
  monitor_->check();
  m.reset();  // destroyed without stop
  monitor_->check();
  EXPECT_FALSE(monitor_->status_of("map_short").has_value());
  ASSERT_EQ(changes_.size(), 2u);
  EXPECT_EQ(changes_[1], (Change{"map_short", false, Monitor::kGone}));
}

// A check looks at its entries a few at a time, letting go of the Monitor between them: every
// entry is still checked once per check, those destroyed are dropped and the rest kept, and an
// entry removed meanwhile (here by a listener's owner, between two checks) is not brought back.
TEST_F(MonitorTest, EveryEntryOfALongListIsCheckedOncePerCheck) {
  constexpr int kCount = 300;  // several times what one hold of the mutex looks at
  std::vector<std::shared_ptr<Queue<int>>> queues;
  for (int i = 0; i < kCount; ++i) {
    queues.push_back(std::make_shared<Queue<int>>("queue_" + std::to_string(1000 + i)));
    monitor_->observe(queues.back());
  }
  monitor_->check();
  ASSERT_EQ(changes_.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes_[i], (Change{"queue_" + std::to_string(1000 + i), true, Monitor::kRunning}));
  }
  changes_.clear();
  for (int i = 0; i < kCount; i += 2) {
    queues[i].reset();  // destroyed without stop
  }
  monitor_->remove(queues[1]);
  monitor_->check();
  EXPECT_EQ(changes_.size(), static_cast<std::size_t>(kCount / 2));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const auto status = monitor_->status_of("queue_" + std::to_string(1000 + i));
    EXPECT_EQ(status.has_value(), i % 2 == 1 && i != 1);
  }
}

TEST_F(MonitorTest, OneEntryPerName) {
  auto first = std::make_shared<Queue<int>>("queue_same");
  auto second = std::make_shared<Queue<int>>("queue_same");
  monitor_->observe(first);
  monitor_->observe(second);  // ignored
  monitor_->check();
  monitor_->check();  // the first object's stall begins
  second->push(1);    // the entry follows the first object only
  now_ += 5001ms;
  monitor_->check();
  EXPECT_EQ(monitor_->status_of("queue_same"), Monitor::kHung);
  monitor_->remove(second);  // removal by name drops the first object's entry
  EXPECT_FALSE(monitor_->status_of("queue_same").has_value());
}

TEST_F(MonitorTest, AddTaskKeepsOneTaskPerNameAndDropsItOnceFinished) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto t = make_task<int>("kept", [released](Task<int>::Ptr, int) { released.wait(); });
  auto other = make_task<int>("kept", [](Task<int>::Ptr, int) {});
  monitor_->add_task(t);
  monitor_->add_task(other);  // same name: not kept
  ASSERT_EQ(backend_->lines.size(), 3u);
  EXPECT_EQ(backend_->lines[0].rfind("monitor task ptr: {} name={} ", 0), 0u);
  EXPECT_NE(backend_->lines[0].find(" task_kept"), std::string::npos);
  EXPECT_EQ(backend_->lines[1], "adding task to monitor");
  EXPECT_EQ(backend_->lines[2].rfind("monitor task ptr: {} name={} ", 0), 0u);

  t->start(0);
  monitor_->check();  // still running: stays
  EXPECT_TRUE(monitor_->is_kept("task_kept"));
  release.set_value();
  (void)t->join();
  backend_->lines.clear();
  monitor_->check();
  EXPECT_FALSE(monitor_->is_kept("task_kept"));
  ASSERT_EQ(backend_->lines.size(), 1u);
  EXPECT_EQ(backend_->lines[0].rfind("removing task from map task:  task_kept  ptr: ", 0), 0u);
  t->stop();
  other->stop();
}

// The Monitor's own loop: checks once an interval until its task is stopped.
TEST(MonitorRun, OwnTaskChecksUntilStopped) {
  Monitor::Options options;
  options.interval = 1ms;
  auto monitor = Monitor::create(options);
  std::promise<int32_t> first_status;
  bool heard = false;
  monitor->add_listener([&](const std::string&, const std::shared_ptr<Observable>&, int32_t s) {
    if (!heard) {
      heard = true;
      first_status.set_value(s);
    }
  });
  auto q = std::make_shared<Queue<int>>("queue_run");
  monitor->observe(q);
  monitor->start();
  auto f = first_status.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), Monitor::kRunning);
  monitor->own_task()->stop();
  EXPECT_EQ(monitor->own_task()->join(), ZQ_SUCCESS);
  EXPECT_GT(monitor->own_task()->get_progress(), 0u);
}

TEST(MonitorInstance, OneProcessWideMonitorWithARunningTask) {
  auto a = Monitor::instance();
  auto b = Monitor::instance();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->own_task()->get_name(), "task_monitor");
  EXPECT_FALSE(a->status_of("task_monitor").has_value());
  EXPECT_FALSE(a->own_task()->is_finished());
}

// A fork made while the process-wide Monitor's task checks (its locks held) waits for the check:
// a child forked in the middle of one used to find the locks held by a thread it does not have,
// and its first named object waited for ever.
TEST(MonitorInstance, AForkDuringACheckLeavesTheChildItsLocks) {
  auto monitor = Monitor::instance();
  // The listener stays with the process-wide Monitor after the test: it owns what it uses.
  struct Gate {
    std::atomic<bool> armed{true};
    std::promise<void> checking;
    std::promise<void> go_on;
  };
  auto gate = std::make_shared<Gate>();
  std::shared_future<void> go_on_future = gate->go_on.get_future().share();
  auto checking = gate->checking.get_future();
  monitor->add_listener([gate, go_on_future](const std::string&,
                                             const std::shared_ptr<Observable>&, int32_t) {
    if (gate->armed.exchange(false)) {
      gate->checking.set_value();
      go_on_future.wait();  // both of the Monitor's locks are held here
    }
  });
  auto queue = std::make_shared<Queue<int>>("queue_fork_during_check");
  monitor->observe(queue);
  ASSERT_EQ(checking.wait_for(10s), std::future_status::ready);
  // Lets the check end a little after the fork began, so that the fork meets the locks held.
  std::thread releaser([gate] {
    std::this_thread::sleep_for(200ms);
    gate->go_on.set_value();
  });
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);  // a child that finds the locks held ends by the alarm
    monitor->observe(std::make_shared<Queue<int>>("queue_in_child"));
    ::_exit(0);
  }
  releaser.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child waited for a lock held by the parent's Monitor task";
  monitor->remove(queue);
}

}  // namespace
}  // namespace vlt::zeu::concurrent
