/*
 * Creates connected clients, keeps them by id, and runs on threads of their own the clean-ups that
 * clients hand over after a disconnect. create_client needs the config set by init. run starts a
 * starter task that turns queued clean-ups into threads: a clean-up gets a new thread at once when
 * none is busy, and otherwise after waiting the grace, unless a busy thread takes it first when
 * its own clean-up ends. Before run, after exit, or when the starter's thread could not be made,
 * start_cleanup starts each clean-up's thread itself on the calling thread. exit stops the
 * queueing, drops what is still queued at the deadline, and waits for running clean-ups until a
 * deadline that each ended clean-up moves on, capped at the most wait.
 */
#include "proxy/client_manager/connected_client_manager.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "proxy/client_manager/connected_client.h"
#include "proxy/client_manager/mock_connected_client.h"
#include "proxy/device_manager/device_manager.h"
#include "proxy/flows/flow_factory.h"

namespace vlt::zeu::proxy::client_manager {
namespace {

const logger::LoggerPtr& manager_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("ConnectedClientManager");
  return logger;
}

const logger::LoggerPtr& factory_logger() {
  static const logger::LoggerPtr logger = logger::get_logger("ClientFactory");
  return logger;
}

// Never deleted, so the singleton's destructor, and with it exit, does not run at process end; the
// first call makes it.
ConnectedClientManager& instance() {
  static ConnectedClientManager* const manager =
      new ConnectedClientManager("ConnectedClientManager");  // lives until the process ends
  return *manager;
}

// The loggers of the unit and the manager itself exist before main runs.
[[maybe_unused]] const bool g_made = [] {
  (void)factory_logger();
  (void)logger::get_logger("ClientModelMap");
  (void)logger::get_logger("MockConnectedClient");
  (void)instance();
  return true;
}();

}  // namespace

// Any service left null in `services` falls back to the process's device manager and flow factory;
// a MOCK client gets neither the flow factory nor the manager.
std::shared_ptr<IConnectedClient> ClientFactory::create_client(
    conf_mgmnt::proxy::ClientManagerType type, uint64_t id, IConnectedClientManager* manager,
    const ClientServices& services) {
  IDeviceServices* device_services =
      services.device_services != nullptr ? services.device_services
                                          : device_manager::get_device_manager().get();
  flows::IFlowFactory* flow_factory =
      services.flow_factory != nullptr ? services.flow_factory : flows::get_flow_factory();
  switch (type) {
    case conf_mgmnt::proxy::ClientManagerType::MOCK:
      return std::make_shared<MockConnectedClient>("MockConnectedClient_" + std::to_string(id),
                                                   id, device_services);
    case conf_mgmnt::proxy::ClientManagerType::NORMAL:
      return std::make_shared<ConnectedClient>("ConnectedClient_" + std::to_string(id), id,
                                               device_services, flow_factory, manager);
  }
  // Reached only for a type value outside the two enumerators, since each case returns.
  factory_logger()->error("Provide either MOCK or NORMAL as client type");
  return nullptr;
}

ConnectedClientManager::ConnectedClientManager(std::string name, ClientServices services,
                                               std::chrono::milliseconds cleanup_grace,
                                               std::chrono::milliseconds cleanups_most_wait)
    : name_(std::move(name)),
      services_(services),
      logger_(manager_logger()),
      cleanups_(std::make_shared<Cleanups>(cleanup_grace, cleanups_most_wait)) {}

// Waits for clean-ups as exit does; the Cleanups state is shared with the starter and the clean-up
// threads, so a thread still running past the deadline keeps it alive.
ConnectedClientManager::~ConnectedClientManager() { exit(); }

std::optional<std::shared_ptr<IConnectedClient>> ConnectedClientManager::create_client() {
  logger_->debug("create_client");
  const auto config = this->config();
  if (!config) {
    logger_->error(name_, ": create_client before init");
    return std::nullopt;
  }
  // fetch_add returns the old value, so the first client gets id 1 and 0 is not handed out.
  const uint64_t id = next_client_id_.fetch_add(1) + 1;
  auto client = ClientFactory::create_client(config->type, id, this, services_);
  if (!client) {
    return std::nullopt;
  }
  clients_.set(id, client);
  return client;
}

std::shared_ptr<IConnectedClient> ConnectedClientManager::get_client(uint64_t id) {
  if (auto client = clients_.get(id)) {
    return *client;
  }
  OXA_LOG_REPEATED(*logger_, logger::kWarning, "No client found with the id: ", id);
  return nullptr;
}

void ConnectedClientManager::remove_client(uint64_t id) {
  // take releases the map's lock before the client reference goes out of scope here.
  const auto removed = clients_.take(id);
  (void)removed;
}

void ConnectedClientManager::init(std::shared_ptr<conf_mgmnt::proxy::ClientType> config) {
  logger_->trace("init");
  MutexLock lock(mu_);
  config_ = std::move(config);
}

