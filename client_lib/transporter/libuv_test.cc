/*
 * Exercises Libuv against a real loop: each test gets its own loop and two pipes joined by a
 * socket pair, calls libuv through the wrapper, runs the loop until the work is done and checks
 * the status codes that come back. TearDown requires the loop to close cleanly, so a test that
 * leaks a handle fails there.
 */
#include "client_lib/transporter/libuv.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vlt::zeu::client_lib {
namespace {

// A private loop per test and a connected pair of pipes over a socket pair.
class LibuvTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    int fds[2];
    // socketpair gives two connected Unix stream sockets, so bytes written on a_ arrive on b_
    // without any listener.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(uv_.pipe_init(&loop_, &a_, 0), 0);
    ASSERT_EQ(uv_.pipe_init(&loop_, &b_, 0), 0);
    ASSERT_EQ(uv_.pipe_open(&a_, fds[0]), 0);
    ASSERT_EQ(uv_.pipe_open(&b_, fds[1]), 0);
  }
  void TearDown() override {
    for (uv_pipe_t* p : {&a_, &b_}) {
      if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(p))) {
        uv_close(reinterpret_cast<uv_handle_t*>(p), nullptr);
      }
    }
    // Runs the pending close callbacks; uv_loop_close fails with UV_EBUSY while any handle is
    // still open.
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  uv_stream_t* stream(uv_pipe_t* p) { return reinterpret_cast<uv_stream_t*>(p); }

  Libuv uv_;
  uv_loop_t loop_{};
  uv_pipe_t a_{};
  uv_pipe_t b_{};
};

struct Reader {
  std::string received;
  std::size_t expected = 0;
  // Reused for every read: the alloc callback hands out the same 64 bytes and the read callback
  // copies them out before the next read.
  char chunk[64];
};

TEST_F(LibuvTest, ScatterWriteArrivesInOrder) {
  Reader reader;
  reader.expected = 11;
  b_.data = &reader;
  ASSERT_EQ(uv_.read_start(
                stream(&b_),
                [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                  auto* r = static_cast<Reader*>(h->data);
                  *buf = uv_buf_init(r->chunk, sizeof(r->chunk));
                },
                [](uv_stream_t* s, ssize_t n, const uv_buf_t* buf) {
                  auto* r = static_cast<Reader*>(s->data);
                  if (n > 0) {
                    r->received.append(buf->base, static_cast<std::size_t>(n));
                  }
                  // Stopping the read leaves no active handle, which is what lets
                  // uv_run(UV_RUN_DEFAULT) return; an error or end of stream (n < 0) stops it too.
                  if (n < 0 || r->received.size() >= r->expected) {
                    uv_read_stop(s);
                  }
                }),
            0);
  char header[] = "head";
  char body[] = "payload";
  const uv_buf_t bufs[] = {uv_.buf_init(header, 4), uv_.buf_init(body, 7)};
  EXPECT_EQ(bufs[1].base, body);
  EXPECT_EQ(bufs[1].len, 7u);
  uv_write_t write{};
  // Starts at 1 so that a callback that never ran cannot pass as success (0).
  int write_status = 1;
  write.data = &write_status;
  ASSERT_EQ(uv_.write(&write, stream(&a_), bufs, 2,
                      [](uv_write_t* w, int status) { *static_cast<int*>(w->data) = status; }),
            0);
  uv_run(&loop_, UV_RUN_DEFAULT);
  EXPECT_EQ(write_status, 0);
  EXPECT_EQ(reader.received, "headpayload");
}

TEST_F(LibuvTest, ReadStartKeepsLibuvChecks) {
  auto alloc = [](uv_handle_t*, size_t, uv_buf_t* buf) { *buf = uv_buf_init(nullptr, 0); };
  auto read = [](uv_stream_t*, ssize_t, const uv_buf_t*) {};
  // A null read callback or a null stream is refused with UV_EINVAL before reading starts.
  EXPECT_EQ(uv_.read_start(stream(&b_), alloc, nullptr), UV_EINVAL);
  EXPECT_EQ(uv_.read_start(nullptr, alloc, read), UV_EINVAL);
  ASSERT_EQ(uv_.read_start(stream(&b_), alloc, read), 0);
  EXPECT_EQ(uv_.read_start(stream(&b_), alloc, read), UV_EALREADY);
  uv_read_stop(stream(&b_));
}

TEST_F(LibuvTest, HandlePassingIsRefusedWithoutIpc) {
  EXPECT_EQ(uv_.pipe_pending_count(&b_), 0);
  char message[16] = {};
  const uv_buf_t buf = uv_.buf_init(message, sizeof(message));
  uv_write_t write{};
  // The pipes were opened with ipc 0, so sending b_ as a handle is refused with UV_EINVAL and no
  // callback is needed.
  EXPECT_EQ(uv_.write2(&write, stream(&a_), &buf, 1, stream(&b_), nullptr), UV_EINVAL);
}

TEST_F(LibuvTest, AsyncWakesTheLoopFromAnotherThread) {
  uv_async_t async{};
  int woken = 0;
  async.data = &woken;
  ASSERT_EQ(uv_.async_init(&loop_, &async,
                           [](uv_async_t* h) {
                             ++*static_cast<int*>(h->data);
                             uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
                           }),
            0);
  // With both pipes closing, the async handle is the only thing left to keep uv_run going, so the
  // loop ends right after the callback closes it.
  uv_close(reinterpret_cast<uv_handle_t*>(&a_), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&b_), nullptr);
  std::thread sender([&] { EXPECT_EQ(uv_.async_send(&async), 0); });
  uv_run(&loop_, UV_RUN_DEFAULT);  // returns once the async handle closed itself
  sender.join();
  EXPECT_EQ(woken, 1);
}

TEST_F(LibuvTest, PipeBindAndConnectBySocketFile) {
  // The process id keeps concurrent runs apart; the unlink clears a socket file left by an earlier
  // run, which would make bind fail.
  const std::string path = testing::TempDir() + "libuv_test_" + std::to_string(getpid()) + ".sock";
  unlink(path.c_str());
  uv_pipe_t server{};
  uv_pipe_t client{};
  ASSERT_EQ(uv_.pipe_init(&loop_, &server, 0), 0);
  ASSERT_EQ(uv_.pipe_init(&loop_, &client, 0), 0);
  ASSERT_EQ(uv_.pipe_bind(&server, path.c_str()), 0);
  ASSERT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(&server), 1,
                      [](uv_stream_t*, int) {}),
            0);
  uv_connect_t connect{};
  int status = 1;
  connect.data = &status;
  uv_.pipe_connect(&connect, &client, path.c_str(), [](uv_connect_t* req, int s) {
    *static_cast<int*>(req->data) = s;
    uv_close(reinterpret_cast<uv_handle_t*>(req->handle), nullptr);
  });
  // Runs the loop one pass at a time until the connect callback has replaced the initial 1; the
  // listener's backlog lets the connect complete without an accept.
  uv_run(&loop_, UV_RUN_ONCE);
  while (status == 1) {
    uv_run(&loop_, UV_RUN_ONCE);
  }
  EXPECT_EQ(status, 0);
  uv_close(reinterpret_cast<uv_handle_t*>(&server), nullptr);
  uv_run(&loop_, UV_RUN_DEFAULT);  // both handles finish closing before they go out of scope
  unlink(path.c_str());
}

}  // namespace
}  // namespace vlt::zeu::client_lib
