// The service's server transport over one libuv loop (the process's default loop in the
// service): one listener per configured socket file or pipe (UVUnixInterface) and per IPv4
// address/port pair (UVIPV4Interface); each accepted connection gets a client object from the
// client manager and a UVTransReceiver. init and run, and every libuv callback, run on the
// thread that calls run (the loop thread); exit may be called from any thread, before, during or
// after run.
#pragma once

#include <uv.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/job_runner.h"
#include "common/files/unique_fd.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/client_manager/i_connected_client_manager.h"
#include "proxy/transporter/i_server_transporter.h"
#include "proxy/transporter/peer_identity.h"
#include "proxy/transporter/uv_trans_receiver.h"

namespace vlt::zeu::proxy::transporter {

using utils::UniqueFd;

// One listener.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual std::string get_instance_name() = 0;
  // Creates and binds the listening handle and listens on it; 0 or the failing call's libuv
  // status (after its error line). Connections wait in the backlog until the loop runs.
  virtual int32_t init() = 0;
  // Stops listening and closes the handle (loop thread).
  virtual void exit() = 0;
};

// The common part of both listeners: the handle's link back to the listener, the connection
// callback and the close.
class UVListener : public Interface, public std::enable_shared_from_this<UVListener> {
 public:
  std::string get_instance_name() override { return name_; }
  void exit() override;

 protected:
  UVListener(std::string name, uv_loop_t* loop, std::weak_ptr<IServerTransporter> transporter,
             int32_t kind, const char* logger_name);
  // Loop thread, once the handle is initialised: the handle now finds the listener.
  void link_handle();
  // Listens on the bound handle's socket (a socket file with a backlog of 512, TCP with the
  // system's largest) and watches it for connections; 0 or the failure's libuv status, after an
  // error line naming `where`.
  int listen(const std::string& where);
  virtual uv_handle_t* handle() = 0;

  const std::string name_;
  uv_loop_t* const loop_;
  const std::weak_ptr<IServerTransporter> transporter_;
  const int32_t kind_;
  logger::LoggerPtr logger_;
  bool usable_ = false;  // the handle is initialised and bound

 private:
  // The listener accepts itself (libuv's own accept drops connections without a word when the
  // process is out of descriptors): a poll handle watches a copy of the listening descriptor.
  static void on_acceptable_cb(uv_poll_t* handle, int status, int events);
  static void on_closed(uv_handle_t* handle);
  void accept_waiting();
  // Out of descriptors: the reserve descriptor is given up for a moment so that the first waiting
  // connection can be taken and closed (else the loop would be woken for it again and again), and
  // it is reported to the transporter as refused. False when no connection was taken.
  bool refuse_one(int error);
  std::shared_ptr<UVListener>* self_ref_ = nullptr;
  int open_handles_ = 0;
  uv_poll_t acceptor_{};
  UniqueFd acceptor_fd_;
  UniqueFd reserve_fd_;  // /dev/null, given up by refuse_one for a moment
  bool closed_ = false;
};

class UVIPV4Interface : public UVListener {
 public:
  UVIPV4Interface(std::string name, uv_loop_t* loop,
                  std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> config,
                  std::weak_ptr<IServerTransporter> transporter);
  // An address that is not dotted IPv4 refuses the listener (error line, UV_EINVAL): it would
  // otherwise listen on every interface. A port in use fails here too (libuv reports it when
  // listening).
  int32_t init() override;
  // The bound port (the one the system chose for port 0); 0 when not bound.
  [[nodiscard]] uint16_t bound_port();

 protected:
  uv_handle_t* handle() override { return reinterpret_cast<uv_handle_t*>(&tcp_); }

 private:
  sockaddr_in addr_{};
  uv_tcp_t tcp_{};
  const std::shared_ptr<conf_mgmnt::proxy::IPV4Interface> config_;
};

class UVUnixInterface : public UVListener {
 public:
  UVUnixInterface(std::string name, uv_loop_t* loop,
                  std::shared_ptr<conf_mgmnt::proxy::UnixInterface> config,
                  std::weak_ptr<IServerTransporter> transporter);
  // Binds the socket file, lets every local user read and write it, and listens. A socket file
  // left by an earlier run is removed first, but only when it is a socket that refuses
  // connections; a regular file or a live socket stays (the bind then fails and is logged).
  int32_t init() override;
  [[nodiscard]] const std::string& path() const { return path_; }

 protected:
  uv_handle_t* handle() override { return reinterpret_cast<uv_handle_t*>(&pipe_); }

 private:
  uv_pipe_t pipe_{};
  const std::shared_ptr<conf_mgmnt::proxy::UnixInterface> config_;
  std::string path_;
};