void ConnectedClientManager::run() {
  logger_->trace("run");
  MutexLock lock(mu_);
  // A second run while the starter exists does nothing.
  if (starter_) {
    return;
  }
  {
    MutexLock cleanups_lock(cleanups_->mu);
    if (cleanups_->deadline) {
      return;  // exited: not started again
    }
    // Set before the starter exists, so clean-ups handed over from now on are queued for it.
    cleanups_->starting = true;
  }
  auto starter =
      concurrent::make_task<std::shared_ptr<Cleanups>>("cleanup_starter", &start_threads);
  try {
    starter->start(cleanups_);
    starter_ = std::move(starter);
  } catch (const std::exception& e) {
    starter->stop();
    {
      MutexLock cleanups_lock(cleanups_->mu);
      cleanups_->starting = false;
    }
    logger_->error(name_ + ": no thread for starting clean-ups (" + e.what() +
                   "); they are started on the loop thread");
  }
}

void ConnectedClientManager::exit() {
  logger_->trace("exit");
  // One point in time for both limits: most is begun + most_wait, and the first deadline is the
  // earlier of begun + kCleanupsEndWait and most.
  const auto begun = Clock::now();
  std::shared_ptr<StarterTask> starter;
  {
    MutexLock lock(mu_);
    starter = std::move(starter_);
  }
  uint64_t dropped = 0;
  {
    MutexLock lock(cleanups_->mu);
    cleanups_->starting = false;
    // Only the first exit sets the limits; a later one, such as the destructor after an explicit
    // exit, keeps them.
    if (!cleanups_->deadline) {
      cleanups_->most = begun + cleanups_->most_wait;
      cleanups_->deadline = std::min(begun + kCleanupsEndWait, cleanups_->most);
    }
    // Wakes the starter so it sees the deadline now instead of at the end of its wait.
    cleanups_->waiting.signal_all();
  }
  if (starter) {
    // It ends once no clean-up waits, at the latest at the deadline.
    try {
      (void)starter->join();
    } catch (const std::exception&) {
      // never started, or its end already collected
    }
    starter->stop();
  }
  {
    MutexLock lock(cleanups_->mu);
    dropped = std::exchange(cleanups_->dropped, 0);
  }
  if (dropped != 0) {
    logger_->error(name_ + ": " + std::to_string(dropped) +
                   " clean-ups of clients that went were not started in time; the stop goes on");
  }
  // Example with an end wait of 2 s and a most wait of 10 s: the deadline starts at 2 s, a
  // clean-up ending at 1.5 s moves it to 3.5 s, and later ends move it likewise but never past 10
  // s.
  uint64_t left = 0;
  {
    MutexLock lock(cleanups_->mu);
    // Each clean-up that ends moves the deadline on.
    for (auto now = Clock::now(); cleanups_->running != 0 && now < *cleanups_->deadline;
         now = Clock::now()) {
      (void)cleanups_->ended.wait_for(*cleanups_->deadline - now);
    }
    left = cleanups_->running;
  }
  if (left != 0) {
    logger_->error(name_ + ": " + std::to_string(left) +
                   " clean-ups of clients that went did not end in time; the stop goes on");
  }
}

