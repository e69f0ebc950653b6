// Test helpers for the endpoint, debug-access and shared-memory functions: a fake service whose
// answers per request type a test sets, sessions to it through the zq_ interface, and the wire
// records the answers carry. Test-only; thread-safe where the fake service calls in.
#pragma once

#include <oxa/zq_api.h>

#include <cstring>
#include <functional>
#include <map>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/connection_test_support.h"
#include "common/base/mutex.h"

namespace vlt::zeu::client_lib::test_support {

using Answer = std::function<FakeAction(const FakeRequest&)>;

// Bytes 40 to 63 of a response header, set field by field at offsets from 40.
class Fields {
 public:
  template <typename T>
  Fields& set(std::size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
    return *this;
  }
  [[nodiscard]] std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(24, 0);
};

// One reply of `status` with `payload`, the per-type `fields` and a record count at 40.
FakeAction reply_with(int32_t status, std::vector<uint8_t> payload = {},
                      std::vector<uint8_t> fields = {});
// A reply carrying `count` at 40 and `payload`.
FakeAction counted_reply(uint16_t count, std::vector<uint8_t> payload, int32_t status = 0);
FakeAction silence();

// A fake service (socket file or TCP) that answers the version validation with 0, every request
// type the test set an answer for with that answer, and any other with status 0.
class ScriptedService {
 public:
  explicit ScriptedService(FakeProxyServer::Kind kind = FakeProxyServer::Kind::kSocketFile);
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  void on(uint16_t type, Answer answer);
  // A new session through the zq_ interface; closed with the service. Null when that failed.
  zq_session* open();
  // The requests of `type` received so far.
  [[nodiscard]] std::vector<FakeRequest> requests_of(uint16_t type) const;
  FakeProxyServer& server() { return *server_; }

 private:
  FakeAction answer(const FakeRequest& request);

  mutable Mutex mutex_;
  std::map<uint16_t, Answer> answers_ GUARDED_BY(mutex_);
  std::vector<zq_session*> sessions_;
  std::unique_ptr<FakeProxyServer> server_;
};

// An endpoint record of endpoint `id` (bit 1 << id) on interface `kind` (1 PCIe, 2 USB), with
// texts and words derived from the id.
protocol::EndpointRecord endpoint_record(uint32_t id, uint32_t kind);
std::vector<uint8_t> encode_records(const std::vector<protocol::EndpointRecord>& records);
// Answers the endpoint list with these endpoints.
Answer endpoint_list(std::vector<protocol::EndpointRecord> records);

}  // namespace vlt::zeu::client_lib::test_support
