#include "client_lib/session/session_registry.h"

#include <oxa/zq_status.h>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "client_lib/session/process_fork.h"
#include "client_lib/transporter/uv_transporter.h"

namespace vlt::zeu::client_lib {
namespace {

// Handles are tokens, not addresses: a tag that makes them non-canonical on 64-bit machines (a
// stray dereference faults at once) and a serial number that is never used twice.
constexpr uintptr_t kHandleTag = uintptr_t{0x5E55} << 48;

zq_session* make_handle(uint64_t serial) {
  return reinterpret_cast<zq_session*>(kHandleTag | static_cast<uintptr_t>(serial));
}

// Whether the clean-up's body has run out (making its `closed` ready is its last step).
bool has_ended(const SessionCleanup& cleanup) {
  return !cleanup.closed.valid() ||
         cleanup.closed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

SessionRegistry::SessionRegistry(TransporterFactory factory)
    : factory_(factory), logger_(logger::get_logger("Client")) {}

SessionRegistry::ProcessState& SessionRegistry::state() {
  if (forked_) {
    forked_ = false;
    // The parent's sessions and transport came along as copies whose threads did not: using them
    // would write on the parent's connections, destroying them would wait for threads that do
    // not exist here. They stay, untouched, until the process ends.
    static auto* const left_behind = new std::vector<std::unique_ptr<ProcessState>>();
    left_behind->push_back(std::move(state_));
    state_ = std::make_unique<ProcessState>();
  }
  return *state_;
}

SessionRegistry::EndedCleanups::~EndedCleanups() {
  for (const Unjoined& ended : list) {
    if (!ended.task) {
      continue;
    }
    try {
      // Its body has ended: the join waits only for the rest of the thread's run.
      (void)ended.task->join();
    } catch (const std::exception&) {
      // joined by the handle's close already, it never started (the clean-up ran inline), or it
      // is this very thread (its own task cannot join it; its last reference detaches it)
    }
  }
}

void SessionRegistry::take_ended_cleanups(ProcessState& here, EndedCleanups* ended) {
  for (auto it = here.unjoined.begin(); it != here.unjoined.end();) {
    const auto next = std::next(it);
    const auto entry = here.handles.find(it->handle);
    if (entry == here.handles.end()) {
      ended->list.splice(ended->list.end(), here.unjoined, it);  // closed: its close joined it
    } else if (has_ended(entry->second.cleanup)) {
      // The handle's close has nothing left to wait for.
      it->task = std::move(entry->second.cleanup.task);
      entry->second.cleanup = {};
      ended->list.splice(ended->list.end(), here.unjoined, it);
    }
    it = next;
  }
}

SessionPtr SessionRegistry::create_session(const std::shared_ptr<zq_conn>& conn,
                                           zq_session** handle) {
  std::shared_ptr<ITransporter> transporter;
  {
    EndedCleanups ended;
    MutexLock lock(mutex_);
    ProcessState& here = state();
    take_ended_cleanups(here, &ended);
    if (!here.transporter_created) {
      here.transporter_created = true;
      auto made = factory_("uv_client_transporter");
      if (made && made->init() == ZQ_SUCCESS && made->run() == ZQ_SUCCESS) {
        here.transporter = std::move(made);
      }
    }
    transporter = here.transporter;
  }
  if (!transporter) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to get transporter object");
    return nullptr;
  }
  // The connect may take seconds: it runs without the registry's lock.
  auto protocol = std::make_shared<Protocol>(Protocol{conn->address, conn->kind});
  const ConnectResult connected = transporter->connect(protocol);
  if (!connected.connected || !connected.transceiver) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, "connection failed");
    return nullptr;
  }
  const auto number = static_cast<uint64_t>(session_counter_.fetch_add(1));
  SessionPtr session =
      make_session("client_session_" + std::to_string(number), connected.transceiver);
  if (!session) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to create session");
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
    OXA_LOG_REPEATED(*logger_, logger::kError, "failed to start session:", e.what());
    connected.transceiver->stop();
    return nullptr;
  }
  {
    MutexLock lock(mutex_);
    ProcessState& here = state();
    here.handles[token] = HandleEntry{number, session, conn->address, conn->kind, nullptr, {}};
    here.sessions.set(number, token);
  }
  // Registered first: if the connection is already gone, the clean-up this starts finds it.
  connected.transceiver->set_session(session);
  return session;
}

