// A service reached over TCP whose host vanishes without a word (its address goes: no FIN, no
// RST), from another network namespace, at shortened times: the inference in flight ends with a
// connection error within the user time-out, whether the service had acknowledged the request or
// not, and also once the service's window was shut and opened again; the session's next call
// answers 223 at once. A live service that holds a request unread, so that the client's window
// stays shut past the user time-out, is waited for. The held call is waited for through the
// caller's own time-out: the single-inference wait is scaled with the user time-out, and whatever
// part of it the hold leaves is not a bound a busy machine cannot miss.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <oxa/zq_api.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "client_lib/inference/inference_test_support.h"
#include "client_lib/transporter/tcp_liveness.h"
#include "common/concurrent/wait_scale.h"
#include "common/files/file_user_test_util.h"
#include "testing/two_hosts.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace inference::testing;
using std::chrono::steady_clock;

constexpr int kInferenceWait = 100000;  // ms: the library waits this long for one given call, scaled
constexpr uint32_t kOutput = 16;
constexpr int kNoAnswer = 561;
constexpr int32_t kLargeInput = 16 << 20;

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// Waits up to `bound` for `call`; its status, or -1 when it did not end.
int finished(std::future<int>& call, std::chrono::milliseconds bound) {
  return call.wait_for(bound) == std::future_status::ready ? call.get() : -1;
}

// Set once a window watch cleared a user time-out; every option call still reaches the kernel.
std::atomic<bool> g_user_timeout_cleared{false};

int watched_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  const int rc = ::setsockopt(fd, level, name, value, length);
  if (rc == 0 && level == IPPROTO_TCP && name == TCP_USER_TIMEOUT &&
      *static_cast<const int*>(value) == 0) {
    g_user_timeout_cleared.store(true);
  }
  return rc;
}

