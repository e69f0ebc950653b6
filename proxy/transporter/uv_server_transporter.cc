#include "proxy/transporter/uv_server_transporter.h"

#include <utility>

namespace vlt::zeu::proxy::transporter {
namespace {

void free_handle(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }

}  // namespace

UVServerTransporter::UVServerTransporter(std::string name,
                                         const conf_mgmnt::proxy::Transporter& config)
    : loop_(uv_default_loop()),
      config_(config),
      name_(std::move(name)),
      logger_(logger::get_logger("UVTransporter")) {}

UVServerTransporter::~UVServerTransporter() {
  MutexLock lock(mu_);
  if (stop_handle_ != nullptr && !closing_) {
    // Initialised but never run: let the loop release the handle.
    close_stop_handle();
    uv_run(loop_, UV_RUN_NOWAIT);
  }
}

void UVServerTransporter::init() {
  logger_->debug(name_, ": init, interfaces:", config_.interfaces.size());
  MutexLock lock(mu_);
  if (stop_handle_ != nullptr) {
    return;
  }
  auto* handle = new uv_async_t{};
  if (const int r = uv_async_init(loop_, handle, &UVServerTransporter::on_stop); r != 0) {
    delete handle;
    logger_->error(name_, ": uv_async_init failed:", uv_strerror(r));
    return;
  }
  handle->data = this;
  stop_handle_ = handle;
}

void UVServerTransporter::run() {
  {
    MutexLock lock(mu_);
    if (exit_requested_ && stop_handle_ != nullptr && !closing_) {
      close_stop_handle();
    }
  }
  const int r = uv_run(loop_, UV_RUN_DEFAULT);
  logger_->debug(name_, ": uv_run exited with ret: ", r);
}

void UVServerTransporter::exit() {
  MutexLock lock(mu_);
  exit_requested_ = true;
  if (stop_handle_ != nullptr && !closing_) {
    uv_async_send(stop_handle_);
  }
}

void UVServerTransporter::on_stop(uv_async_t* handle) {
  auto* self = static_cast<UVServerTransporter*>(handle->data);
  MutexLock lock(self->mu_);
  if (!self->closing_) {
    self->close_stop_handle();
  }
}

void UVServerTransporter::close_stop_handle() {
  closing_ = true;
  uv_close(reinterpret_cast<uv_handle_t*>(stop_handle_), &free_handle);
}

std::shared_ptr<IServerTransporter> TransporterFactory::get_transporter(
    const conf_mgmnt::proxy::Transporter& config) {
  static const logger::LoggerPtr logger = logger::get_logger("TransporterFactory");
  if (config.type != conf_mgmnt::proxy::TransporterType::UV_TRANSPORTER) {
    return nullptr;
  }
  logger->trace("TransporterFactory::get_transporter UV_TRANSPORTER is created");
  return std::make_shared<UVServerTransporter>("UVServerTransporter", config);
}

}  // namespace vlt::zeu::proxy::transporter