SessionPtr SessionRegistry::get_session(zq_session* handle) {
  if (handle == nullptr) {
    return nullptr;
  }
  EndedCleanups ended;
  MutexLock lock(mutex_);
  ProcessState& here = state();
  take_ended_cleanups(here, &ended);
  logger_->debug("get session ", static_cast<const void*>(handle));
  const auto it = here.handles.find(handle);
  if (it == here.handles.end()) {
    return nullptr;
  }
  return live_session(here, it->second);
}

SessionPtr SessionRegistry::live_session(ProcessState& here, const HandleEntry& entry) {
  if (!entry.session || !here.sessions.contains(entry.number) || entry.session->is_disconnected()) {
    return nullptr;
  }
  logger_->debug("valid session");
  return entry.session;
}

bool SessionRegistry::claim_for_close(zq_session* handle, SessionPtr* live, SessionCleanup* lost) {
  if (handle == nullptr) {
    return false;
  }
  SessionPtr unregistering;  // lost, its clean-up not yet past unregistering it
  {
    EndedCleanups ended;
    MutexLock lock(mutex_);
    ProcessState& here = state();
    take_ended_cleanups(here, &ended);
    const auto it = here.handles.find(handle);
    if (it == here.handles.end() || it->second.closing) {
      return false;
    }
    it->second.closing = true;
    *live = live_session(here, it->second);
    if (!*live) {
      *lost = it->second.cleanup;
      unregistering = it->second.session;
    }
  }
  if (unregistering) {
    *lost = unregistering->cleanup();  // its clean-up lock comes before the registry's
  }
  return true;
}

int SessionRegistry::delete_session(uint64_t number, SessionCleanup cleanup) {
  SessionPtr released;  // destroyed after the lock is dropped
  {
    // Called by a clean-up: it joins those of other sessions that have ended, never its own,
    // which is still running.
    EndedCleanups ended;
    MutexLock lock(mutex_);
    ProcessState& here = state();
    take_ended_cleanups(here, &ended);
    const auto token = here.sessions.take(number);
    if (!token) {
      return ZQ_SUCCESS;
    }
    logger_->debug("deleting session ", static_cast<const void*>(*token));
    if (const auto it = here.handles.find(*token); it != here.handles.end() && it->second.session) {
      // The session goes; what it handed out stays with its handle until the caller closes it,
      // whenever the connection was lost, and so does its clean-up, which the close waits for.
      it->second.records = it->second.session->endpoint_cache();
      it->second.cleanup = std::move(cleanup);
      released = std::move(it->second.session);
      if (!it->second.unjoined_slot.empty()) {
        it->second.unjoined_slot.front().handle = *token;
        here.unjoined.splice(here.unjoined.end(), it->second.unjoined_slot);
      }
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
    EndedCleanups ended;
    MutexLock lock(mutex_);
    ProcessState& here = state();
    take_ended_cleanups(here, &ended);
    if (const auto it = here.handles.find(handle); it != here.handles.end()) {
      released.emplace(std::move(it->second));
      here.handles.erase(it);
    }
  }
  return ZQ_SUCCESS;
}

std::shared_ptr<ITransporter> SessionRegistry::transporter() {
  MutexLock lock(mutex_);
  return state().transporter;
}

uint32_t SessionRegistry::session_count() {
  MutexLock lock(mutex_);
  return state().sessions.size();
}

std::size_t SessionRegistry::unjoined_cleanups() {
  MutexLock lock(mutex_);
  return state().unjoined.size();
}

void SessionRegistry::lock_for_fork() { mutex_.lock(); }

void SessionRegistry::unlock_in_parent() { mutex_.unlock(); }

void SessionRegistry::unlock_in_child() {
  // Nothing is left behind here: the child may be anywhere in its allocator's life. Its first
  // look at the registry does it (state()).
  forked_ = true;
  mutex_.unlock();
}

SessionRegistry& get_session_registry() {
  // Never destroyed: the loop thread and the sessions may outlive every static destructor.
  static auto* const registry = [] {
    auto* made = new SessionRegistry(&make_transporter);
    install_fork_handlers(*made);
    return made;
  }();
  return *registry;
}

}  // namespace vlt::zeu::client_lib