class UVServerTransporter : public IServerTransporter,
                            public std::enable_shared_from_this<UVServerTransporter> {
 public:
  // `config` is not owned and must outlive the transporter. `loop` defaults to the process's
  // default loop and `client_manager` to get_client_manager(). A peer of one of the `privileged`
  // uids may use the debug accesses (is_privileged). init reads what the host lets the service
  // start under `host_root` (read_host_limits: the host's own files, or a test's tree).
  UVServerTransporter(std::string name, const conf_mgmnt::proxy::Transporter& config,
                      uv_loop_t* loop = nullptr,
                      client_manager::IConnectedClientManager* client_manager = nullptr,
                      std::vector<uint32_t> privileged = privileged_uids(),
                      std::filesystem::path host_root = "/");
  ~UVServerTransporter() override;
  UVServerTransporter(const UVServerTransporter&) = delete;
  UVServerTransporter& operator=(const UVServerTransporter&) = delete;

  // Loop thread: accepts the connection and pairs it with a new client and a receiver. A
  // negative status is returned as it is; 301 (ZQ_CONNECTION_ERROR) when the connection could
  // not be accepted, the whole service (checked before the peer is looked up), other hosts
  // together (for a peer counted by its address) or its user has as many connections as it may,
  // only the connections kept for privileged peers are left and the peer is not one (told by its
  // uid alone), or no client was made (the connection is closed then, and no task started for
  // it). An accepted TCP connection is kept alive (keep_alive.h).
  int32_t on_connect(std::shared_ptr<UVConnectionInfo> info) override;
  int32_t disconnect(uint64_t client_id) override;
  std::string get_instance_name() override { return name_; }
  // Creates one listener per configured interface, in configuration order, and listens on it.
  // A socket file named a second time is refused with an error line. ZQ_SUCCESS when at least
  // one listener listens, else ZQ_CONNECTION_ERROR (nothing could reach the service).
  int32_t init() override EXCLUDES(mu_);
  // Runs the loop on the calling thread until exit.
  void run() override EXCLUDES(mu_);
  // Ends run: closes the listeners and every connection. Any thread.
  void exit() override EXCLUDES(mu_);

  [[nodiscard]] const std::vector<std::shared_ptr<Interface>>& get_listeners() const {
    return listeners_;
  }
  // What the clients hold, and the bounds (made by init from the configuration and the
  // process's descriptor limit then).
  [[nodiscard]] Holdings& holdings() const { return *holdings_; }

 private:
  static void on_stop(uv_async_t* handle);
  void stop_on_loop() EXCLUDES(mu_);
  // Whether exit() was called (any thread).
  bool stop_asked() EXCLUDES(mu_);
  // Starts the client's tasks on the starter thread: four new threads per connection, made on
  // the loop thread, held every connection's reads up during a burst of connections. A client
  // whose tasks cannot be made (thread limit) has its connection closed, after an error line.
  void start_client(const std::shared_ptr<client_manager::IConnectedClient>& client,
                    const std::shared_ptr<UVTransReceiver>& receiver);
  // Loop thread: a connection refused as only the reserved connections are left is said, at most
  // once a period (reserve_line_).
  void log_reserve_refusal();

  uv_loop_t* const loop_;
  const conf_mgmnt::proxy::Transporter& config_;
  client_manager::IConnectedClientManager* const client_manager_;
  const std::vector<uint32_t> privileged_;
  const std::string name_;
  const std::filesystem::path host_root_;
  logger::LoggerPtr logger_;
  std::vector<std::shared_ptr<Interface>> listeners_;            // loop thread
  std::vector<std::weak_ptr<UVTransReceiver>> receivers_;        // loop thread
  // Connections refused since the process ran out of descriptors at accept, or since the last
  // connection accepted because their user had as many open as it may (loop thread): the first
  // refusal is logged, and the first connection accepted after them. A user connecting and
  // closing in a loop begins such a spell of refusals many times a second: their first lines are
  // written at most once a period (refused_line_).
  uint64_t refused_for_descriptors_ = 0;
  uint64_t refused_for_user_ = 0;
  logger::RepeatedLine refused_line_;
  // A connection refused because the whole service, or other hosts together, have as many as
  // they may.
  logger::RepeatedLine service_full_line_;
  logger::RepeatedLine other_hosts_full_line_;
  // A connection refused as only the connections kept for privileged peers are left.
  logger::RepeatedLine reserve_line_;
  std::shared_ptr<Holdings> holdings_;
  concurrent::JobRunner starter_{"client_starter", "client_starts"};  // refuses jobs unstarted
  Mutex mu_;
  uv_async_t* stop_handle_ GUARDED_BY(mu_) = nullptr;  // freed by its close callback
  bool exit_requested_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

class TransporterFactory {
 public:
  // UV_TRANSPORTER: trace line "TransporterFactory::get_transporter UV_TRANSPORTER is created"
  // and a new UVServerTransporter "UVServerTransporter" over `config` (which must outlive it).
  // Any other type: an empty pointer, nothing written.
  static std::shared_ptr<IServerTransporter> get_transporter(
      const conf_mgmnt::proxy::Transporter& config);
};

}  // namespace vlt::zeu::proxy::transporter
