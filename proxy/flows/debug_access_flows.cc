/*
 * Carries out debug accesses to chips for a client request: register, word and block reads and
 * writes, all six kinds in one flow class and chosen by an Access value. init decodes the endpoint
 * mask, address, size and value from the request, and refuses bad block sizes by storing a status.
 * run submits the flow; begin looks up every device of the mask and accesses each one, keeping the
 * first failing status; wait settles the state for each kind. finish builds the answer from the
 * stored status, the read value or the read block, and sends it through the client. Failures found
 * before finish travel in the flow's status, its state and access_status_, never in init's return,
 * which is 0 on every path.
 */
#include "proxy/flows/debug_access_flows.h"

#include <oxa/zq_status.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <ios>
#include <utility>

#include "common/logging/logger_facade.h"
#include "common/utils/bounded_copy.h"

namespace vlt::zeu::proxy::flows {

using device_manager::IDevice;

namespace {

// The work type of the register read; the others follow in the order of Access.
constexpr int32_t kFirstWorkType = 20;
// Indexed by the Access value, in the same order the work types follow from kFirstWorkType.
constexpr std::array<const char*, 6> kLoggerNames = {
    "SondarRegReadFlow", "SondarRegWriteFlow", "SondarMemReadFlow",
    "SondarMemWriteFlow", "SondarBlkReadFlow", "SondarBlkWriteFlow"};

}  // namespace

// Derives the work type and logger name from the access kind: an Access whose value is 2 gets work
// type 22 and the logger "SondarMemReadFlow".
SondarAccessFlow::SondarAccessFlow(std::string instance_name,
                                   std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client,
                                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                   ManagerPtr manager, Access access)
    : SondarAccessFlow(std::move(instance_name), std::move(request), std::move(payload),
                       std::move(client), std::move(parent_flow), work_id, std::move(manager),
                       access, kFirstWorkType + static_cast<int32_t>(access),
                       kLoggerNames[static_cast<std::size_t>(access)]) {}

// No device goes to the base class; begin looks the devices up by mask instead.
SondarAccessFlow::SondarAccessFlow(std::string instance_name,
                                   std::shared_ptr<protocol::proxy_req> request, PayloadPtr payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client,
                                   std::shared_ptr<IFlow> parent_flow, uint64_t work_id,
                                   ManagerPtr manager, Access access, int32_t work_type,
                                   const char* logger_name)
    : DeviceQueryFlow(std::move(instance_name), std::move(request), std::move(payload),
                      std::move(client), std::move(parent_flow), work_id, work_type, nullptr,
                      std::move(manager), logger_name),
      access_(access) {
  if (access_ == Access::kBlkRead) {
    log().trace(get_instance_name(), ": constructor called");
  } else {
    log().debug(get_instance_name(), ": constructor called");
  }
}

int SondarAccessFlow::init() {
  const auto& request = get_request();
  // Without a request nothing is decoded: mask, address, size and value are left as they are.
  if (!request) {
    return 0;
  }
  mask_ = request->u.sondar.ep_id;
  const bool writes = access_ == Access::kRegWrite || access_ == Access::kMemWrite ||
                      access_ == Access::kBlkWrite;
  // Writes keep only the low 32 bits of the address, so 0x120000010 becomes 0x20000010; reads use
  // all 64 bits.
  address_ = writes ? (request->u.sondar.addr & 0xFFFFFFFFULL) : request->u.sondar.addr;
  // Word accesses always move 4 bytes; only block accesses take their length from the request.
  size_ = is_block() ? request->u.blk.size : 4;
  value_ = (access_ == Access::kRegWrite || access_ == Access::kMemWrite) ? request->u.sondar.value
                                                                          : 0;
  // A refused read is still submitted by run, because init leaves the state WORKING; where
  // keeps_status holds, begin then sees the non-zero status, fails the flow without touching a
  // device, and finish answers ZQ_INVALID_VALUE.
  if (access_ == Access::kBlkRead && (size_ == 0 || size_ > protocol::kMaxBlockReadSize)) {
    // Refused before anything is allocated; answered from finish on the device manager's task.
    // An empty read has nothing to answer with, and its caller waits for an answer.
    if (size_ == 0) {
      OXA_LOG_REPEATED(log(), logger::kError, get_instance_name(),
                         ": block read of 0 bytes");
    } else {
      OXA_LOG_REPEATED(log(), logger::kError, get_instance_name(),
                         ": block read of ", size_, " bytes is above the limit of ",
                         protocol::kMaxBlockReadSize);
    }
    set_status(ZQ_INVALID_VALUE);
    return 0;
  }
  if (access_ == Access::kBlkWrite) {
    // The payload must cover the whole block: a size of 8 with 5 payload bytes is refused, while a
    // longer payload is accepted and only its first size_ bytes are copied.
    if (get_payload_size() < size_) {
      // Writing the missing bytes would put undefined service memory on the chip.
      OXA_LOG_REPEATED(log(), logger::kError, get_instance_name(),
                         ": block write of ", size_, " bytes carries only ", get_payload_size());
      set_status(ZQ_INVALID_VALUE);
      return 0;
    }
    // The block moves into the flow's own buffer_, which begin writes from and finish clears; a
    // size of 0 leaves it empty with no copy.
    buffer_.resize(size_);
    if (size_ > 0) {
      (void)utils::vlt_memcpy(buffer_.data(), buffer_.size(), payload()->data(), payload()->size(),
                              size_);
    }
  }
  // Register and block reads start with 0 stored explicitly as their status, which wait and finish
  // later return.
  if (access_ == Access::kRegRead || access_ == Access::kBlkRead) {
    set_status(0);
  }
  return 0;
}

int SondarAccessFlow::run() {
  // For kinds that keep their status, a flow that is no longer WORKING, such as an aborted one, is
  // not submitted and run reports its stored status; otherwise run submits the flow and reports
  // the status it holds, which is 0 or the one init stored.
  if (keeps_status()) {
    if (get_state() != FLOW_WORKING) {
      return get_status();
    }
    (void)submit(shared_from_this());
    log().debug(get_instance_name(), ": flow submitted to device");
    return get_status();
  }
  // Kinds that do not keep a status report only 0 or ZQ_INTERNAL_ERROR from run, never a device
  // status.
  if (ended_badly()) {
    log().debug("flow is not successful ", static_cast<int32_t>(get_state()));
    return ZQ_INTERNAL_ERROR;
  }
  (void)submit(shared_from_this());
  log().debug(get_instance_name(), ": flow submitted to device");
  return 0;
}

int SondarAccessFlow::access(IDevice& device) {
  // Times this one device's access; with several devices in the mask, each call overwrites
  // elapsed_ms_, so finish reports the last device's time.
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  switch (access_) {
    case Access::kRegRead:
      status = device.reg_read(address_, &value_, nullptr);
      log().debug("device->reg_read() is called");
      log().debug("reg_read for: *0x", std::hex, address_, " and value: ", value_, std::dec);
      break;
    case Access::kRegWrite:
      status = device.reg_write(address_, value_, nullptr);
      log().debug("reg_write for: *0x", std::hex, address_, " and value: ", value_, std::dec);
      break;
    case Access::kMemRead:
      buffer_.assign(4, 0);
      status = device.buf_read(address_, buffer_.data(), 4, nullptr);
      log().debug("mem_read for: *0x", std::hex, address_, std::dec, " and value ",
                  static_cast<const void*>(buffer_.data()));
      break;
    case Access::kMemWrite: {
      uint8_t word[4] = {};
      // The word is value_'s four bytes in host byte order; if the copy fails, the failure is
      // logged and nothing is written to the device.
      if (const int rc = utils::vlt_memcpy(word, sizeof(word), &value_, sizeof(value_), 4);
          rc != 0) {
        log().error("vlt_memcpy failed zq_status_code: ", rc);
        return 0;
      }
      status = device.buf_write(address_, word, sizeof(word), nullptr);
      log().debug("mem_write for: *0x", std::hex, address_, "= on epid: ", mask_,
                  " and value: ", value_, std::dec);
      break;
    }
    case Access::kBlkRead:
      // Each device's read refills buffer_ from zero, so after a mask of several devices buffer_
      // holds the last device's bytes.
      buffer_.assign(size_, 0);
      status = device.buf_read(address_, buffer_.data(), size_, nullptr);
      log().debug("blk_read for: *0x", std::hex, address_, std::dec, " and value ",
                  static_cast<const void*>(buffer_.data()));
      break;
    case Access::kBlkWrite:
      // Writes the block that init copied from the payload, the same bytes to every device of the
      // mask.
      status = device.buf_write(address_, buffer_.data(), size_, nullptr);
      log().debug("blk_write for: *0x", std::hex, address_, " on epid ", mask_, std::dec);
      break;
  }
  elapsed_ms_ = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
  return status;
}

int SondarAccessFlow::begin() {
  if (keeps_status()) {
    // A non-zero status here comes from init's refusal or an abort: a block read of 0 bytes
    // arrives with ZQ_INVALID_VALUE, is failed without any device access, and returns that status.
    if (get_state() != FLOW_WORKING || get_status() != 0) {
      // Refused in init, or aborted: nothing is accessed.
      set_state(FLOW_FAILURE);
      return get_status();
    }
  } else if (ended_badly()) {
    log().debug("flow is not successful ", static_cast<int32_t>(get_state()));
    return ZQ_INTERNAL_ERROR;
  }
  if (access_ == Access::kRegRead) {
    log().debug("ep_id ", mask_);
  }
  const auto devices = devices_by_mask(mask_);
  if (!devices) {
    OXA_LOG_REPEATED(log(), logger::kError,
                       is_block() ? "device_id= " : "device_id: ", mask_,
                       " could not be fetched through device manager");
    set_state(FLOW_FAILURE);
    // Block kinds store and return ZQ_ENDPOINT_NOT_AVAILABLE; a register read stores
    // ZQ_INTERNAL_ERROR; the other kinds return ZQ_INTERNAL_ERROR without storing it.
    if (is_block()) {
      set_status(ZQ_ENDPOINT_NOT_AVAILABLE);
      return ZQ_ENDPOINT_NOT_AVAILABLE;
    }
    if (access_ == Access::kRegRead) {
      set_status(ZQ_INTERNAL_ERROR);
    }
    return ZQ_INTERNAL_ERROR;
  }
  // Deviation from the documented flow, which leaves the accesses' results unexamined: a chip
  // that could not be reached (the host asleep, the chip being reinitialised or lost) would be
  // answered as success with made-up zeros. Every device of the mask is still accessed; the
  // answer carries the first failing device's status.
  for (const auto& device : *devices) {
    // With devices answering 0, 5 and 7, all three are accessed and access_status_ ends as 5.
    const int status = access(*device);
    if (status != 0 && access_status_ == 0) {
      access_status_ = status;
    }
  }
  if (access_status_ != 0) {
    log().debug(get_instance_name(), ": device access failed, status ", access_status_);
    set_state(FLOW_FAILURE);
    // Only kinds that keep their status store the device's code; for the others, finish still
    // picks the code up from access_status_.
    if (keeps_status()) {
      set_status(access_status_);
    }
    return access_status_;
  }
  if (access_ != Access::kBlkWrite) {
    log().debug(get_instance_name(), ": flow submitted");
  }
  // Kept-status kinds stay WORKING here and return the stored status, leaving their state to later
  // steps.
  if (keeps_status()) {
    return get_status();
  }
  set_state(FLOW_SUCCESS);
  return 0;
}

int SondarAccessFlow::wait() {
  switch (access_) {
    case Access::kRegRead:
      log().debug(get_instance_name(), ": flow wait success");
      return get_status();
    case Access::kBlkRead:
      log().debug(get_instance_name(), ": flow wait success");
      // This change succeeds only from WORKING: after begin failed the flow, the transition rule
      // refuses it and the state stays FAILURE.
      set_state(FLOW_SUCCESS);
      return get_status();
    case Access::kBlkWrite:
      if (get_state() == FLOW_WORKING) {
        log().debug(get_instance_name(), ": flow wait success");
      }
      return get_status();
    default:
      if (ended_badly()) {
        log().debug("flow is not successful ", static_cast<int32_t>(get_state()));
        return ZQ_INTERNAL_ERROR;
      }
      log().debug(get_instance_name(), ": flow wait success");
      return 0;
  }
}

int SondarAccessFlow::finish() {
  const bool succeeded = get_state() == FLOW_SUCCESS;
  // Kept-status kinds answer with their stored status; the others become 0 or ZQ_INTERNAL_ERROR by
  // state. A device failure from begin replaces either, so a register write to an unreachable chip
  // answers that chip's code rather than ZQ_INTERNAL_ERROR.
  int32_t status = keeps_status() ? get_status() : (succeeded ? 0 : ZQ_INTERNAL_ERROR);
  if (access_status_ != 0) {
    status = access_status_;
  }
  PayloadPtr payload;
  const float elapsed = elapsed_ms_;
  // A failed read answers no value: what the access left behind was never the chip's.
  uint32_t value = access_status_ == 0 ? value_ : 0;
  switch (access_) {
    case Access::kRegRead:
      log().debug("value: ", value, " and time_in_ms: ", elapsed);
      break;
    case Access::kMemRead:
      if (access_status_ != 0) {
        buffer_.clear();
        break;
      }
      // The four bytes read become the value in host byte order, the same layout a word write uses
      // for value_.
      if (const int rc = utils::vlt_memcpy(&value, sizeof(value), buffer_.data(), buffer_.size(),
                                           sizeof(value));
          rc != 0) {
        log().error("vlt_memcpy failed zq_status_code: ", rc);
      }
      buffer_.clear();
      log().debug("value: ", value, "and time_in_ms: ", elapsed);
      break;
    case Access::kBlkRead:
      log().debug("blk read time time_in_ms: ", elapsed);
      if (succeeded) {
        // A read that did not fill exactly size_ bytes returns kCopySourceTooSmall before any
        // answer is built.
        if (buffer_.size() != size_) {
          log().error("vlt_memcpy failed: ", utils::kCopySourceTooSmall);
          return utils::kCopySourceTooSmall;
        }
        // The data read becomes the answer's payload as it is: a second copy of up to 64 MiB
        // would double what a block read holds in memory.
        payload = std::make_shared<transporter::PayloadBytes>(std::move(buffer_));
        // Puts the moved-from vector back into a known empty state, since a moved-from vector is
        // only guaranteed to be valid but unspecified.
        buffer_ = {};
      } else {
        log().debug(get_instance_name(), ": sending response with null payload");
      }
      break;
    default:
      break;
  }
  const bool reads = access_ == Access::kRegRead || access_ == Access::kMemRead;
  // The header callback fills both value and time for register and word reads, and only the time
  // for the other kinds, block reads included.
  const int sent = answer(status, std::move(payload), [&](protocol::proxy_resp& header) {
    if (reads) {
      header.u.read.value = value;
      header.u.read.time_in_ms = elapsed;
    } else {
      header.u.access.time_in_ms = elapsed;
    }
  });
  if (access_ == Access::kBlkWrite) {
    buffer_.clear();
  }
  int result = status;
  // A failed send changes the outcome only for block kinds: a block read also stores
  // kClientDisconnected as its status, and a block write returns kClientDisconnected with its
  // status unchanged. Other kinds return the status they tried to answer with.
  if (sent != 0) {
    OXA_LOG_REPEATED(log(), logger::kError, "client disconnected");
    if (access_ == Access::kBlkRead) {
      set_status(kClientDisconnected);
      set_state(FLOW_FAILURE);
      result = kClientDisconnected;
    } else if (access_ == Access::kBlkWrite) {
      set_state(FLOW_FAILURE);
      result = kClientDisconnected;
    }
  } else if (access_ == Access::kBlkWrite) {
    result = 0;
  } else if (access_ == Access::kMemWrite) {
    set_state(FLOW_SUCCESS);
  }
  if (access_ == Access::kBlkRead) {
    log().trace(get_instance_name(), ": finish");
  } else {
    log().debug(get_instance_name(), ": finish");
  }
  return result;
}

}  // namespace vlt::zeu::proxy::flows
