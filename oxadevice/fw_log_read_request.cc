/*
 * Follows one processor's L2 or DDR firmware log ring and appends each message, decoded through a
 * message table, to a text file. run loads the table and its commit, opens the output file for
 * append, logs the starting context and then hands over to follow. follow polls the processor's
 * context, checks it, reads unread slots one at a time and writes each decoded line. It keeps
 * going until stop clears running_ from another thread. read_count_ holds how many messages have
 * been handled so far, across polls.
 */
#include "oxadevice/fw_log_read_request.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

using fwlog::get64;
using fwlog::kMessageSize;

}  // namespace

FwLogReadRequest::FwLogReadRequest(uint64_t request_id, std::shared_ptr<IOxaDevice> device,
                                   int proc_id, std::string table_folder, bool ddr,
                                   std::string output_folder)
    : BaseHostRequest(request_id, std::move(device)),
      proc_id_(proc_id),
      table_folder_(std::move(table_folder)),
      ddr_(ddr),
      output_folder_(std::move(output_folder)),
      log_(logger::get_logger("FwLogReadRequest")),
      response_(std::make_shared<FwLogReadResponse>()) {}

// running_ is atomic so another thread can end follow; the loop sees the change at its next check,
// within about one pause.
void FwLogReadRequest::stop() { running_.store(false); }

std::vector<FwLogReadRequest::TableEntry> FwLogReadRequest::parse_table(std::istream& in) {
  std::vector<TableEntry> entries;
  for (;;) {
    TableEntry e;
    // Each entry is a hex file index, a decimal line index and the rest of the line as a fmt
    // format text, so "1a 42 x={}" gives 0x1a, 42 and " x={}". Reading stops at the first line
    // that does not parse.
    if (!(in >> std::hex >> e.file_index) || !(in >> std::dec >> e.line_index)) {
      break;
    }
    std::getline(in, e.text);  // the rest of the line, its leading blank included
    entries.push_back(std::move(e));
  }
  return entries;
}

uint64_t FwLogReadRequest::parse_commit(std::istream& in) {
  std::string skipped;
  uint64_t commit = 0;
  // The first word is skipped and the second read as hex; a file without both gives 0.
  if (!(in >> skipped) || !(in >> std::hex >> commit)) {
    return 0;
  }
  return commit;
}

void FwLogReadRequest::load_table() {
  const std::string table_path = table_folder_ + fwlog::table_file(proc_id_);
  log_->info("File:", table_path);
  const std::string commit_path = table_folder_ + "/GIT_COMMIT";
  // A missing commit or table file is logged but does not end the request; with an empty table,
  // every message comes out as unmatched.
  if (std::ifstream in(commit_path); in) {
    commit_ = parse_commit(in);
  } else {
    log_->error("Error opening file for reading! ", commit_path);
  }
  if (std::ifstream in(table_path); in) {
    table_ = parse_table(in);
  } else {
    log_->error("Error opening file for reading! ", table_path);
  }
}

std::string FwLogReadRequest::output_path() const {
  log_->debug(fmt::format("Proc id is {:#x}", proc_id_));
  const std::string name = fwlog::proc_name(proc_id_);
  if (name.empty()) {
    log_->error(fmt::format("Invalid Proc_id {}", proc_id_));
  }
  // The live logger passes a folder ending in "/"; processor 4 with ddr set gives
  // "<folder>nnp2_log_ddr.txt".
  const std::string folder = output_folder_.empty() ? "fw_log/" : output_folder_;
  return folder + name + "_log" + (ddr_ ? "_ddr.txt" : ".txt");
}

std::string FwLogReadRequest::format_message(const uint8_t* m) const {
  uint32_t file_index = 0;
  uint16_t line_index = 0;
  // Record layout: byte 0, the file index at 0x02, the line index at 0x06, words at 0x08 and 0x10,
  // the firmware commit at 0x18 and words from 0x20 to 0x38.
  std::memcpy(&file_index, m + 0x02, sizeof file_index);
  std::memcpy(&line_index, m + 0x06, sizeof line_index);
  const uint64_t commit = get64(m + 0x18);
  // Argument order for the table text: byte 0, the commit, the word at 0x10 before the one at
  // 0x08, then the four trailing words.
  const std::array<uint64_t, 8> args = {m[0],
                                        commit,
                                        get64(m + 0x10),
                                        get64(m + 0x08),
                                        get64(m + 0x20),
                                        get64(m + 0x28),
                                        get64(m + 0x30),
                                        get64(m + 0x38)};
  const TableEntry* match = nullptr;
  // A commit different from the table's matches nothing, so texts from another build are never
  // applied.
  if (commit == commit_) {
    for (const TableEntry& e : table_) {
      if (e.file_index == file_index && e.line_index == line_index) {
        match = &e;  // the last match wins
      }
    }
  }
  if (match == nullptr) {
    return fmt::format(
        "ERROR message not matched \n input version file/ firmware may be out of sync \n file "
        "index read= {:#x} \n line index ={:#x} git_commit_file={:#x} git_commit={:#x}",
        file_index, line_index, commit_, commit);
  }
  try {
    // A text may use fewer than the eight arguments; one that refers past them or has a bad spec
    // throws format_error.
    return fmt::format(fmt::runtime(match->text), args[0], args[1], args[2], args[3], args[4],
                       args[5], args[6], args[7]);
  } catch (const fmt::format_error&) {
    // A table text that does not fit the arguments still shows what the firmware sent.
    return fmt::format("{} {:#x}", match->text, fmt::join(args, " "));
  }
}

