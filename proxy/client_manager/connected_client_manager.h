// The service's registry of connected clients (ConnectedClientManager) and the factory that
// builds a real or a mock client from the configured client type (ClientFactory). The
// process-wide manager is made during static initialisation and reached through
// get_client_manager. Thread-safe: create_client and remove_client run on the loop thread in the
// service, get_client on any thread; the id counter is atomic and the registry locks itself. Once
// run, the manager runs disconnected clients' clean-ups on clean-up threads that a thread of its
// own makes (never the loop thread): a clean-up thread that has ended one clean-up takes the next
// one waiting, so that a burst of disconnects costs a few threads, not one each. Its exit waits
// for the clean-ups before the process goes on to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/base/mutex.h"
#include "common/base/thread_annotations.h"
#include "common/concurrent/map.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/client_manager/device_services.h"
#include "proxy/client_manager/i_connected_client_manager.h"
#include "proxy/flows/i_flow_factory.h"

namespace vlt::zeu::proxy::client_manager {

// What a built client is given besides its name and id. Empty members stand for the
// process-wide objects.
struct ClientServices {
  IDeviceServices* device_services = nullptr;
  flows::IFlowFactory* flow_factory = nullptr;
};

class ClientFactory {
 public:
  // MOCK: a MockConnectedClient "MockConnectedClient_<id>"; NORMAL: a ConnectedClient
  // "ConnectedClient_<id>" that leaves `manager` when it disconnects. Any other type: the error
  // line "Provide either MOCK or NORMAL as client type" and null.
  static std::shared_ptr<IConnectedClient> create_client(conf_mgmnt::proxy::ClientManagerType type,
                                                         uint64_t id,
                                                         IConnectedClientManager* manager,
                                                         const ClientServices& services = {});
};

class ConnectedClientManager : public IConnectedClientManager {
 public:
  // How long exit waits for the clean-ups of clients that went to start and to end, counted
  // from exit's start and again from each clean-up that ends: a clean-up ends within about a
  // second of its disconnect once the devices have stopped, so a wait past this with none ending
  // is one for clean-ups that will not, while clean-ups that keep ending on a host that starves
  // the service of its cores are waited for. Not scaled: a shorter wait only gives up sooner.
  static constexpr std::chrono::milliseconds kCleanupsEndWait{3000};
  // The longest exit waits for them in all: the service's stop must end within seconds whatever
  // its clients and chips do, also after a burst of disconnects left hundreds of clean-ups queued
  // (well within systemd's 90 s for a stop).
  static constexpr std::chrono::milliseconds kCleanupsMostWait{15000};
  // How long a clean-up waits for a clean-up thread that is busy with another before a thread is
  // made for it: one that waits for its flows (up to minutes on a chip that stopped answering)
  // holds the next ones no longer than this. A clean-up is made a thread at once when no
  // clean-up thread runs.
  static constexpr std::chrono::milliseconds kCleanupGrace{5};

  // `cleanup_grace` and `cleanups_most_wait` are kCleanupGrace and kCleanupsMostWait but in tests.
  explicit ConnectedClientManager(std::string name, ClientServices services = {},
                                  std::chrono::milliseconds cleanup_grace = kCleanupGrace,
                                  std::chrono::milliseconds cleanups_most_wait = kCleanupsMostWait);
  // As exit.
  ~ConnectedClientManager() override;
  ConnectedClientManager(const ConnectedClientManager&) = delete;
  ConnectedClientManager& operator=(const ConnectedClientManager&) = delete;

  std::string get_instance_name() override { return name_; }
  // Debug line "create_client"; the next id (the first is 1; ids are never reused) and a client
  // of the configured type, kept under that id. Empty before init or when the factory built
  // none (the id is used up then).
  std::optional<std::shared_ptr<IConnectedClient>> create_client() override EXCLUDES(mu_);
  std::shared_ptr<IConnectedClient> get_client(uint64_t id) override;
  // An unknown id changes nothing. The removed client is released outside the registry's lock.
  void remove_client(uint64_t id) override;
  // Trace line "init"; keeps the client type (replacing an earlier one).
  void init(std::shared_ptr<conf_mgmnt::proxy::ClientType> config) override EXCLUDES(mu_);
  // Trace line "run"; starts the clean-up starter "cleanup_starter", which makes the clean-up
  // threads from then on, not the loop thread, where making a thread waits on the process's thread
  // bookkeeping and held every connection's reads up while a burst of connections closed. Without
  // a starter (none could be made: an error line) each clean-up is made a thread of its own on
  // the calling thread.
  void run() override EXCLUDES(mu_);
  // Trace line "exit". Until kCleanupsEndWait has passed since its start and since the last
  // clean-up that ended, and at most kCleanupsMostWait: starts the clean-ups handed in so far,
  // ends the starter, and waits for every clean-up to end (after the stop the process frees what
  // they use). Clean-ups still waiting at the bound are dropped unstarted, their clients released;
  // those dropped and those that did not end are counted in error lines. Any thread but the
  // starter and the clean-up threads.
  void exit() override EXCLUDES(mu_);
  // Counts the clean-up; `run` runs on a clean-up thread "task_" + `name`, or on the one that
  // takes it after the clean-up it ran (started in the order handed in). Before run and after
  // exit the thread is made at once on the calling thread. A clean-up no thread could be made for
  // is dropped with an error line.
  void start_cleanup(std::string name, std::function<void(CleanupToken)> run) override
      EXCLUDES(mu_);
  // Clean-ups handed in whose tokens are still held.
  [[nodiscard]] uint64_t cleanups_running() const;
  // Clean-up threads running now.
  [[nodiscard]] uint64_t cleanup_threads() const;

