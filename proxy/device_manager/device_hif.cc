// The device's host-interface request path: pushes under the request mutex, the response task
// that hands each answer to its handle, waits, aborts, and the direct requests of bring-up and
// recovery.
#include <oxa/zq_status.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "common/concurrent/fine_timer.h"
#include "common/concurrent/wait_scale.h"
#include "common/metrics/stage_marks.h"
#include "proxy/device_manager/device.h"
#include "proxy/tensor_manager/i_tensor_manager.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using hif_handle::HifHandle;
using sysapi::hif_req_t;
using sysapi::hif_rsp_t;

// A request or answer moves over USB in blocks of this many bytes.
constexpr uint32_t kUsbBlock = 16;

int interface_kind(IOxaIO& io) {
  const auto info = io.get_device_info();
  return info ? info->interface_type : kOxaInterfaceNone;
}

// Writes the 128 request bytes into the queue's request port: 32 words over PCIe, 8 blocks over
// USB, nothing for an interface not set up. The first failed write's status.
int write_request(IOxaIO& io, uint32_t queue, const hif_req_t& request) {
  if (queue >= sysapi::kHifQueueCount) {
    return ZQ_INVALID_VALUE;
  }
  const uint32_t port = sysapi::hif_req_port(queue);
  switch (interface_kind(io)) {
    case kOxaInterfacePcie:
      for (uint32_t i = 0; i < sysapi::kHifRequestWords; ++i) {
        if (const int status = io.reg_write(port, request.word(i), nullptr); status != 0) {
          return status;
        }
      }
      return 0;
    case kOxaInterfaceUsb:
      for (uint32_t at = 0; at < hif_req_t::kBytes; at += kUsbBlock) {
        if (const int status = io.buf_write(port, request.bytes.data() + at, kUsbBlock, nullptr);
            status != 0) {
          return status;
        }
      }
      return 0;
    default:
      return 0;
  }
}

// Reads one 64-byte answer from the queue's response port into `response` (its last 8 bytes
// untouched). The first failed read's status.
int read_response(IOxaIO& io, uint32_t queue, hif_rsp_t& response) {
  if (queue >= sysapi::kHifQueueCount) {
    return ZQ_INVALID_VALUE;
  }
  const uint32_t port = sysapi::hif_rsp_port(queue);
  switch (interface_kind(io)) {
    case kOxaInterfacePcie:
      for (uint32_t i = 0; i < sysapi::kHifResponseWords; ++i) {
        uint32_t word = 0;
        const int status = io.reg_read(port, word, nullptr);
        response.set_word(i, word);
        if (status != 0) {
          return status;
        }
      }
      return 0;
    case kOxaInterfaceUsb:
      for (uint32_t at = 0; at < hif_rsp_t::kReadBytes; at += kUsbBlock) {
        if (const int status = io.buf_read(port, response.bytes.data() + at, kUsbBlock, nullptr);
            status != 0) {
          return status;
        }
      }
      return 0;
    default:
      return 0;
  }
}

// A whole request fits. A depth below 8 rows never has room (its unsigned rule would wrap).
bool has_room(uint32_t occupancy, uint32_t depth) {
  return depth * 4 >= sysapi::kHifRequestWords && sysapi::hif_request_fits(occupancy, depth);
}

// Polls of the room wait made without a pause: a queue that is only briefly full frees a row
// within a few reads. Later polls pause, from kRoomPollFirstPause doubling to kRoomPollMaxPause,
// so that a chip that never makes room (powered off, gone) does not keep a core busy for the
// whole bound. The pauses are not scaled: they set the pace of the polls, not a bound.
constexpr int kRoomPollsWithoutPause = 64;
constexpr std::chrono::microseconds kRoomPollFirstPause{10};
constexpr std::chrono::microseconds kRoomPollMaxPause{1000};

// How a room wait ended when it did not find room.
enum class RoomWaitEnd { kRoom, kTimedOut, kChipGone, kEnding };