std::optional<std::string> FwLogReadRequest::decode_message(uint64_t address) {
  std::array<uint8_t, kMessageSize> message{};
  // A failed read gives no line, and follow retries the same slot.
  if (device_->buf_read(address, message.data(), message.size(), nullptr) != 0) {
    return std::nullopt;
  }
  return format_message(message.data());
}

void FwLogReadRequest::pause() {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::microseconds(100));
}

std::optional<fwlog::RingState> FwLogReadRequest::read_ring(uint64_t& start) {
  // The context is read afresh on each call; start is set only when the ring checks out.
  std::array<uint8_t, fwlog::kContextReadSize> bytes{};
  const uint64_t address = fwlog::context_address(proc_id_);
  if (const int status = device_->buf_read(address, bytes.data(), bytes.size(), nullptr);
      status != 0) {
    // invalid_logged_ limits error lines to one per streak of failed or invalid reads; a good read
    // clears it.
    if (!invalid_logged_) {
      log_->error(fmt::format("log context read failed at {:#x}, status {}", address, status));
      invalid_logged_ = true;
    }
    return std::nullopt;
  }
  const fwlog::LogContext context = fwlog::LogContext::decode(bytes.data());
  const fwlog::RingState ring = ddr_ ? context.ddr : context.l2;
  const auto first = ddr_ ? fwlog::ring_start(ring, fwlog::kDdrLogArea, fwlog::kDdrLogAreaSize)
                          : fwlog::ring_start(ring, fwlog::kL2LogArea, fwlog::kL2LogAreaSize);
  if (!first) {
    if (!invalid_logged_) {
      log_->error(fmt::format("invalid log context at {:#x}: write pointer {:#x} count {} limit {}",
                              address, ring.write_pointer, ring.count, ring.limit));
      invalid_logged_ = true;
    }
    return std::nullopt;
  }
  invalid_logged_ = false;
  start = *first;
  return ring;
}

void FwLogReadRequest::write_line(std::ofstream& out, const std::string& line) {
  out << line << '\n';
  // Flushed after each line so the file keeps up with the chip as messages arrive.
  out.flush();
}

