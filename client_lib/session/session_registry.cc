#include "client_lib/session/session_registry.h"

#include <oxa/zq_status.h>

#include <exception>
#include <optional>
#include <utility>

#include "client_lib/transporter/uv_transporter.h"

namespace vlt::zeu::client_lib {
namespace {

// Handles are tokens, not addresses: a tag that makes them non-canonical on 64-bit machines (a
// stray dereference faults at once) and a serial number that is never used twice.
constexpr uintptr_t kHandleTag = uintptr_t{0x5E55} << 48;

zq_session* make_handle(uint64_t serial) {
  return reinterpret_cast<zq_session*>(kHandleTag | static_cast<uintptr_t>(serial));
}

}  // namespace

SessionRegistry::SessionRegistry(TransporterFactory factory)
    : factory_(factory), logger_(logger::get_logger("Client")) {}

SessionPtr SessionRegistry::create_session(const std::shared_ptr<zq_conn>& conn,
                                           zq_session** handle) {
  std::shared_ptr<ITransporter> transporter;
  {
    MutexLock lock(mutex_);
    if (!transporter_created_.exchange(true)) {
      auto made = factory_("uv_client_transporter");
      if (made && made->init() == ZQ_SUCCESS && made->run() == ZQ_SUCCESS) {
        transporter_ = std::move(made);
      }
    }
    transporter = transporter_;
  }
  if (!transporter) {
    logger_->error("failed to get transporter object");
    return nullptr;
  }
  // The connect may take seconds: it runs without the registry's lock.
  auto protocol = std::make_shared<Protocol>(Protocol{conn->address, conn->kind});
  const ConnectResult connected = transporter->connect(protocol);
  if (!connected.connected || !connected.transceiver) {
    logger_->warning("connection failed");
    return nullptr;
  }
  const auto number = static_cast<uint64_t>(session_counter_.fetch_add(1));
  SessionPtr session =
      make_session("client_session_" + std::to_string(number), connected.transceiver);
  if (!session) {
    logger_->error("failed to create session");
    connected.transceiver->stop();
    return nullptr;
  }
  session->set_number(number);
  zq_session* const token = make_handle(handle_serial_.fetch_add(1) + 1);
  *handle = token;
  try {
    if (session->init() != ZQ_SUCCESS || session->start() != ZQ_SUCCESS) {
      connected.transceiver->stop();
      return nullptr;
    }
  } catch (const std::exception& e) {
    logger_->error("failed to start session:", e.what());
    connected.transceiver->stop();
    return nullptr;
  }
  {
    MutexLock lock(mutex_);
    handles_[token] = HandleEntry{number, session, conn->address, conn->kind};
    sessions_.set(number, token);
  }
  // Registered first: if the connection is already gone, the clean-up this starts finds it.
  connected.transceiver->set_session(session);
  return session;
}

SessionPtr SessionRegistry::get_session(zq_session* handle) {
  if (handle == nullptr) {
    return nullptr;
  }
  MutexLock lock(mutex_);
  logger_->debug("get session ", static_cast<const void*>(handle));
  const auto it = handles_.find(handle);
  if (it == handles_.end() || !it->second.session) {
    return nullptr;
  }
  if (!sessions_.contains(it->second.number) || it->second.session->is_disconnected()) {
    return nullptr;
  }
  logger_->debug("valid session");
  return it->second.session;
}

int SessionRegistry::delete_session(uint64_t number) {
  std::optional<HandleEntry> released;  // destroyed after the lock is dropped
  {
    MutexLock lock(mutex_);
    const auto token = sessions_.take(number);
    if (!token) {
      return ZQ_SUCCESS;
    }
    logger_->debug("deleting session ", static_cast<const void*>(*token));
    if (const auto it = handles_.find(*token); it != handles_.end()) {
      released.emplace(std::move(it->second));
      handles_.erase(it);
    }
  }
  return ZQ_SUCCESS;
}

int SessionRegistry::free_session_handle(zq_session* handle) {
  if (handle == nullptr) {
    return ZQ_SESSION_INVALID_HANDLE;
  }
  std::optional<HandleEntry> released;
  {
    MutexLock lock(mutex_);
    if (const auto it = handles_.find(handle); it != handles_.end()) {
      released.emplace(std::move(it->second));
      handles_.erase(it);
    }
  }
  return ZQ_SUCCESS;
}

std::shared_ptr<ITransporter> SessionRegistry::transporter() {
  MutexLock lock(mutex_);
  return transporter_;
}

SessionRegistry& get_session_registry() {
  // Never destroyed: the loop thread and the sessions may outlive every static destructor.
  static auto* const registry = new SessionRegistry(&make_transporter);
  return *registry;
}

}  // namespace vlt::zeu::client_lib
