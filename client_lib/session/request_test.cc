#include "client_lib/session/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vlt::zeu::client_lib {
namespace {

TEST(Request, MakeFillsTheHeaderAndKeysByTheLowHalfOfTheId) {
  const uint64_t id = (uint64_t{5} << 32) | 77;
  auto request = Request::make(id, protocol::PROXY_REQ_EP_LIST, nullptr, 0, 8304);
  EXPECT_EQ(request->id(), id);
  EXPECT_EQ(request->key(), 77U);
  EXPECT_EQ(request->request_header()->req_id, id);
  EXPECT_EQ(request->request_header()->req_type, protocol::PROXY_REQ_EP_LIST);
  EXPECT_EQ(request->request_header()->vermagic, protocol::kVerMagic);
  EXPECT_EQ(request->max_response_payload(), 8304U);
  EXPECT_FALSE(request->is_ready());
  EXPECT_FALSE(request->wait_for(std::chrono::milliseconds(0)).has_value());
}

TEST(Request, TheFirstCompletionWinsAndNeverChanges) {
  auto response = std::make_shared<protocol::proxy_resp>();
  response->status = 7;
  {
    Request request(1, nullptr, nullptr);
    EXPECT_TRUE(request.complete(response, nullptr));
    EXPECT_FALSE(request.fail());
    EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::optional<bool>(true));
    EXPECT_EQ(request.response_header()->status, 7);
  }
  {
    Request request(2, nullptr, nullptr);
    EXPECT_TRUE(request.fail());
    EXPECT_FALSE(request.complete(response, nullptr));
    EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::optional<bool>(false));
    EXPECT_FALSE(request.response_header()) << "a failed request carries no response";
  }
}

TEST(Request, RacingCompletersAgreeOnOneOutcome) {
  for (int round = 0; round < 200; ++round) {
    auto request = std::make_shared<Request>(round, nullptr, nullptr);
    std::atomic<int> winners{0};
    std::thread responder([&] {
      winners += request->complete(std::make_shared<protocol::proxy_resp>(), nullptr) ? 1 : 0;
    });
    std::thread failer([&] { winners += request->fail() ? 1 : 0; });
    const auto outcome = request->wait_for(std::chrono::seconds(10));
    responder.join();
    failer.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(static_cast<bool>(request->response_header()), *outcome);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
