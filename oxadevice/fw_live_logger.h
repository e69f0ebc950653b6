// FwLiveLogger: follows the firmware log rings of one chip's configured processors while the
// service runs, one logging task per processor, each writing the decoded lines to
// "<fw_log>/<device name>/<processor>_log[_ddr].txt".
//
// Threads: the owner (the device's bring-up and exit) creates, starts and stops the tasks from
// one thread; each task runs its own device runtime and log request on its own thread and shares
// only the chip I/O, which serialises its accesses. Owned by a std::shared_ptr. Destroying the
// logger stops its tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/mutex.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "conf_mgmnt/device_manager_config.h"
#include "oxadevice/fw_log_read_request.h"
#include "oxadevice/i_oxa_io.h"

namespace vlt::zeu::oxadevice::oxa2device {

// Where the message tables are read and the log files written, relative to the working directory
// unless absolute.
struct FwLogFolders {
  std::string log_info = "./log_info";
  std::string fw_log = "./fw_log/";  // with its trailing "/"
};

class FwLiveLogger : public std::enable_shared_from_this<FwLiveLogger> {
 public:
  using Folders = FwLogFolders;

  // Takes the processor list, the DDR flag and the level from the configuration's
  // fw_live_logging section.
  FwLiveLogger(std::shared_ptr<IOxaIO> io, std::string device_name);
  FwLiveLogger(std::shared_ptr<IOxaIO> io, std::string device_name,
               conf_mgmnt::proxy::FwLoggerConfigParams config, Folders folders = {});
  ~FwLiveLogger();
  FwLiveLogger(const FwLiveLogger&) = delete;
  FwLiveLogger& operator=(const FwLiveLogger&) = delete;

  // One task per configured processor name, in list order; a name without a processor id is
  // skipped with an error line.
  void create_logging_tasks();
  // A task, not yet started, for processor `proc_id` named `proc_name`.
  void create_logging_task(int proc_id, const std::string& proc_name);
  // Starts every created task that is not running yet.
  void start_logging_tasks();
  // Asks every task to stop: each leaves its follow loop or its idle wait within one step.
  void stop_logging_tasks();
  // Waits until every started task has ended (call after stop_logging_tasks).
  void wait_logging_tasks();
  [[nodiscard]] size_t task_count();

  // The processor id of a configurable name, -1 for others ("mcp1" included).
  [[nodiscard]] static int proc_id_of(const std::string& name);
  // The processor's name; empty, with an error line, for an id outside 0 to 13.
  [[nodiscard]] std::string proc_name_of(int proc_id);

 private:
  // What a stop must reach in a running task: its request, once made, and its idle wait.
  class TaskControl {
   public:
    void stop();
    // Keeps the task's request so that stop can end its follow loop; stops it at once when
    // the stop came first.
    void attach(const std::shared_ptr<FwLogReadRequest>& request);
    // Waits up to `step` for a stop; true once stopped.
    bool wait_stopped(std::chrono::nanoseconds step);

   private:
    Mutex mu_;
    CondVar cv_{&mu_};
    bool stopped_ GUARDED_BY(mu_) = false;
    std::shared_ptr<FwLogReadRequest> request_ GUARDED_BY(mu_);
  };

  // A task's argument: everything its body needs, so that a running task does not keep the
  // logger alive.
  struct TaskState {
    std::shared_ptr<IOxaIO> io;
    std::string device_name;
    Folders folders;
    int proc_id = 0;
    bool ddr = false;
    std::string proc_name;
    std::shared_ptr<TaskControl> control;
  };
  using TaskPtr = std::shared_ptr<concurrent::Task<TaskState>>;
  struct Entry {
    TaskPtr task;
    TaskState state;
    bool started = false;
  };

  static void live_logging_task(concurrent::Task<TaskState>::Ptr task, TaskState state);

  const std::shared_ptr<IOxaIO> io_;
  const std::string device_name_;
  const conf_mgmnt::proxy::FwLoggerConfigParams config_;
  const Folders folders_;
  logger::LoggerPtr logger_;
  Mutex mu_;
  std::vector<Entry> tasks_ GUARDED_BY(mu_);
};

}  // namespace vlt::zeu::oxadevice::oxa2device