// Polls the queue's request occupancy until a request fits, for at most the request path's
// bound: 0, ZQ_ENDPOINT_NOT_REACHABLE when the chip did not make room, reads all ones (gone from
// the bus) or `ending` was set meanwhile (*end says which), ZQ_INVALID_VALUE for a queue outside
// the chip's 64. The caller holds the request mutex.
int wait_for_room(const std::shared_ptr<IOxaIO>& io, uint32_t queue, logger::LoggerFacade& log,
                  const std::string& name, const std::atomic<bool>& ending, RoomWaitEnd* end) {
  *end = RoomWaitEnd::kRoom;
  uint32_t occupancy = 0;
  uint32_t depth = 0;
  if (sysapi::hif_get_req_occupancy(io, queue, &occupancy) != 0 ||
      sysapi::hif_get_req_depth(io, queue, &depth) != 0) {
    return ZQ_INVALID_VALUE;
  }
  log.trace(name, "[MODEL_REQ] OCC ", std::hex, occupancy);
  const auto deadline =
      std::chrono::steady_clock::now() + concurrent::scaled_wait(hif_handle::kHifWaitBound);
  int polls = 0;
  std::chrono::nanoseconds pause = kRoomPollFirstPause;
  while (!has_room(occupancy, depth)) {
    // A chip gone from the bus never makes room, and a device that is ending waits for nothing.
    if (sysapi::hif_occupancy_unreadable(occupancy)) {
      OXA_LOG_REPEATED(log, logger::kError, name, ": hif request queue", queue, "reads all ones");
      *end = RoomWaitEnd::kChipGone;
      return ZQ_ENDPOINT_NOT_REACHABLE;
    }
    if (ending.load()) {
      *end = RoomWaitEnd::kEnding;
      return ZQ_ENDPOINT_NOT_REACHABLE;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      OXA_LOG_REPEATED(log, logger::kError, name, ": no room in hif request queue", queue,
                       "occupancy", occupancy, "depth", depth);
      *end = RoomWaitEnd::kTimedOut;
      return ZQ_ENDPOINT_NOT_REACHABLE;
    }
    if (++polls > kRoomPollsWithoutPause) {
      std::this_thread::sleep_for(std::min(pause, deadline - now));
      pause = std::min<std::chrono::nanoseconds>(pause * 2, kRoomPollMaxPause);
    }
    const uint32_t before = occupancy;
    (void)sysapi::hif_get_req_occupancy(io, queue, &occupancy);
    // Once per change: a full queue is polled many times until the bound, and a line per read
    // would fill the disk with the same line at trace level.
    if (occupancy != before) {
      log.trace(name, "[MODEL_REQ] OCC ", std::hex, occupancy);
    }
  }
  return 0;
}

void log_occupancy(const std::shared_ptr<IOxaIO>& io, uint32_t queue, logger::LoggerFacade& log,
                   const std::string& name) {
  // Two register reads through the driver for a trace line: not made when it is not written.
  if (log.level() > logger::kTrace) {
    return;
  }
  uint32_t occupancy = 0;
  uint32_t depth = 0;
  (void)sysapi::hif_get_req_occupancy(io, queue, &occupancy);
  (void)sysapi::hif_get_req_depth(io, queue, &depth);
  log.trace(name, "[MODEL_REQ] OCC ", std::hex, occupancy, "[MODEL_REQ] ROW ", depth);
}

bool refuses_requests(ENDPOINT_STATE state) {
  return state == ENDPOINT_STATE_NOT_RESPONDING || state == ENDPOINT_STATE_NOT_READY ||
         state == ENDPOINT_STATE_REINIT_FAILED;
}

void pause(std::chrono::nanoseconds d) { std::this_thread::sleep_for(concurrent::scaled_wait(d)); }

}  // namespace

