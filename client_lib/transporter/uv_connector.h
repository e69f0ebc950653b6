// The connectors: one per connect call, for a socket file (UVUnixTransporter) or TCP/IPv4
// (UVIPV4Transporter). Each attempt runs on the loop thread with a handle of its own, made for
// that attempt and closed when it fails, so a refused or abandoned attempt never leaves a handle
// that a later attempt would reuse. connect() is for one calling thread at a time; everything
// that touches a handle runs on the loop thread.
#pragma once

#include <netinet/in.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "client_lib/transporter/i_transporter.h"
#include "client_lib/transporter/uv_event_loop.h"
#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

// How long one attempt may take before the calling thread gives it up. Not scaled: no test waits
// for an attempt to run out (a connect to a local listener completes or is refused at once), so
// a test that shortens the library's time-outs never shortens a connect.
inline constexpr std::chrono::seconds kConnectAttemptTimeout{5};

// One attempt, shared by the calling thread (which waits) and the loop thread (which reports).
struct ConnectAttempt {
  Mutex mutex;
  CondVar cv{&mutex};
  bool done GUARDED_BY(mutex) = false;       // the loop thread reported `status`
  bool abandoned GUARDED_BY(mutex) = false;  // the caller gave up; a late result is dropped
  int32_t status GUARDED_BY(mutex) = 0;
  StreamBox* stream GUARDED_BY(mutex) = nullptr;  // the connected stream, on success
  bool liveness_set GUARDED_BY(mutex) = false;    // every TCP liveness option set on `stream`
  // Else, for a TCP stream, the option the kernel refused and its errno.
  const char* refused_option GUARDED_BY(mutex) = nullptr;
  int refused_error GUARDED_BY(mutex) = 0;
  StreamBox* box = nullptr;  // loop thread only: this attempt's handle while it is pending
};

class UVConnector : public Interface, public std::enable_shared_from_this<UVConnector> {
 public:
  UVConnector(std::string name, std::string logger_name, std::shared_ptr<UVEventLoop> loop,
              std::weak_ptr<ITransporter> owner, std::string address);

  std::shared_ptr<ITransceiver> connect(std::shared_ptr<Protocol> protocol) override;
  [[nodiscard]] std::string get_instance_name() override { return name_; }
  [[nodiscard]] std::string get_address() override { return address_; }
  int32_t run() override;
  int32_t exit() override;

 protected:
  // Loop thread: initialise the attempt's handle / start its connect (negative libuv status on
  // failure; a connect that starts reports through on_connect_done).
  virtual int32_t init_handle(uv_loop_t* loop, StreamBox* box) = 0;
  virtual int32_t start_connect(StreamBox* box) = 0;
  static void on_connect_done(uv_connect_t* request, int status);

  const std::string name_;
  const std::string address_;
  logger::LoggerPtr logger_;

 private:
  void start_attempt(const std::shared_ptr<ConnectAttempt>& attempt);  // loop thread
  static void finish(ConnectAttempt& attempt, int32_t status, StreamBox* stream);

  std::shared_ptr<UVEventLoop> loop_;
  std::weak_ptr<ITransporter> owner_;
};

class UVIPV4Transporter final : public UVConnector {
 public:
  UVIPV4Transporter(std::string name, std::shared_ptr<UVEventLoop> loop,
                    std::weak_ptr<ITransporter> owner, std::string address);
  // Refuses (ZQ_CONNECTION_ERROR) an address that is not "<dotted IPv4>:<1..65535>".
  int32_t init() override;

 private:
  int32_t init_handle(uv_loop_t* loop, StreamBox* box) override;
  int32_t start_connect(StreamBox* box) override;
  sockaddr_in peer_{};
};

class UVUnixTransporter final : public UVConnector {
 public:
  UVUnixTransporter(std::string name, std::shared_ptr<UVEventLoop> loop,
                    std::weak_ptr<ITransporter> owner, std::string path);
  // Refuses (ZQ_CONNECTION_ERROR) an empty path or one longer than a socket address holds.
  int32_t init() override;

 private:
  int32_t init_handle(uv_loop_t* loop, StreamBox* box) override;
  int32_t start_connect(StreamBox* box) override;
};

}  // namespace vlt::zeu::client_lib
