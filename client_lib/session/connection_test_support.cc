/*
 * Helpers for tests against the fake proxy server. LiveTransporter owns a running transporter for
 * one test, and open_session connects through it, then numbers, initialises and starts a session.
 * make_test_request builds requests with a vector payload, and Buffers exposes caller-owned byte
 * pieces as a raw payload. The ids and numbers come from process-wide atomic counters, so parallel
 * tests never share one.
 */
#include "client_lib/session/connection_test_support.h"

#include <atomic>
#include <utility>

#include "client_lib/transporter/oxa_payload.h"

namespace vlt::zeu::client_lib::test_support {
namespace {

// Request ids start at 2^40 and session numbers at 2^62, far above what the registry hands out.
std::atomic<uint64_t> g_next_id{uint64_t{1} << 40};
std::atomic<uint64_t> g_next_number{uint64_t{1} << 62};

}  // namespace

// A TCP fake is reached as "host:port", and any other kind through its path as a pipe.
std::shared_ptr<Protocol> protocol_of(const FakeProxyServer& server) {
  if (server.kind() == FakeProxyServer::Kind::kTcp) {
    return std::make_shared<Protocol>(
        Protocol{server.host() + ":" + std::to_string(server.port()), Protocol::kTcp});
  }
  return std::make_shared<Protocol>(Protocol{server.path(), Protocol::kPipe});
}

LiveTransporter::LiveTransporter()
    : transporter_(std::make_shared<UVTransporter>("test_transporter")) {
  transporter_->init();
  transporter_->run();
}

LiveTransporter::~LiveTransporter() { transporter_->exit(); }

// The session is started before the transceiver learns of it; a failed connect yields an empty
// pointer.
SessionPtr open_session(UVTransporter& transporter, const FakeProxyServer& server) {
  const ConnectResult connected = transporter.connect(protocol_of(server));
  if (!connected.connected) {
    return nullptr;
  }
  const uint64_t number = g_next_number.fetch_add(1);
  auto session = make_session("client_session_" + std::to_string(number), connected.transceiver);
  session->set_number(number);
  session->init();
  session->start();
  connected.transceiver->set_session(session);
  return session;
}

RequestPtr make_test_request(uint16_t type, uint64_t max_response_payload,
                             std::vector<uint8_t> payload) {
  const uint64_t size = payload.size();
  std::shared_ptr<IOxaPayload> body;
  if (!payload.empty()) {
    body = std::make_shared<OxaVectorPayload>(
        std::make_shared<std::vector<uint8_t>>(std::move(payload)));
  }
  return Request::make(g_next_id.fetch_add(1), type, std::move(body), size, max_response_payload);
}

// The raw payload is built from this struct's own address and size arrays, one entry per piece.
Buffers::Buffers(std::vector<uint32_t> piece_sizes, uint8_t fill) : sizes(std::move(piece_sizes)) {
  for (const uint32_t size : sizes) {
    pieces.emplace_back(size, fill);
  }
  for (auto& piece : pieces) {
    addresses.push_back(reinterpret_cast<uint64_t>(piece.data()));
  }
  payload = std::make_shared<OxaRawPayload>(addresses.data(), sizes.data(),
                                            static_cast<uint32_t>(sizes.size()));
}

// For example, seed 3 gives 3, 4, …, 250, 0, 1, … .
std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>((i + seed) % 251);
  }
  return bytes;
}

}  // namespace vlt::zeu::client_lib::test_support