int Device::push_hif_req(HifHandlePtr handle) {
  if (!handle) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": no hif handle to push");
    return ZQ_INVALID_HOST_PTR;
  }
  if (refuses_requests(get_device_state()) || ending_.load()) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_,
                     "Device is in bad state not pushing hif req");
    return ZQ_ENDPOINT_NOT_REACHABLE;
  }
  const uint32_t cmd_id = handle->get_cmd_id();
  const uint64_t answer_kind = AnswerSchedule::kind_of(*handle->get_req());
  std::chrono::steady_clock::time_point first_look;
  int status = 0;
  bool written = false;
  RoomWaitEnd end = RoomWaitEnd::kRoom;
  {
    MutexLock lock(hif_req_mutex_);
    status = wait_for_room(io_, handle->get_qid(), *logger_, name_, ending_, &end);
    // Looked at again under the request mutex: the end of requests takes that mutex before it
    // aborts the registered ones, so a request is either registered before (and aborted) or
    // refused here.
    if (status == 0 && ending_.load()) {
      status = ZQ_ENDPOINT_NOT_REACHABLE;
      end = RoomWaitEnd::kEnding;
    }
    if (status == 0) {
      logger_->debug(name_, "pushing hif req cmd_id:", std::hex, cmd_id);
      hif_handle_map_->set(cmd_id, handle);
      // An unloaded model's answers say nothing of the next one's in its slot.
      const uint16_t code = handle->get_req()->code();
      if (code == sysapi::kHifVisionUnload || code == sysapi::kHifLlmUnload) {
        answer_schedule_.forget_slot(AnswerSchedule::slot_of(answer_kind));
      }
      // Noted before the write: its answer may be dispatched as soon as the last word is in.
      first_look = answer_schedule_.pushed(cmd_id, answer_kind, std::chrono::steady_clock::now(),
                                        concurrent::scaled_wait(kResponsePoll));
      written = true;
      const int kind = interface_kind(*io_);
      if (kind == kOxaInterfacePcie) {
        logger_->debug(name_, "sending hif via PCIE");
      } else if (kind == kOxaInterfaceUsb) {
        logger_->debug(name_, "sending hif via USB");
      }
      status = write_request(*io_, handle->get_qid(), *handle->get_req());
      log_occupancy(io_, handle->get_qid(), *logger_, name_);
    }
  }
  if (!written) {
    if (end == RoomWaitEnd::kChipGone) {
      mark_not_responding("its request queue reads all ones");
    }
    return status;
  }
  look_alarm_.look_by(first_look);
  if (status != 0) {
    // Nothing will answer a request that did not go out: take the handle back (unless an
    // abort already did), so that the device does not count it as executing and a waiter hears
    // at once.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": hif req write failed cmd_id:", std::hex,
                     cmd_id, std::dec, "status", status);
    answer_schedule_.forget(cmd_id);
    {
      MutexLock lock(hif_rsp_mutex_);
      const auto registered = hif_handle_map_->get(cmd_id);
      if (registered && *registered == handle) {
        hif_handle_map_->erase(cmd_id);
        handle->set_promise_value(hif_handle::kHifRequestAborted);
      }
    }
    // The driver refused to write into the chip's request queue: the requests already written
    // will not be answered either.
    mark_not_responding("the driver refused a request write");
  }
  return status;
}

void Device::mark_not_responding(const char* why) {
  {
    RecursiveMutexLock lock(state_mutex_);
    const auto state = static_cast<ENDPOINT_STATE>(state_.load());
    // Out of service already, or being brought up or back (host sleep): reads of a chip that is
    // powered down tell nothing, and the bring-up decides the state.
    if (refuses_requests(state) || state == ENDPOINT_STATE_BAD) {
      return;
    }
    state_.store(ENDPOINT_STATE_NOT_RESPONDING);
  }
  logger_->error(name_, ": the chip is gone (", why, "): device marked not responding");
  (void)abort_pending_hif_requests();
}

void Device::end_requests() {
  ending_.store(true);
  // A push past its first look registers its request under the request mutex and looks again:
  // once this lock was had, every request is registered (and aborted below) or refused.
  { MutexLock lock(hif_req_mutex_); }
  (void)abort_pending_hif_requests();
  (void)abort_queued_flows();
  // An inference waiting for a buffer set whose borrowers will never give it back (their model
  // gone, or their answers aborted here after the set went to another) would hold its task.
  std::shared_ptr<tensor_manager::ITensorManager> tensors;
  {
    MutexLock lock(lifecycle_mutex_);
    tensors = tensor_manager_;
  }
  if (tensors) {
    tensors->exit();
  }
}

int Device::push_hif_req_sync(HifHandlePtr) {
  logger_->debug(name_, "Device::push_hif_req_sync");
  return 0;
}

int Device::wait_for_hif_resp(HifHandlePtr handle, uint32_t) {
  logger_->debug(name_, "Device::wait_for_hif_resp");
  if (!handle) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": no hif handle to wait for");
    return ZQ_INVALID_HOST_PTR;
  }
  if (handle->wait_for_future() != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, "hif req timeout");
    return hif_handle::kHifWaitTimedOut;
  }
  switch (handle->get_from_future()) {
    case hif_handle::kHifAnswerStored:
      logger_->trace(name_, "got hif response");
      return 0;
    case hif_handle::kHifRequestAborted:
      OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, "hif aborted");
      return hif_handle::kHifAborted;
    default:
      OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, "hif pop might have failed");
      return hif_handle::kHifPopFailed;
  }
}

