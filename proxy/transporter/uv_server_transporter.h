// The server transport over the process's default libuv loop. So far it runs the loop until exit
// asks it to end; the pipe, socket-file and TCP listeners come with the service transport.
// init and run run on the service's worker thread (which becomes the loop thread); exit may be
// called from any thread, before, during or after run.
#pragma once

#include <uv.h>

#include <memory>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/transporter/i_server_transporter.h"

namespace vlt::zeu::proxy::transporter {

class UVServerTransporter : public IServerTransporter,
                            public std::enable_shared_from_this<UVServerTransporter> {
 public:
  // `config` is not owned and must outlive the transporter.
  UVServerTransporter(std::string name, const conf_mgmnt::proxy::Transporter& config);
  ~UVServerTransporter() override;
  UVServerTransporter(const UVServerTransporter&) = delete;
  UVServerTransporter& operator=(const UVServerTransporter&) = delete;

  std::string get_instance_name() override { return name_; }
  // Prepares the loop's stop path.
  void init() override EXCLUDES(mu_);
  // Runs the loop on the calling thread until exit; then the debug line
  // name ": uv_run exited with ret: " and the loop's result.
  void run() override EXCLUDES(mu_);
  // Ends run (at once when it has not started yet).
  void exit() override EXCLUDES(mu_);

 private:
  static void on_stop(uv_async_t* handle);
  void close_stop_handle() REQUIRES(mu_);

  uv_loop_t* const loop_;
  const conf_mgmnt::proxy::Transporter& config_;
  const std::string name_;
  logger::LoggerPtr logger_;
  Mutex mu_;
  uv_async_t* stop_handle_ GUARDED_BY(mu_) = nullptr;  // freed by its close callback
  bool closing_ GUARDED_BY(mu_) = false;
  bool exit_requested_ GUARDED_BY(mu_) = false;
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
