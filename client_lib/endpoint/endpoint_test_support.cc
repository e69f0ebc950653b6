/*
 * Builds scripted fake-service replies and a ScriptedService that owns a FakeProxyServer. The
 * server sends each incoming request to the answer a test registered for its type, or to
 * fakes::default_action otherwise. A test registers answers with on, opens tracked sessions with
 * open and inspects received requests with requests_of. The destructor closes those sessions.
 * endpoint_record and endpoint_list build encoded endpoint records with id-derived contents for
 * list answers.
 */
#include "client_lib/endpoint/endpoint_test_support.h"

#include <string>
#include <utility>

namespace vlt::zeu::client_lib::test_support {

FakeAction reply_with(int32_t status, std::vector<uint8_t> payload, std::vector<uint8_t> fields) {
  FakeReply reply;
  reply.status = status;
  reply.payload = std::move(payload);
  reply.fields = std::move(fields);
  return FakeAction{{reply}, false};
}

FakeAction counted_reply(uint16_t count, std::vector<uint8_t> payload, int32_t status) {
  // Offset 0 in Fields is header byte 40, where the record count goes.
  return reply_with(status, std::move(payload), Fields().set<uint16_t>(0, count).bytes());
}

FakeAction silence() { return FakeAction{}; }

// The server calls back into answer through this. server_ is declared after mutex_ and answers_,
// so both exist before the server can deliver a request.
ScriptedService::ScriptedService(FakeProxyServer::Kind kind)
    : server_(std::make_unique<FakeProxyServer>(
          kind, [this](const FakeRequest& request) { return answer(request); })) {}

ScriptedService::~ScriptedService() {
  // Sessions are closed while the server is still up, and their close statuses are ignored.
  for (zq_session* session : sessions_) {
    (void)zq_session_close(session);
  }
  server_.reset();  // before the answers it calls go
}

// Replaces any answer already set for the type. The lock is needed because answer reads the map
// from the server's callback.
void ScriptedService::on(uint16_t type, Answer answer) {
  MutexLock lock(mutex_);
  answers_[type] = std::move(answer);
}

zq_session* ScriptedService::open() {
  zq_session* session = nullptr;
  // The kind of server picks the session API: TCP takes its host and port, the socket file takes
  // its path.
  const int rc = server_->kind() == FakeProxyServer::Kind::kTcp
                     ? zq_session_create_via_tcp_ipv4_socket(server_->host().c_str(),
                                                             server_->port(), &session)
                     : zq_session_create_via_unix_socket(server_->path().c_str(), &session);
  if (rc != ZQ_SUCCESS) {
    return nullptr;
  }
  // Only sessions that opened are recorded for the destructor to close.
  sessions_.push_back(session);
  return session;
}

std::vector<FakeRequest> ScriptedService::requests_of(uint16_t type) const {
  std::vector<FakeRequest> found;
  // Matches are copied in the order server().requests() returns them.
  for (const FakeRequest& request : server_->requests()) {
    if (request.header.req_type == type) {
      found.push_back(request);
    }
  }
  return found;
}

FakeAction ScriptedService::answer(const FakeRequest& request) {
  // The answer is copied out under the lock and run after the lock is released. An answer may
  // therefore call on without deadlocking, and a slow answer does not block registration.
  Answer chosen;
  {
    MutexLock lock(mutex_);
    if (auto it = answers_.find(request.header.req_type); it != answers_.end()) {
      chosen = it->second;
    }
  }
  return chosen ? chosen(request) : fakes::default_action(request);
}

// Each field gets a distinct id-based value so tests can tell records apart. For example, id 1
// gives ep_bit 2, chip_id "OXA-2 ", chip_rev "A01 " and a sysfs path ending in 0000:01:00.0.
protocol::EndpointRecord endpoint_record(uint32_t id, uint32_t kind) {
  protocol::EndpointRecord r;
  r.ep_bit = uint64_t{1} << id;
  r.word8 = 100 + id;
  r.word12 = 120 + id;
  r.word16 = 160 + id;
  r.word20 = 200 + id;
  r.word24 = 2;
  r.word28 = 280 + id;
  r.chip_id = "OXA-" + std::to_string(id + 1) + " ";
  r.chip_rev = "A0" + std::to_string(id) + " ";
  r.word52 = 2;
  r.word56 = 8;
  r.word60 = 0x800000;
  r.word64 = 640 + id;
  r.vendor_name = "NANYA";
  r.qword78 = (uint64_t{0xAB} << 32) | (780 + id);
  r.byte86 = static_cast<uint8_t>(86 + id);
  r.byte87 = static_cast<uint8_t>(87 + id);
  r.byte88 = static_cast<uint8_t>(88 + id);
  r.byte89 = static_cast<uint8_t>(89 + id);
  r.interface_kind = kind;
  r.word96 = 960 + id;
  r.word100 = 1000 + id;
  r.word104 = 1040 + id;
  r.sysfs_path = "/sys/bus/pci/devices/0000:0" + std::to_string(id) + ":00.0";
  r.state = 4;
  return r;
}

std::vector<uint8_t> encode_records(const std::vector<protocol::EndpointRecord>& records) {
  std::vector<uint8_t> bytes;
  (void)protocol::encode_list(std::span<const protocol::EndpointRecord>(records), &bytes);
  return bytes;
}

Answer endpoint_list(std::vector<protocol::EndpointRecord> records) {
  // The records are encoded once. The returned answer captures the bytes and count by value and
  // replies with the same list to every request.
  const auto bytes = encode_records(records);
  const auto count = static_cast<uint16_t>(records.size());
  return [bytes, count](const FakeRequest&) { return counted_reply(count, bytes); };
}

}  // namespace vlt::zeu::client_lib::test_support
