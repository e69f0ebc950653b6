// Helpers for client tests that talk to the fake service: a transporter of the test's own,
// sessions over it, requests, and registered response buffers. Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_lib/session/request.h"
#include "client_lib/session/session.h"
#include "client_lib/transporter/uv_transporter.h"
#include "common/concurrent/wait_scale.h"
#include "testing/fake_proxy_server.h"

namespace vlt::zeu::client_lib::test_support {

using fakes::FakeAction;
using fakes::FakeProxyServer;
using fakes::FakeReply;
using fakes::FakeRequest;

// Generous bound for a test's own waits on conditions.
inline constexpr std::chrono::milliseconds kTestWait{10000};

// The protocol that reaches `server`.
std::shared_ptr<Protocol> protocol_of(const FakeProxyServer& server);

// A transporter of the test's own, initialised and running; exited on destruction.
class LiveTransporter {
 public:
  LiveTransporter();
  ~LiveTransporter();
  LiveTransporter(const LiveTransporter&) = delete;
  LiveTransporter& operator=(const LiveTransporter&) = delete;
  UVTransporter& operator*() { return *transporter_; }
  UVTransporter* operator->() { return transporter_.get(); }

 private:
  std::shared_ptr<UVTransporter> transporter_;
};

// A started session over a new connection of `transporter` to `server` (not in the registry;
// numbered far above the registry's numbers). Empty when the connection fails.
SessionPtr open_session(UVTransporter& transporter, const FakeProxyServer& server);

// A request of `type` with an id of its own; `payload` is written after the header.
RequestPtr make_test_request(uint16_t type, uint64_t max_response_payload = 0,
                             std::vector<uint8_t> payload = {});

// Caller-owned response buffers registered as a raw payload: pieces of the given sizes, filled
// with `fill`.
struct Buffers {
  Buffers(std::vector<uint32_t> sizes, uint8_t fill);
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<uint64_t> addresses;
  std::vector<uint32_t> sizes;
  std::shared_ptr<IOxaPayload> payload;
};

// Bytes 0, 1, 2, ... (mod 251) offset by `seed`.
std::vector<uint8_t> pattern(std::size_t size, uint8_t seed);

}  // namespace vlt::zeu::client_lib::test_support