void FwLogReadRequest::follow(std::ofstream& out) {
  const char* const ring_name = ddr_ ? "ddr" : "l2";
  // start_over begins true, so the first poll reads the context twice and then reads the backlog.
  bool start_over = true;
  uint32_t backlog_first = 0;
  uint32_t backlog_size = 0;
  uint32_t backlog_end = 0;
  bool in_backlog = false;
  bool read_failing = false;
  while (running_.load()) {
    uint64_t start = 0;
    const std::optional<fwlog::RingState> ring = read_ring(start);
    if (!ring) {
      pause();
      continue;
    }
    const uint32_t limit = ring->limit;
    uint32_t read = read_count_.load();
    if (start_over || ring->count != read) {
      // The context is read in several bus accesses and may be caught half-written (a new write
      // pointer with the old count points a slot off). Act only on a context read twice alike;
      // an idle ring costs one read per poll.
      uint64_t start_again = 0;
      const std::optional<fwlog::RingState> again = read_ring(start_again);
      if (!again || again->write_pointer != ring->write_pointer || again->count != ring->count ||
          again->limit != ring->limit) {
        pause();
        continue;
      }
    }
    // A count below what has been read means the counters started over, so the backlog is read
    // afresh.
    if (!start_over && ring->count < read) {
      log_->warning(fmt::format("{} log count {} fell below read count {}: reading from the start",
                                ring_name, ring->count, read));
      start_over = true;
    }
    if (start_over) {
      // Backlog: the messages the ring still holds, oldest first. A ring written up to its limit
      // or beyond holds the last `limit` messages.
      start_over = false;
      if (ddr_) {
        log_->info("ddr limit ", limit);
      }
      uint32_t backlog = 0;
      // Example: limit 8 and count 20 give read 12 and a backlog of 8; count 5 gives read 0 and a
      // backlog of 5.
      if (ring->count >= limit) {
        read = ring->count - limit;
        backlog = limit;
        log_->info("LogBuffer OverFlowed ", backlog);
      } else {
        read = 0;
        backlog = ring->count;
        log_->info("LogBuffer NOT OverFlowed ", backlog);
      }
      read_count_.store(read);
      backlog_first = read;
      backlog_size = backlog;
      backlog_end = ring->count;
      in_backlog = true;
      log_->info(fmt::format("Outstanding Stats {}_cnt_read {} outstanding_msg {} Base_adr {:#x}",
                             ring_name, read, backlog, start + kMessageSize * (read % limit)));
    }
    // The backlog is done once the read count reaches the count seen at the start.
    if (in_backlog && read >= backlog_end) {
      in_backlog = false;
      log_->info(fmt::format(
          "Adjusted Stats {}_cnt_read {}  {}_cnt {} Base_adr {:#x} L2_base {:#x}", ring_name, read,
          ring_name, ring->count, start + kMessageSize * (read % limit), ring->write_pointer));
    }
    // Nothing new, so poll again after a pause.
    if (read >= ring->count) {
      pause();
      continue;
    }
    // Example: with limit 8, read 3 and count 20, the 17 unread messages exceed the 8 slots, so 9
    // are skipped and reading resumes from 12.
    if (ring->count - read > limit) {
      // Overwritten before they were read: go on with the oldest surviving message.
      log_->warning(fmt::format("{} log overflowed: {} messages skipped", ring_name,
                                ring->count - limit - read));
      read = ring->count - limit;
      read_count_.store(read);
    }
    // limit is never 0 here because ring_start rejects it; read 12 with limit 8 is slot 4, at
    // start + 256.
    const uint64_t address = start + kMessageSize * (read % limit);
    const std::optional<std::string> line = decode_message(address);
    if (!line) {
      // Tried again at the follow pace; one error line per streak of failures.
      if (!read_failing) {
        log_->error(fmt::format("log message read failed at {:#x}", address));
        read_failing = true;
      }
      pause();
      continue;
    }
    read_failing = false;
    const bool backlog_message = in_backlog && read < backlog_end;
    if (ddr_ && backlog_message) {
      log_->trace(fmt::format("Flushing OutStanding Msgs  {} {} {:#x}", read - backlog_first,
                              backlog_size, address));
    } else if (ddr_) {
      log_->trace(read % limit == 0 ? "rollver" : "not rollover");  // this message's slot
    }
    write_line(out, *line);
    // The count advances only after the line is written, so a failed read leaves the same slot to
    // retry.
    read_count_.store(read + 1);
    // Marks the backlog passing the ring's last slot.
    if (backlog_message && (read + 1) % limit == 0) {
      log_->trace(fmt::format("Flushing {}_read {} limit {} roll_over {} new_base {:#x} ",
                              ddr_ ? "ddr" : "L2", read + 1, limit, 0, start));
    }
  }
}

void FwLogReadRequest::run() {
  log_->info("online mode");
  load_table();
  const std::string path = output_path();
  if (fwlog::proc_name(proc_id_).empty()) {
    return;  // no context to follow (output_path wrote the error line)
  }
  log_->info("File:", path);
  // Append mode keeps the lines from earlier runs.
  std::ofstream out(path, std::ios::app);
  if (!out) {
    log_->error("Error opening file for writing! ", path);
    return;
  }
  std::array<uint8_t, fwlog::kContextReadSize> bytes{};
  const uint64_t address = fwlog::context_address(proc_id_);
  // This read serves only the log line; follow reads the context again itself.
  if (device_->buf_read(address, bytes.data(), bytes.size(), nullptr) == 0) {
    const fwlog::LogContext c = fwlog::LogContext::decode(bytes.data());
    const fwlog::RingState& ring = ddr_ ? c.ddr : c.l2;
    log_->info(fmt::format("Ctx read ctx addr {:#x} base {:#x} cnt {}  limit {} proc_id {}",
                           address, ring.write_pointer, ring.count, ring.limit, c.proc_id));
  }
  follow(out);
  // Reached once follow returns, which happens only after a stop.
  response_->set_status(0);
}

}  // namespace vlt::zeu::oxadevice::oxa2device
