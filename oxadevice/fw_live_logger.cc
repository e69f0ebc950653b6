/*
 * Runs one background task per configured processor, each following that processor's firmware log
 * ring through its own device runtime and FwLogReadRequest. create_logging_task records an Entry
 * that holds the task and its argument. start_logging_tasks launches the entries not yet started,
 * stop_logging_tasks stops each entry's TaskControl and its task, and wait_logging_tasks joins the
 * started ones. Apart from the chip I/O, a running task shares only its TaskControl with the
 * logger, which carries a stop into the request's follow loop and into the idle wait after it.
 */
#include "oxadevice/fw_live_logger.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "common/concurrent/wait_scale.h"
#include "conf_mgmnt/proxy_config.h"
#include "oxadevice/fw_log_layout.h"
#include "oxadevice/oxa2_device.h"

namespace vlt::zeu::oxadevice::oxa2device {

// The request is copied out under the lock and stopped after releasing it, so request->stop never
// runs while mu_ is held. Because stopped_ is set under the same lock that attach uses, a stop is
// seen whether it comes before or after the request is attached.
void FwLiveLogger::TaskControl::stop() {
  std::shared_ptr<FwLogReadRequest> request;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    request = request_;
  }
  cv_.signal_all();
  if (request) {
    request->stop();
  }
}

void FwLiveLogger::TaskControl::attach(const std::shared_ptr<FwLogReadRequest>& request) {
  bool stopped = false;
  {
    MutexLock lock(mu_);
    request_ = request;
    stopped = stopped_;
  }
  // The stop came before attach, so the request is stopped before run is called on it.
  if (stopped) {
    request->stop();
  }
}

bool FwLiveLogger::TaskControl::wait_stopped(std::chrono::nanoseconds step) {
  MutexLock lock(mu_);
  return cv_.wait_for(step, [this]() NO_THREAD_SAFETY_ANALYSIS { return stopped_; });
}

FwLiveLogger::FwLiveLogger(std::shared_ptr<IOxaIO> io, std::string device_name)
    : FwLiveLogger(std::move(io), std::move(device_name),
                   conf_mgmnt::proxy::get_proxy_config().fw_live_logging) {}

FwLiveLogger::FwLiveLogger(std::shared_ptr<IOxaIO> io, std::string device_name,
                           conf_mgmnt::proxy::FwLoggerConfigParams config, Folders folders)
    : io_(std::move(io)),
      device_name_(std::move(device_name)),
      config_(std::move(config)),
      folders_(std::move(folders)),
      logger_(logger::get_logger("FwLiveLogger_" + device_name_)) {
  logger_->info("Firmware logger instance created");
}

FwLiveLogger::~FwLiveLogger() { stop_logging_tasks(); }

int FwLiveLogger::proc_id_of(const std::string& name) { return fwlog::proc_id_of(name); }

std::string FwLiveLogger::proc_name_of(int proc_id) {
  std::string name = fwlog::proc_name(proc_id);
  if (name.empty()) {
    logger_->error("Invalid Proc_id", proc_id);
  }
  return name;
}

void FwLiveLogger::create_logging_tasks() {
  logger_->info("setting fw log level as", config_.log_level);
  for (const std::string& name : config_.proc_list) {
    logger_->info("creating logging task for ", name);
    const int id = proc_id_of(name);
    logger_->info("proc_id ", id);
    // proc_id_of gives -1 for unknown names and for "mcp1", so such an entry makes no task and the
    // rest of the list is still handled.
    if (id < 0) {
      logger_->error("no processor is named", name);
      continue;
    }
    create_logging_task(id, name);
  }
}

void FwLiveLogger::create_logging_task(int proc_id, const std::string& proc_name) {
  logger_->info("launching thread for fw_logging for proc", proc_id);
  Entry entry;
  // Task names join device and processor: device "d0" and processor "nnp3" give
  // "d0_device_live_logging_nnp3".
  entry.task = concurrent::make_task<TaskState>(device_name_ + "_device_live_logging_" + proc_name,
                                                &FwLiveLogger::live_logging_task);
  // The state carries its own copies of the logger's fields plus a fresh TaskControl, so the task
  // body never touches this object. The entry holds the same control pointer, which is how
  // stop_logging_tasks reaches the running task.
  entry.state = {io_,
                 device_name_,
                 folders_,
                 proc_id,
                 config_.ddr_log_en,
                 proc_name,
                 std::make_shared<TaskControl>()};
  // Only the push needs the lock; the task and its state are built outside it.
  MutexLock lock(mu_);
  tasks_.push_back(std::move(entry));
}

void FwLiveLogger::start_logging_tasks() {
  MutexLock lock(mu_);
  for (Entry& e : tasks_) {
    // The started flag keeps repeated calls from starting a task twice; wait_logging_tasks clears
    // it again.
    if (!e.started) {
      e.task->start(e.state);
      e.started = true;
    }
  }
}

void FwLiveLogger::stop_logging_tasks() {
  MutexLock lock(mu_);
  for (Entry& e : tasks_) {
    // The control is stopped first so that a task blocked in run or in its idle wait is woken, not
    // only flagged. Entries not yet started are reached too: if such a task is started later,
    // attach finds the control stopped and stops its request at once.
    e.state.control->stop();
    e.task->stop();
  }
}

void FwLiveLogger::wait_logging_tasks() {
  // Tasks are copied out under the lock and joined after it, so a long join does not hold mu_
  // against stop_logging_tasks or task_count.
  std::vector<TaskPtr> started;
  {
    MutexLock lock(mu_);
    for (Entry& e : tasks_) {
      if (e.started) {
        started.push_back(e.task);
        // Cleared so that a later start_logging_tasks starts the entry again.
        e.started = false;
      }
    }
  }
  for (const TaskPtr& task : started) {
    (void)task->join();
  }
}

size_t FwLiveLogger::task_count() {
  MutexLock lock(mu_);
  return tasks_.size();
}

void FwLiveLogger::live_logging_task(concurrent::Task<TaskState>::Ptr task, TaskState state) {
  // fw_log ends with "/", so "./fw_log/" and device "d0" give "./fw_log/d0/", the folder the
  // request writes its files into.
  const std::string folder = state.folders.fw_log + state.device_name + "/";
  // A folder that cannot be made ends this task only (the error leaves the body and is logged).
  std::filesystem::create_directories(folder);
  // Each task has its own device runtime over the shared I/O.
  auto device = std::make_shared<Oxa2Device>(state.io);
  auto request = std::make_shared<FwLogReadRequest>(1, device, state.proc_id,
                                                    state.folders.log_info, state.ddr, folder);
  // Attached before run so that any later stop reaches the follow loop.
  state.control->attach(request);
  request->run();
  // run ends when stopped or when the log file cannot be opened: idle until stopped.
  while (!task->stop_requested()) {
    task->increment_progress();
    // The loop ends within one wait step of a stop, whichever of stop_requested or the control's
    // flag shows it first; each step also reports progress.
    if (state.control->wait_stopped(concurrent::scaled_wait(std::chrono::seconds(1)))) {
      break;
    }
  }
}

}  // namespace vlt::zeu::oxadevice::oxa2device