int Device::abort_pending_hif_requests() {
  MutexLock lock(hif_rsp_mutex_);
  for (const uint32_t cmd_id : hif_handle_map_->keys()) {
    answer_schedule_.forget(cmd_id);
    if (const auto handle = hif_handle_map_->take(cmd_id)) {
      (*handle)->set_promise_value(hif_handle::kHifRequestAborted);
      logger_->trace(name_, "aborting flow.");
    }
  }
  return 0;
}

bool Device::is_executing() {
  const uint32_t outstanding = hif_handle_map_->size();
  logger_->debug(name_, "device is executing:", outstanding, "number of requests");
  return outstanding != 0;
}

void Device::process_hif_responses(const DeviceTask::Ptr& task) {
  logger_->trace(name_, ": hif_req_processing_task");
  const std::shared_ptr<IOxaIO> io = io_;
  // The 100 us pause between looks at the response queue is meant as 100 us, not the 150 us and
  // more a thread's default timer slack makes of it: every answer would wait that much longer.
  // The same for the end of a longer sleep through a request's time on the chip.
  const concurrent::FineTimerScope fine_timer;
  // When the look after the last wait was planned (a late wake-up does not move it).
  auto planned = std::chrono::steady_clock::now();
  while (true) {
    task->increment_progress();
    if (task->stop_requested()) {
      break;
    }
    const auto look_pause = concurrent::scaled_wait(kResponsePoll);
    const auto bound = concurrent::scaled_wait(kQueuePoll);
    // Idle while nothing is outstanding, until a push asks for a look. The bound lets a stop end
    // the task.
    if (hif_handle_map_->size() == 0) {
      look_alarm_.sleep_until(std::chrono::steady_clock::time_point::max(), bound, &planned);
      continue;
    }
    if (refuses_requests(get_device_state())) {
      pause(kResponsePoll);
      continue;
    }
    // Taken before the read: an answer this look does not see came after it.
    const auto looked = std::chrono::steady_clock::now();
    uint32_t occupancy = 0;
    (void)sysapi::hif_get_rsp_occupancy(io, sysapi::kHifServiceQueue, &occupancy);
    if (sysapi::hif_occupancy_unreadable(occupancy)) {
      // No answer will come from a chip gone from the bus: its waiters hear at once.
      mark_not_responding("its response queue reads all ones");
      continue;
    }
    if (!sysapi::hif_response_ready(occupancy)) {
      // Looks at every pause while an answer may be due; through the part of a request's time
      // on the chip in which its kind's answers did not come, it sleeps (a chip that takes
      // milliseconds would otherwise cost a look per pause). A push asking for an earlier look
      // ends the sleep then.
      look_alarm_.sleep_until(answer_schedule_.missed(planned, looked, look_pause), bound, &planned);
      continue;
    }
    dispatch_one_response(*io, planned, looked);
  }
  logger_->trace(name_, ": hif_req_processing_task terminated");
}

void Device::dispatch_one_response(IOxaIO& io, std::chrono::steady_clock::time_point planned,
                                   std::chrono::steady_clock::time_point looked) {
  MutexLock lock(hif_rsp_mutex_);
  auto response = std::make_shared<hif_rsp_t>();
  (void)read_response(io, sysapi::kHifServiceQueue, *response);
  const uint32_t cmd_id = response->cmd_id();
  const auto handle = hif_handle_map_->get(cmd_id);
  if (!handle) {
    // Matching is by word 0 alone: an answer nobody waits for is dropped.
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, "cmd_id doest exists: ", std::hex, cmd_id,
                     " Something is wrong, marking device as bad.");
    return;
  }
  // Out of the map before its waiter wakes: an answered request is no longer outstanding.
  logger_->debug(name_, "hif command ids to remove: ", std::hex, cmd_id);
  answer_schedule_.answered(cmd_id, planned, looked);
  last_answer_look_.store(planned.time_since_epoch().count(), std::memory_order_relaxed);
  hif_handle_map_->erase(cmd_id);
  (*handle)->set_rsp(std::move(response));
  OXA_STAGE_MARK(kAnswerDispatched);
  (*handle)->set_promise_value(hif_handle::kHifAnswerStored);
}

