// The process-wide session registry: numbers the sessions, hands out request ids, owns the one
// transporter, and maps the public session handles to their sessions. Handles are tokens that
// are never reused in the life of the process, so a closed or rejected handle keeps answering
// "unknown" and can never match a later session. Thread-safe; a connect runs without the
// registry's lock, so a slow connect never holds up other sessions. In a child forked from the
// process, the registry starts over: the sessions and the transport of the parent are left behind
// (process_fork.h), their handles answer "unknown", and the first session makes a transport of the
// child's own. A lost session's clean-up thread, once its body has ended, is joined by the
// registry's next call that looks up or changes a handle (the caller's, or another clean-up's), so
// a lost handle that is never closed keeps only its record.
#pragma once

#include <oxa/zq_api.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/session/session.h"
#include "client_lib/transporter/i_transporter.h"
#include "common/base/mutex.h"
#include "common/concurrent/map.h"
#include "common/logging/logger_facade.h"

namespace vlt::zeu::client_lib {

// The connection a session is created from.
struct zq_conn {
  int32_t kind = Protocol::kPipe;  // 0 named pipe or socket file, 1 TCP/IPv4
  std::string address;             // the path, or "<IPv4 address>:<port>"
  int32_t option = 0;              // the caller's option value; stored, not used
};

class SessionRegistry {
 public:
  using TransporterFactory = std::shared_ptr<ITransporter> (*)(const std::string& name);

  // The process's registry uses make_transporter; tests may pass another factory.
  explicit SessionRegistry(TransporterFactory factory);
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // 0, 1, 2, ... for the whole process.
  [[nodiscard]] uint64_t next_request_id() { return request_ids_.fetch_add(1); }

  // Connects, makes, starts and registers a session; writes its handle through `handle` once
  // it is made. Empty when the connection or the session cannot be made (the handle is then
  // not written) or the session cannot start (a handle that never answers is written).
  SessionPtr create_session(const std::shared_ptr<zq_conn>& conn, zq_session** handle);
  // The live session behind `handle`, or empty (null, unknown, closed or disconnected).
  SessionPtr get_session(zq_session* handle);
  // Unregisters the session of that number (its clean-up, after a lost connection or in a close).
  // Its handle stays, answering as unknown, and keeps the records the session handed out (its
  // endpoint cache) until free_session_handle: the caller still holds pointers into them. It keeps
  // `cleanup` too, the clean-up that called this, for the handle's close to wait for, until a later
  // call of the registry finds it ended and joins its thread. 0. Recording the clean-up allocates
  // nothing (the handle was given its place in the list to join when it was made).
  int delete_session(uint64_t number, SessionCleanup cleanup = {});
  // Forgets the handle and lets go of what it kept. 0, or ZQ_SESSION_INVALID_HANDLE when it is
  // null.
  int free_session_handle(zq_session* handle);
  // Gives the handle to one close only: false when it is unknown or another close has it. The
  // close it is given sets `*live` to its session; when the session is lost (`*live` empty),
  // `*lost` to its clean-up, which may still be running. That close frees the handle after.
  [[nodiscard]] bool claim_for_close(zq_session* handle, SessionPtr* live, SessionCleanup* lost);

  // The transporter, once the first session creation made it.
  [[nodiscard]] std::shared_ptr<ITransporter> transporter();
  [[nodiscard]] uint32_t session_count();
  // Clean-ups recorded for handles and not yet joined: those running, and those ended since the
  // registry's last call.
  [[nodiscard]] std::size_t unjoined_cleanups();

  // For the fork handlers (process_fork.cc): the forking thread holds the registry's lock across
  // the fork; in the child the registry leaves everything it held to the parent.
  void lock_for_fork() ACQUIRE(mutex_);
  void unlock_in_parent() RELEASE(mutex_);
  void unlock_in_child() RELEASE(mutex_);

 private:
  // A handle whose unregistered session's clean-up thread is not joined yet; `task` is filled
  // once the clean-up has ended, to be joined without the registry's lock.
  struct Unjoined {
    zq_session* handle = nullptr;
    std::shared_ptr<Session::CleanupTask> task;
  };
  using UnjoinedList = std::list<Unjoined>;
  // Ended clean-ups taken from the registry: their threads are joined when this goes, which is
  // after the registry's lock (declared before the lock, it is destroyed after it).
  struct EndedCleanups {
    EndedCleanups() = default;
    EndedCleanups(const EndedCleanups&) = delete;
    EndedCleanups& operator=(const EndedCleanups&) = delete;
    ~EndedCleanups();
    UnjoinedList list;
  };

  struct HandleEntry {
    uint64_t number = 0;
    SessionPtr session;  // empty once the session is unregistered
    std::string address;
    int32_t kind = 0;
    // From then on, until the handle is freed: the records the session handed out.
    std::shared_ptr<ZqEndpoint> records;
    SessionCleanup cleanup;  // from then on too: the unregistered session's clean-up
    bool closing = false;    // a close has it
    // Made with the entry: moved into ProcessState::unjoined when the session is unregistered,
    // so recording the clean-up to join allocates nothing and cannot fail.
    UnjoinedList unjoined_slot = UnjoinedList(1);
  };
  // What belongs to the sessions of one process.
  struct ProcessState {
    concurrent::Map<uint64_t, zq_session*> sessions;  // session number -> handle
    std::unordered_map<zq_session*, HandleEntry> handles;
    UnjoinedList unjoined;  // in the order the sessions were unregistered
    bool transporter_created = false;
    std::shared_ptr<ITransporter> transporter;
  };

  // The state of this process: after a fork, the child's first look leaves the parent's behind.
  ProcessState& state() REQUIRES(mutex_);
  // Moves the clean-ups that have ended (their bodies have run out: only their threads' exits are
  // left) and the nodes of freed handles from `here.unjoined` into `ended`, and empties the
  // handles' records of them; the caller's `ended` joins them once the lock is dropped.
  void take_ended_cleanups(ProcessState& here, EndedCleanups* ended) REQUIRES(mutex_);
  // The entry's session while it is registered and connected, or empty.
  SessionPtr live_session(ProcessState& here, const HandleEntry& entry) REQUIRES(mutex_);

  const TransporterFactory factory_;
  logger::LoggerPtr logger_;
  std::atomic<int64_t> session_counter_{-1};  // the first session is number 2^64 - 1
  std::atomic<uint64_t> request_ids_{0};
  // Counts on in a forked child, so that no handle of the parent's ever names a child's session.
  std::atomic<uint64_t> handle_serial_{0};
  // Registry lock, then the session map's own lock; a session's clean-up lock comes before both.
  Mutex mutex_;
  std::unique_ptr<ProcessState> state_ GUARDED_BY(mutex_) = std::make_unique<ProcessState>();
  bool forked_ GUARDED_BY(mutex_) = false;  // set in a child until its first look
};

// The process's registry: made on first use, never destroyed.
SessionRegistry& get_session_registry();

}  // namespace vlt::zeu::client_lib
