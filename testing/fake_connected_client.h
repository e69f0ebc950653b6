// A connected client for tests of flows: records every response a flow sends through it (header
// and payload bytes) and answers send_response with a settable status. The other operations do
// nothing. Thread-safe: flows may answer from any thread while the test waits for the answers.
#pragma once

#include <oxa/zq_status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "proxy/client_manager/i_connected_client.h"

namespace vlt::zeu::fakes {

// A shared-memory buffer over host memory of its own; `bytes` is what a client's memory would
// hold. One thread at a time.
class HeapShmBuffer : public proxy::client_manager::ShmBuffer {
 public:
  explicit HeapShmBuffer(std::vector<uint8_t> initial) : bytes(std::move(initial)) {}
  [[nodiscard]] uint64_t size() const override { return bytes.size(); }
  [[nodiscard]] int read(uint64_t offset, void* dest, uint64_t length) const override {
    if (!holds(offset, length)) {
      return ZQ_INFER_INVALID_SHM_BUFFERS;
    }
    std::memcpy(dest, bytes.data() + offset, length);
    return ZQ_SUCCESS;
  }
  [[nodiscard]] int write(uint64_t offset, const void* src, uint64_t length) override {
    if (!holds(offset, length)) {
      return ZQ_INFER_INVALID_SHM_BUFFERS;
    }
    std::memcpy(bytes.data() + offset, src, length);
    return ZQ_SUCCESS;
  }

  std::vector<uint8_t> bytes;
};

class FakeConnectedClient : public proxy::client_manager::IConnectedClient {
 public:
  // One response as the flow sent it.
  struct Sent {
    protocol::proxy_resp header{};
    bool has_payload = false;
    std::vector<uint8_t> payload;
  };

  explicit FakeConnectedClient(uint64_t id = 1) : id_(id) {}

  int on_request(std::shared_ptr<protocol::proxy_req>,
                 std::shared_ptr<proxy::transporter::IOxaPayload>) override {
    return 0;
  }
  int on_request_bytes(std::shared_ptr<protocol::proxy_req>,
                       std::shared_ptr<proxy::transporter::PayloadBytes>) override {
    return 0;
  }
  int on_request_bytes_ex(std::shared_ptr<protocol::proxy_req>,
                          std::shared_ptr<proxy::transporter::PayloadBytes>,
                          std::shared_ptr<void>) override {
    return 0;
  }
  int send_response(std::shared_ptr<protocol::proxy_resp> header,
                    std::shared_ptr<proxy::transporter::PayloadBytes> payload) override {
    std::lock_guard lock(mu_);
    Sent sent;
    if (header) {
      sent.header = *header;
    }
    if (payload) {
      sent.has_payload = true;
      sent.payload = *payload;
    }
    sent_.push_back(std::move(sent));
    cv_.notify_all();
    return send_status_;
  }
  int set_transreceiver(std::shared_ptr<proxy::transporter::ITransReceiver>) override { return 0; }
  std::shared_ptr<proxy::model_map::IClientModelMap> get_client_model_map() override {
    return nullptr;
  }
  std::string get_instance_name() override { return "ConnectedClient_" + std::to_string(id_); }
  int disconnect() override { return 0; }
  uint64_t get_id() override { return id_; }
  int init() override { return 0; }
  int run() override { return 0; }
  int remove_from_master_map() override { return 0; }
  std::shared_ptr<proxy::client_manager::ShmBuffer> get_shm_buffer(uint32_t) override {
    return nullptr;
  }

  // What send_response returns from now on (0 at first; 401 plays a client marked for
  // disconnect).
  void set_send_status(int status) {
    std::lock_guard lock(mu_);
    send_status_ = status;
  }
  [[nodiscard]] std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // True once at least `count` responses were sent, false after `timeout`.
  bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }

 private:
  const uint64_t id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  int send_status_ = 0;
};

}  // namespace vlt::zeu::fakes