TEST(VanishedService, IsFoundWithinTheUserTimeOutWhileALiveOneWithAShutWindowIsWaitedFor) {
  if (const std::string why = utils::testing::need_root(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The user time-out 4.8 s, the keep-alive probes 1 s apart from 2 s on, an inference's wait
  // 8 s.
  const concurrent::ScopedWaitScale short_times(0.08);
  const TcpLivenessTimes times = tcp_liveness_times();
  const auto wait = concurrent::scaled_wait(std::chrono::milliseconds(kInferenceWait));
  const ScopedSocketOptionCall watched(&watched_setsockopt);
  enum class Service {
    kVanishesAfterTheRequestCame,
    kVanishesBeforeTheRequest,
    kHoldsItUnread,
    // Holds a request unread until the window watch cleared the user time-out, serves it, then
    // vanishes before the next request: found in time only if the watch set it again.
    kVanishesAfterItsWindowOpened,
  };
  const struct {
    const char* name;
    Service service;
  } kCases[] = {
      {"vanishes after acknowledging the request", Service::kVanishesAfterTheRequestCame},
      {"vanishes before the request", Service::kVanishesBeforeTheRequest},
      {"live, holding a request unread with the client's window shut", Service::kHoldsItUnread},
      {"vanishes before a request, after its window was shut and opened again",
       Service::kVanishesAfterItsWindowOpened},
  };
  const std::string skipped = testing::with_two_hosts([&](int service_ns, int peers_ns) {
    const std::string service_address = std::string(testing::kServiceHost) + "/16 dev oxs89";
    ASSERT_TRUE(testing::enter(peers_ns) && testing::ip("addr add 10.9.1.1/16 dev oxp89") &&
                testing::enter(service_ns));
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      auto service = std::make_unique<FakeService>(testing::kServiceHost);
      // The library's loop thread, made by the first session, is the peers' as well.
      ASSERT_TRUE(testing::enter(peers_ns));
      auto session = std::make_unique<ZqSession>(*service);
      ASSERT_NE(session->handle(), nullptr);
      zq_endpoint endpoint{};
      endpoint.ep_mask = 1;
      endpoint.num_ep = 1;
      const bool holds = c.service == Service::kHoldsItUnread ||
                         c.service == Service::kVanishesAfterItsWindowOpened;
      zq_model_t* model =
          load_vision_model(session->handle(), &endpoint, {holds ? kLargeInput : 64}, {kOutput});
      ASSERT_NE(model, nullptr);
      // The request that meets the vanished host after a hold is a small one, of its own model.
      zq_model_t* small = model;
      if (c.service == Service::kVanishesAfterItsWindowOpened) {
        small = load_vision_model(session->handle(), &endpoint, {64}, {kOutput});
        ASSERT_NE(small, nullptr);
      }
      const auto vanish = [&] {
        EXPECT_TRUE(testing::enter(service_ns) && testing::ip("addr del " + service_address) &&
                    testing::enter(peers_ns));
      };
      const auto infer = [&](zq_model_t* of, std::size_t input, int wait_ms) {
        return std::async(std::launch::async, [&, of, input, wait_ms] {
          HostTensors in({input}, 1);
          HostTensors out({kOutput}, 0);
          zq_infer_request* request = nullptr;
          const int rc = zq_infer_sync(session->handle(), &endpoint, of, in.data(), out.data(),
                                       wait_ms, 0, &request);
          (void)zq_infer_free(request);
          return rc;
        });
      };
      const auto vanish_in_flight = [&] {
        service->on_infer([](const FakeRequest&) { return FakeAction{}; });  // never answered
        const bool vanishes_first = c.service != Service::kVanishesAfterTheRequestCame;
        if (vanishes_first) {
          vanish();
        }
        const auto start = steady_clock::now();
        auto call = infer(small, 64, kInferenceWait);
        if (!vanishes_first) {
          EXPECT_TRUE(service->wait_for_requests_of(protocol::PROXY_REQ_INFER, 1));
          vanish();
        }
        const auto gone = steady_clock::now();
        // As when the service is killed: the inference calls' status for a call left without a
        // usable answer. Its own wait would end it with 402: it is waited for no longer than
        // that, and a session not found lost is not asked again (the next call would wait as
        // long), so that a connection without the liveness options fails within the call's wait.
        const int status =
            finished(call, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
        EXPECT_EQ(status, kNoAnswer);
        const double ended = seconds_since(gone);
        EXPECT_LT(ended, std::chrono::duration<double>(wait).count());
        if (status == kNoAnswer) {
          const auto next_start = steady_clock::now();
          auto next = infer(small, 64, kInferenceWait);
          EXPECT_EQ(finished(next, std::chrono::seconds(5)), ZQ_SESSION_INVALID_HANDLE);
          const double next_took = seconds_since(next_start);
          EXPECT_LT(next_took, 1.0);
          std::cout << "[ figures  ] " << c.name << ": the call ended " << ended
                    << " s after the vanish (" << seconds_since(start)
                    << " s after it began; user time-out " << times.unacknowledged.count()
                    << " ms, inference wait " << std::chrono::duration<double>(wait).count()
                    << " s); the next call answered 223 in " << next_took * 1000 << " ms\n";
        }
        EXPECT_TRUE(testing::enter(service_ns) && testing::ip("addr add " + service_address));
      };
      // Sends one inference and waits for the session's next finished one with the caller's
      // time-out (not scaled).
      const auto infer_and_wait_any = [&](zq_model_t* of, std::size_t input) {
        return std::async(std::launch::async, [&, of, input] {
          HostTensors in({input}, 1);
          HostTensors out({kOutput}, 0);
          zq_infer_request* request = nullptr;
          int rc = zq_infer_async(session->handle(), &endpoint, of, in.data(), out.data(), 0,
                                  &request);
          if (rc == ZQ_SUCCESS) {
            zq_infer_request* done = nullptr;
            rc = zq_infer_wait_for_completion(session->handle(), nullptr, 0, kInferenceWait,
                                              &done);
          }
          (void)zq_infer_free(request);
          return rc;
        });
      };
      const auto hold_unread = [&] {
        // A status check holds the service's reader, so the inference's 16 MiB of input fill the
        // service's socket and the client's, and the client's window stays shut: until the watch
        // cleared the user time-out, and then past the user time-out (two window checks more).
        // How many bytes the service's kernel takes before it shuts its window is its own choice
        // (from its 64 KiB first window up, as segments come while its buffer has room): the
        // client's watch finding the window shut is what shows it.
        g_user_timeout_cleared.store(false);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        service->on_infer([](const FakeRequest&) {
          return FakeAction{{infer_reply(infer_payload({kOutput}, 3))}, false};
        });
        auto holding = std::make_shared<std::atomic<bool>>(false);
        service->on_other([released, holding](const FakeRequest& request) {
          holding->store(true);
          (void)released.wait_for(std::chrono::seconds(60));
          return fakes::default_action(request);
        });
        auto held = std::async(std::launch::async, [&] {
          int state = 0;
          return zq_endpoint_check_status(session->handle(), &endpoint, &state);
        });
        EXPECT_TRUE(eventually([&] { return holding->load(); }));
        auto call = infer_and_wait_any(model, kLargeInput);
        const auto sent = steady_clock::now();
        EXPECT_TRUE(eventually([] { return g_user_timeout_cleared.load(); }))
            << "the window was never shut, or the window watch never cleared the user time-out";
        const auto shut = steady_clock::now();
        if (c.service == Service::kHoldsItUnread) {
          EXPECT_EQ(call.wait_for(times.unacknowledged + 2 * times.window_check),
                    std::future_status::timeout);
        }
        const std::size_t unread = service->server().unread_bytes();
        EXPECT_GT(unread, 0U) << "the inference's bytes never reached the service";
        const double waited = seconds_since(sent);
        release.set_value();
        EXPECT_EQ(finished(held, std::chrono::seconds(10)), ZQ_SUCCESS);
        EXPECT_EQ(finished(call, std::chrono::seconds(10)), ZQ_SUCCESS);
        std::cout << "[ figures  ] " << c.name << ": served after its window stayed shut " << waited
                  << " s (found shut after " << std::chrono::duration<double>(shut - sent).count()
                  << " s) with " << unread << " bytes unread by the service (user time-out "
                  << times.unacknowledged.count() << " ms, window check "
                  << times.window_check.count() << " ms)\n";
        ASSERT_TRUE(testing::enter(service_ns));
      };
      if (holds) {
        ASSERT_NO_FATAL_FAILURE(hold_unread());
        ASSERT_TRUE(testing::enter(peers_ns));
      }
      if (c.service != Service::kHoldsItUnread) {
        ASSERT_NO_FATAL_FAILURE(vanish_in_flight());
      }
      if (small != model) {
        (void)zq_model_free_parameters(small);
      }
      (void)zq_model_free_parameters(model);
      session.reset();
      ASSERT_TRUE(testing::enter(service_ns));
      service.reset();
      if (::testing::Test::HasFailure()) {
        return;  // the cases after it would only wait as long again
      }
    }
  });
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
