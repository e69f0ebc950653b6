// MockConnectedClient: the client that the factory builds when the configuration asks for MOCK
// clients. It touches no device: framed requests (on_request) are read and dropped; through its
// byte-vector forms it answers model load (60), unload (61) and inference (100) requests with
// fixed replies from three threads of its own and type 200 at once. on_request runs on the loop
// thread, the byte-vector forms on their caller's thread; the queues lock themselves and the
// receiver's send is safe from any thread. Always owned by a shared pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "proxy/client_manager/device_services.h"
#include "proxy/client_manager/i_connected_client.h"

namespace vlt::zeu::proxy::client_manager {

class MockConnectedClient : public IConnectedClient,
                            public std::enable_shared_from_this<MockConnectedClient> {
 public:
  using ReqPtr = std::shared_ptr<protocol::proxy_req>;
  using BytesPtr = std::shared_ptr<PayloadBytes>;
  using RequestQueue = concurrent::Queue<std::pair<ReqPtr, BytesPtr>>;
  using MockTask = concurrent::Task<std::shared_ptr<MockConnectedClient>>;

  // The device manager is not kept.
  MockConnectedClient(std::string name, uint64_t id, IDeviceServices* device_manager);
  ~MockConnectedClient() override;
  MockConnectedClient(const MockConnectedClient&) = delete;
  MockConnectedClient& operator=(const MockConnectedClient&) = delete;

  // Nothing; 0.
  int on_request(ReqPtr header, std::shared_ptr<transporter::IOxaPayload> payload) override;
  int on_request_bytes(ReqPtr header, BytesPtr bytes) override;
  // 60, 61, 100: queued for the request threads; 200: answered at once; others: nothing. 0 (the
  // answer's result for 200).
  int on_request_bytes_ex(ReqPtr header, BytesPtr bytes, std::shared_ptr<void> unused) override;
  // The receiver's send; 0.
  int send_response(std::shared_ptr<protocol::proxy_resp> header, BytesPtr payload) override
      EXCLUDES(mu_);
  int set_transreceiver(std::shared_ptr<transporter::ITransReceiver> receiver) override
      EXCLUDES(mu_);
  std::shared_ptr<model_map::IClientModelMap> get_client_model_map() override { return nullptr; }
  std::string get_instance_name() override { return name_; }
  // Stops the three threads and drops them; neither leaves the client manager nor closes the
  // connection. 0.
  int disconnect() override EXCLUDES(mu_);
  uint64_t get_id() override { return id_; }
  // Makes the three threads; 0.
  int init() override EXCLUDES(mu_);
  // Starts them: infer, model load, model unload; 0.
  int run() override EXCLUDES(mu_);
  int remove_from_master_map() override { return 0; }
  std::shared_ptr<ShmBuffer> get_shm_buffer(uint32_t /*buf_id*/) override { return nullptr; }

 private:
  const std::string name_;
  const uint64_t id_;
  logger::LoggerPtr logger_;
  const std::shared_ptr<RequestQueue> infer_flow_req_queue_;
  const std::shared_ptr<RequestQueue> model_load_flow_req_queue_;
  const std::shared_ptr<RequestQueue> model_unload_flow_req_queue_;
  Mutex mu_;
  std::shared_ptr<transporter::ITransReceiver> receiver_ GUARDED_BY(mu_);
  std::shared_ptr<MockTask> infer_request_thread_ GUARDED_BY(mu_);
  std::shared_ptr<MockTask> model_load_request_thread_ GUARDED_BY(mu_);
  std::shared_ptr<MockTask> model_unload_request_thread_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::proxy::client_manager