  [[nodiscard]] std::shared_ptr<conf_mgmnt::proxy::ClientType> config() const EXCLUDES(mu_);
  [[nodiscard]] uint32_t client_count() const { return clients_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  // A clean-up handed in and not yet taken by a thread.
  struct Waiting {
    std::string name;
    std::function<void(CleanupToken)> run;
    CleanupToken token;
    Clock::time_point since;
  };
  // Shared with the tokens and the clean-up threads, which may outlive a manager whose exit ran
  // out of time. A Waiting holds a token, whose release takes `mu`: none is released under it.
  struct Cleanups {
    Cleanups(std::chrono::milliseconds grace, std::chrono::milliseconds most_wait)
        : grace(grace), most_wait(most_wait) {}
    // From exit on: the deadline, kCleanupsEndWait after the clean-up that ended last, within
    // `most_wait` of exit's start.
    void ended_one() REQUIRES(mu);
    const std::chrono::milliseconds grace;
    const std::chrono::milliseconds most_wait;
    Mutex mu;
    CondVar ended{&mu};    // running came to 0
    CondVar waiting{&mu};  // the starter's: a clean-up came to wait, or exit began
    uint64_t running GUARDED_BY(mu) = 0;
    std::deque<Waiting> queue GUARDED_BY(mu);
    uint64_t threads GUARDED_BY(mu) = 0;
    bool starting GUARDED_BY(mu) = false;  // the starter takes clean-ups (from run to exit)
    std::optional<Clock::time_point> deadline GUARDED_BY(mu);  // exit's: none taken after it
    Clock::time_point most GUARDED_BY(mu);  // the latest the deadline can be, from exit on
    uint64_t dropped GUARDED_BY(mu) = 0;
  };
  struct ThreadStart {
    std::shared_ptr<Cleanups> cleanups;
    Waiting first;
  };
  using StarterTask = concurrent::Task<std::shared_ptr<Cleanups>>;
  using CleanupTask = concurrent::Task<std::shared_ptr<ThreadStart>>;

  // The starter's body: makes a clean-up thread for the oldest waiting clean-up at once when no
  // clean-up thread runs, else once it has waited the grace; from exit on until none waits or the
  // deadline, when it drops those still waiting.
  static void start_threads(const StarterTask::Ptr& task,
                            const std::shared_ptr<Cleanups>& cleanups);
  // A clean-up thread: runs its first clean-up, then each one waiting, until none waits.
  static void run_cleanups(const CleanupTask::Ptr& task, std::shared_ptr<ThreadStart> start);
  // Makes a clean-up thread for `first` (counted in `threads` by the caller); on failure uncounts
  // it and drops the clean-up with an error line.
  static void start_thread(const std::shared_ptr<Cleanups>& cleanups, Waiting first);

  const std::string name_;
  const ClientServices services_;
  logger::LoggerPtr logger_;
  mutable Mutex mu_;
  std::shared_ptr<conf_mgmnt::proxy::ClientType> config_ GUARDED_BY(mu_);
  std::shared_ptr<StarterTask> starter_ GUARDED_BY(mu_);  // empty before run, after exit
  const std::shared_ptr<Cleanups> cleanups_;
  std::atomic<uint64_t> next_client_id_{0};
  concurrent::Map<uint64_t, std::shared_ptr<IConnectedClient>> clients_;  // not observed
};

// Trace line "get_client_manager"; the process-wide manager "ConnectedClientManager". Never null.
IConnectedClientManager* get_client_manager();

}  // namespace vlt::zeu::proxy::client_manager
