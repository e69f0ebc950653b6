#include "proxy/transporter/reply_writer.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"

namespace vlt::zeu::proxy::transporter {
namespace {

using testing::turn_until;

// Takes the writer's lines and drops them; a step the test arms runs at the writer's next line on
// the loop thread (it writes one as it hands a reply to a write), so that the test can act in the
// middle of a drain.
class SteppingBackend : public logger::ILogBackend {
 public:
  void write_prefix(std::ostream&, int32_t, const logger::LoggerFacade&) const override {}
  bool emit(int32_t, const logger::LoggerFacade&, const std::string&) override {
    // The loop thread alone touches the step once the test has armed it.
    if (std::this_thread::get_id() == loop_thread_ && step) {
      auto run = std::move(step);
      step = nullptr;
      run();
    }
    return false;
  }

  std::function<void()> step;

 private:
  const std::thread::id loop_thread_ = std::this_thread::get_id();
};

// One writer on one end of a socket pair, its loop turned by the test's thread (the writer's loop
// thread): nothing of the loop runs unless the test turns it. The connection's wake-ups are kept,
// and a wake-up for replies drains them, as the receiver does.
class ReplyWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_ = std::make_unique<testing::TestSocket>(fds[1]);
    ASSERT_EQ(uv_pipe_init(&loop_, &pipe_, 0), 0);
    ASSERT_EQ(uv_pipe_open(&pipe_, fds[0]), 0);
    ASSERT_EQ(signal_->open(&loop_, this, &ReplyWriterTest::on_wake), 0);
    auto logger = std::make_shared<logger::LoggerFacade>(backend_, "test", "ReplyWriterTest");
    logger->set_level(logger::kTrace);
    writer_ =
        std::make_unique<ReplyWriter>("ReplyWriterTest", 3, reinterpret_cast<uv_stream_t*>(&pipe_),
                                      signal_, holdings_->open("test"), logger);
    writer_->open();
  }
  void TearDown() override {
    if (writer_) {
      writer_->stop();
    }
    (void)signal_->close(nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&pipe_), nullptr);
    (void)uv_run(&loop_, UV_RUN_DEFAULT);  // the writes' and the closes' callbacks
    writer_.reset();
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }

  static void on_wake(uv_async_t* handle) {
    auto* self = static_cast<ReplyWriterTest*>(handle->data);
    const unsigned notes = self->signal_->take();
    self->notes_ |= notes;
    if ((notes & LoopSignal::kReplies) != 0) {
      self->writer_->drain();
    }
  }

  // Sends a reply of `size` payload bytes numbered `id` (on the calling thread).
  std::shared_ptr<protocol::proxy_resp> send(uint64_t id, std::size_t size) {
    auto header = std::make_shared<protocol::proxy_resp>();
    header->vermagic = protocol::kVerMagic;
    header->resp_id = id;
    header->payload_size = size;
    writer_->send(header, std::make_shared<PayloadBytes>(size, static_cast<uint8_t>(id)));
    return header;
  }
  // The bytes written to the peer and not read yet.
  int unread() const {
    int bytes = -1;
    EXPECT_EQ(::ioctl(peer_->fd(), FIONREAD, &bytes), 0);
    return bytes;
  }

  // As in the service program: a write to a peer that has gone fails with EPIPE.
  const testing::IgnoredPipeSignal pipe_signal_;
  uv_loop_t loop_{};
  uv_pipe_t pipe_{};
  std::unique_ptr<testing::TestSocket> peer_;
  const std::shared_ptr<LoopSignal> signal_ = std::make_shared<LoopSignal>();
  unsigned notes_ = 0;  // taken at the wake-ups so far
  const std::shared_ptr<SteppingBackend> backend_ = std::make_shared<SteppingBackend>();
  const std::shared_ptr<Holdings> holdings_ = std::make_shared<Holdings>(
      service_budgets(std::size_t{1} << 16, 128, uint64_t{1} << 30, uint64_t{1} << 32));
  std::unique_ptr<ReplyWriter> writer_;
};

constexpr int kReplyBytes = static_cast<int>(protocol::kHeaderSize) + 10;

// A reply queued by another thread while the loop drains waits for the wake-up its queuing
// posted: threads that answer as fast as the loop writes would otherwise keep the loop in one
// drain, away from its other connections and from the callback that tells it a write failed.
TEST_F(ReplyWriterTest, ADrainWritesOnlyTheRepliesQueuedWhenItBegan) {
  bool stepped = false;
  backend_->step = [&] {
    std::thread([&] { (void)send(2, 10); }).join();
    stepped = true;
  };
  (void)send(1, 10);  // on the loop thread: queued and drained at once
  ASSERT_TRUE(stepped) << "the drain wrote no line to act at";
  EXPECT_EQ(unread(), kReplyBytes) << "the drain wrote the reply queued after it began";
  // The second reply follows at its own wake-up, and the peer gets both whole, in order.
  ASSERT_TRUE(turn_until(&loop_, [&] { return unread() >= 2 * kReplyBytes; }));
  for (uint64_t id = 1; id <= 2; ++id) {
    const auto reply = peer_->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first.resp_id, id);
    EXPECT_EQ(reply->second, PayloadBytes(10, static_cast<uint8_t>(id)));
  }
}

// Once a write has failed (the peer is gone) the connection closes, and the replies the loop
// drains meanwhile are let go unwritten: the threads that answer a lost connection do not keep
// the loop writing to it. A reply handed to a write would be held by it until its callback.
TEST_F(ReplyWriterTest, AfterAFailedWriteTheRepliesDrainedAreLetGoUnwritten) {
  peer_->close_now();
  (void)send(1, 10);  // on the loop thread: handed to a write, which fails
  ASSERT_TRUE(turn_until(&loop_, [&] { return (notes_ & LoopSignal::kClose) != 0; }))
      << "the failed write did not close the connection";
  const auto header = send(2, 10);  // on the loop thread: queued and drained at once
  EXPECT_EQ(header.use_count(), 1) << "the reply was handed to a write";
}

}  // namespace
}  // namespace vlt::zeu::proxy::transporter
