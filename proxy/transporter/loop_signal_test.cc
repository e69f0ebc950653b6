#include "proxy/transporter/loop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/transporter/transporter_test_util.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using namespace std::chrono_literals;
using testing::turn_until;

constexpr unsigned kEvery = LoopSignal::kReplies | LoopSignal::kLook | LoopSignal::kClose;

// The loop thread's side of a signal: counts the wake-ups and keeps what each took.
struct Woken {
  LoopSignal* signal = nullptr;
  std::vector<unsigned> taken;  // one entry per wake-up
  // Posted from inside the first wake-up's callback, after its take (0: nothing).
  unsigned post_while_woken = 0;
  bool posted_while_woken = false;
  int closed = 0;  // close callbacks run

  static void on_wake(uv_async_t* handle) {
    auto* self = static_cast<Woken*>(handle->data);
    self->taken.push_back(self->signal->take());
    if (self->taken.size() == 1 && self->post_while_woken != 0) {
      self->posted_while_woken = self->signal->post(self->post_while_woken);
    }
  }
  static void on_closed(uv_handle_t* handle) { ++static_cast<Woken*>(handle->data)->closed; }
};

// A loop of the test's own and one signal on it; closes both at the end.
struct SignalLoop {
  SignalLoop() {
    EXPECT_EQ(uv_loop_init(&loop), 0);
    woken.signal = &signal;
  }
  ~SignalLoop() {
    if (signal.close(&Woken::on_closed)) {
      (void)uv_run(&loop, UV_RUN_DEFAULT);  // only the closing handle is left: returns at once
    }
    EXPECT_EQ(uv_loop_close(&loop), 0);
  }
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;

  [[nodiscard]] int open() { return signal.open(&loop, &woken, &Woken::on_wake); }
  // Turns the loop until `wakeups` wake-ups came (false when they did not within the bound), then
  // once more, so that a wake-up too many is seen too.
  bool wait_for_wakeups(std::size_t wakeups) {
    const bool came = turn_until(&loop, [&] { return woken.taken.size() >= wakeups; });
    (void)uv_run(&loop, UV_RUN_NOWAIT);
    return came;
  }

  uv_loop_t loop{};
  LoopSignal signal;
  Woken woken;
};

// Notes posted before the loop thread looks, from one thread or several at once, are all taken at
// the one wake-up they make; the take empties the signal.
TEST(LoopSignal, NotesPostedBeforeTheLoopLooksAreAllTakenAtOneWakeUp) {
  const struct Case {
    const char* what;
    std::vector<unsigned> posts;
    bool from_threads;  // each post from a thread of its own, all before the loop looks
  } kCases[] = {
      {"one note", {LoopSignal::kReplies}, false},
      {"two notes", {LoopSignal::kReplies, LoopSignal::kLook}, false},
      {"two notes the other way round", {LoopSignal::kLook, LoopSignal::kReplies}, false},
      {"the same note twice", {LoopSignal::kLook, LoopSignal::kLook}, false},
      {"two notes in one post", {LoopSignal::kReplies | LoopSignal::kLook}, false},
      {"a close after a look", {LoopSignal::kLook, LoopSignal::kClose}, false},
      {"every note, one at a time",
       {LoopSignal::kClose, LoopSignal::kReplies, LoopSignal::kLook},
       false},
      {"two notes from two threads", {LoopSignal::kReplies, LoopSignal::kLook}, true},
      {"every note from three threads",
       {LoopSignal::kLook, LoopSignal::kClose, LoopSignal::kReplies},
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SignalLoop loop;
    ASSERT_EQ(loop.open(), 0);
    unsigned expected = 0;
    std::vector<char> accepted(c.posts.size(), 0);
    std::vector<std::thread> posters;
    for (std::size_t i = 0; i < c.posts.size(); ++i) {
      expected |= c.posts[i];
      const auto post = [&loop, &accepted, &c, i] {
        accepted[i] = loop.signal.post(c.posts[i]) ? 1 : 0;
      };
      if (c.from_threads) {
        posters.emplace_back(post);
      } else {
        post();
      }
    }
    for (auto& poster : posters) {
      poster.join();
    }
    EXPECT_EQ(accepted, std::vector<char>(c.posts.size(), 1));
    ASSERT_TRUE(loop.wait_for_wakeups(1)) << "no wake-up";
    ASSERT_EQ(loop.woken.taken.size(), 1u) << "one wake-up for the notes posted before it";
    EXPECT_EQ(loop.woken.taken[0], expected);
    EXPECT_EQ(loop.signal.take(), 0u) << "the take left notes behind";
  }
}

// A note posted while the loop thread is in the wake-up (after its take) is not lost: it wakes
// the loop again and is taken then, alone.
TEST(LoopSignal, ANotePostedDuringTheWakeUpWakesTheLoopAgain) {
  for (const unsigned note : {LoopSignal::kReplies, LoopSignal::kLook, LoopSignal::kClose}) {
    SCOPED_TRACE("note " + std::to_string(note));
    SignalLoop loop;
    ASSERT_EQ(loop.open(), 0);
    loop.woken.post_while_woken = note;
    ASSERT_TRUE(loop.signal.post(kEvery & ~note));
    ASSERT_TRUE(loop.wait_for_wakeups(2)) << "the note posted during the wake-up woke nothing";
    EXPECT_TRUE(loop.woken.posted_while_woken);
    ASSERT_EQ(loop.woken.taken.size(), 2u);
    EXPECT_EQ(loop.woken.taken[0], kEvery & ~note);
    EXPECT_EQ(loop.woken.taken[1], note);
  }
}

// Before open and after close a post is refused and notes nothing; the handle closes once.
TEST(LoopSignal, PostsBeforeOpenAndAfterCloseAreRefused) {
  SignalLoop loop;
  EXPECT_FALSE(loop.signal.post(LoopSignal::kLook));
  EXPECT_FALSE(loop.signal.close(&Woken::on_closed)) << "closed before it was open";
  ASSERT_EQ(loop.open(), 0);
  EXPECT_EQ(loop.signal.take(), 0u) << "a refused post was noted";
  ASSERT_TRUE(loop.signal.post(LoopSignal::kReplies));
  EXPECT_TRUE(loop.signal.close(&Woken::on_closed));
  EXPECT_FALSE(loop.signal.post(LoopSignal::kClose));
  EXPECT_FALSE(loop.signal.close(&Woken::on_closed)) << "closed twice";
  (void)uv_run(&loop.loop, UV_RUN_DEFAULT);  // only the closing handle: returns at once
  EXPECT_EQ(loop.woken.closed, 1);
  EXPECT_TRUE(loop.woken.taken.empty()) << "a closed signal woke the loop";
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