int Device::write_hif_req_direct(std::shared_ptr<IOxaIO> io, uint32_t queue,
                                 const hif_req_t& request) {
  if (!io) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": no I/O object for a direct hif request");
    return ZQ_INVALID_HOST_PTR;
  }
  MutexLock lock(hif_req_mutex_);
  RoomWaitEnd end = RoomWaitEnd::kRoom;
  int status = wait_for_room(io, queue, *logger_, name_, ending_, &end);
  if (status != 0) {
    return status;
  }
  status = write_request(*io, queue, request);
  log_occupancy(io, queue, *logger_, name_);
  if (status != 0) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_, ": direct hif req write failed, status",
                     status);
  }
  return status;
}

int Device::read_hif_rsp_direct(std::shared_ptr<IOxaIO> io, hif_rsp_t* response) {
  if (!io || response == nullptr) {
    OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                     ": no I/O object or response for a direct hif answer");
    return ZQ_INVALID_HOST_PTR;
  }
  uint32_t occupancy = 0;
  (void)sysapi::hif_get_rsp_occupancy(io, sysapi::kHifServiceQueue, &occupancy);
  uint32_t polls = 0;
  while (!sysapi::hif_response_ready(occupancy) || sysapi::hif_occupancy_unreadable(occupancy)) {
    // Nothing comes from a chip gone from the bus, and an ending device waits for nothing.
    if (sysapi::hif_occupancy_unreadable(occupancy) || ending_.load()) {
      OXA_LOG_REPEATED(*logger_, logger::kError, name_,
                       ": no direct hif answer: the chip reads all ones or the device ends");
      return hif_handle::kHifPopFailed;
    }
    (void)sysapi::hif_get_rsp_occupancy(io, sysapi::kHifServiceQueue, &occupancy);
    pause(kDirectAnswerPoll);
    if (++polls >= kDirectAnswerPolls) {
      OXA_LOG_REPEATED(*logger_, logger::kError, name_, "MCP didnt Responded for MODEL LOAD");
      return hif_handle::kHifPopFailed;
    }
  }
  return read_response(*io, sysapi::kHifServiceQueue, *response);
}

int Device::write_hif_req_fifo(const std::shared_ptr<IOxaIO>& io, uint32_t queue,
                               const hif_req_t& request) {
  if (!io) {
    return ZQ_INVALID_HOST_PTR;
  }
  logger_->trace(name_, interface_kind(*io) == kOxaInterfaceUsb ? "using USB " : "using PCIe ");
  if (queue >= sysapi::kHifQueueCount) {
    return ZQ_INVALID_VALUE;
  }
  (void)write_request(*io, queue, request);
  return 0;
}

int Device::read_hif_rsp_fifo(const std::shared_ptr<IOxaIO>& io, uint32_t queue,
                              hif_rsp_t* response) {
  if (!io || response == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  logger_->trace(name_, interface_kind(*io) == kOxaInterfaceUsb ? "using USB " : "using PCIe ");
  if (queue >= sysapi::kHifQueueCount) {
    return ZQ_INVALID_VALUE;
  }
  (void)read_response(*io, queue, *response);
  return 0;
}

int Device::flush_hif_queue(const std::shared_ptr<IOxaIO>& io, uint32_t queue) {
  logger_->debug(name_, "flushing hif queue ", queue, " ...");
  if (!io) {
    return ZQ_INVALID_HOST_PTR;
  }
  uint32_t request_occupancy = 0;
  uint32_t occupancy = 0;
  if (sysapi::hif_get_req_occupancy(io, queue, &request_occupancy) != 0 ||
      sysapi::hif_get_rsp_occupancy(io, queue, &occupancy) != 0) {
    return ZQ_INVALID_VALUE;
  }
  logger_->trace(name_, "initial req_occ_cnt:", std::hex, request_occupancy);
  logger_->trace(name_, "initial rsp_occ_cnt:", std::hex, occupancy);
  while (occupancy != 0) {
    hif_rsp_t scratch;
    (void)read_hif_rsp_fifo(io, queue, &scratch);
    const uint32_t before = occupancy;
    (void)sysapi::hif_get_rsp_occupancy(io, queue, &occupancy);
    logger_->debug(name_, "rsp_occ_cnt:", std::hex, occupancy);
    // A read that leaves the occupancy where it was (no interface yet, a chip that reads all
    // ones) would spin for ever.
    if (occupancy >= before) {
      logger_->error(name_, ": hif queue", queue, "does not drain, rsp_occ_cnt:", std::hex,
                     occupancy);
      return ZQ_ENDPOINT_NOT_REACHABLE;
    }
  }
  logger_->info(name_, "flushed hif queue", queue);
  return 0;
}

}  // namespace vlt::zeu::proxy::device_manager