void ConnectedClientManager::start_cleanup(std::string name,
                                           std::function<void(CleanupToken)> run) {
  // Counts a clean-up as running from its hand-over, queued or not, until the last owner of its
  // token lets go; the count reaching 0 wakes exit's wait. Its destructor takes cleanups->mu, so
  // no Waiting may be destroyed while that lock is held.
  struct Pending {
    explicit Pending(std::shared_ptr<Cleanups> cleanups) : cleanups(std::move(cleanups)) {
      MutexLock lock(this->cleanups->mu);
      ++this->cleanups->running;
    }
    ~Pending() {
      MutexLock lock(cleanups->mu);
      if (--cleanups->running == 0) {
        cleanups->ended.signal_all();
      }
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    const std::shared_ptr<Cleanups> cleanups;
  };
  // `since` marks the hand-over, from which the grace is counted.
  Waiting cleanup{std::move(name), std::move(run), std::make_shared<const Pending>(cleanups_),
                  Clock::now()};
  {
    MutexLock lock(cleanups_->mu);
    if (cleanups_->starting) {
      // The starter is woken only when the queue was empty: a burst of disconnects wakes it once.
      if (cleanups_->queue.empty()) {
        cleanups_->waiting.signal();
      }
      cleanups_->queue.push_back(std::move(cleanup));
      return;
    }
    // Counted under the lock before the thread exists; start_thread takes it back if the thread
    // cannot be made.
    ++cleanups_->threads;
  }
  start_thread(cleanups_, std::move(cleanup));
}

void ConnectedClientManager::start_threads(const StarterTask::Ptr& task,
                                           const std::shared_ptr<Cleanups>& cleanups) {
  for (;;) {
    task->increment_progress();
    Waiting next;
    std::deque<Waiting> dropped;
    {
      MutexLock lock(cleanups->mu);
      for (;;) {
        const auto now = Clock::now();
        const std::optional<Clock::time_point> deadline = cleanups->deadline;
        // After exit, an empty queue ends the starter; at the deadline, whatever is still queued
        // is counted as dropped and moved out, to be destroyed once the lock is released.
        if (deadline && (cleanups->queue.empty() || now >= *deadline)) {
          cleanups->dropped += cleanups->queue.size();
          dropped.swap(cleanups->queue);
          break;
        }
        if (!cleanups->queue.empty()) {
          // A busy clean-up thread takes the oldest once its clean-up has ended, unless that
          // takes longer than the grace.
          const auto due =
              cleanups->threads == 0 ? now : cleanups->queue.front().since + cleanups->grace;
          if (now >= due) {
            next = std::move(cleanups->queue.front());
            cleanups->queue.pop_front();
            ++cleanups->threads;
            break;
          }
          (void)cleanups->waiting.wait_for((deadline ? std::min(due, *deadline) : due) - now);
        } else {
          (void)cleanups->waiting.wait_for(std::chrono::seconds(1));  // the Monitor's look
          task->increment_progress();
        }
      }
    }
    // `run` is empty only when the loop left by the drop path.
    if (!next.run) {
      return;  // the stop: what was dropped goes here, outside the lock
    }
    start_thread(cleanups, std::move(next));
  }
}

void ConnectedClientManager::start_thread(const std::shared_ptr<Cleanups>& cleanups,
                                          Waiting first) {
  // Copied before `first` is moved into the ThreadStart.
  const std::string name = first.name;
  auto thread = concurrent::make_task<std::shared_ptr<ThreadStart>>(name, &run_cleanups);
  auto start = std::make_shared<ThreadStart>(ThreadStart{cleanups, std::move(first)});
  try {
    thread->start(std::move(start));
    // Kept until it has ended (nobody else holds it), when the Monitor's look joins its thread.
    concurrent::Monitor::instance()->add_task(thread);
  } catch (const std::exception& e) {
    thread->stop();
    {
      // The thread counted by the caller never ran, so the count goes back down.
      MutexLock lock(cleanups->mu);
      --cleanups->threads;
    }
    // Through the repeated-line rule, as it would come at every connection's end then. The
    // client's tasks leave at their next poll of their queues; its models stay loaded.
    OXA_LOG_REPEATED(*manager_logger(), logger::kError,
                     "the clean-up " + name + " of a client that went could not be started (" +
                         e.what() + "); its models stay loaded");
  }
}

void ConnectedClientManager::run_cleanups(const CleanupTask::Ptr& task,
                                          std::shared_ptr<ThreadStart> start) {
  const std::shared_ptr<Cleanups> cleanups = start->cleanups;
  Waiting cleanup = std::move(start->first);
  // Lets go of the ThreadStart, so only this frame holds the first clean-up.
  start.reset();
  for (;;) {
    task->increment_progress();
    try {
      // The token is moved into run, so running drops when the clean-up lets go of it rather than
      // when this thread loops.
      cleanup.run(std::move(cleanup.token));
    } catch (const std::exception& e) {
      // Its token went with it; the next clean-ups still run.
      OXA_LOG_REPEATED(*manager_logger(), logger::kError,
                       std::string("a clean-up failed: ") + e.what());
    }
    cleanup = Waiting{};  // its client and token go here, outside the lock
    MutexLock lock(cleanups->mu);
    // Moves exit's deadline on, and does so only once exit has set one.
    cleanups->ended_one();
    // Past the deadline this thread leaves the queue to the starter, which drops it; otherwise it
    // takes the oldest clean-up.
    if (cleanups->queue.empty() || (cleanups->deadline && Clock::now() >= *cleanups->deadline)) {
      --cleanups->threads;
      return;
    }
    cleanup = std::move(cleanups->queue.front());
    cleanups->queue.pop_front();
  }
}

void ConnectedClientManager::Cleanups::ended_one() {
  if (deadline) {
    // Example: with a deadline at 5 s, an end wait of 2 s and most at 6 s, a clean-up ending at
    // 4.5 s gives min(max(5, 6.5), 6) = 6 s.
    deadline = std::min(std::max(*deadline, Clock::now() + kCleanupsEndWait), most);
  }
}

uint64_t ConnectedClientManager::cleanups_running() const {
  // Clean-ups handed over whose tokens are still held, queued ones included.
  MutexLock lock(cleanups_->mu);
  return cleanups_->running;
}

uint64_t ConnectedClientManager::cleanup_threads() const {
  MutexLock lock(cleanups_->mu);
  return cleanups_->threads;
}

std::shared_ptr<conf_mgmnt::proxy::ClientType> ConnectedClientManager::config() const {
  MutexLock lock(mu_);
  return config_;
}

// The process-wide manager; each call logs a trace line.
IConnectedClientManager* get_client_manager() {
  manager_logger()->trace("get_client_manager");
  return &instance();
}

}  // namespace vlt::zeu::proxy::client_manager
