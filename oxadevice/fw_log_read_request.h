// FwLogReadRequest: the host request that turns one processor's firmware log ring into text
// lines. It loads the processor's message table, drains the messages the ring still holds, then
// follows the ring until stopped, writing one line per message to the processor's log file.
//
// Threads: run() runs on one thread (a logging task); stop() and the read-outs may be called from
// any thread. Held by a std::shared_ptr (host request).
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logging/logger_facade.h"
#include "oxadevice/base_host_request.h"
#include "oxadevice/fw_log_layout.h"
#include "oxadevice/i_request.h"

namespace vlt::zeu::oxadevice::oxa2device {

class FwLogReadResponse final : public runner::IResponse {
 public:
  int get_status() override { return status_.load(); }
  std::string get_name() override { return "FwLogReadResponse"; }
  void set_status(int status) { status_.store(status); }

 private:
  std::atomic<int> status_{0};
};

class FwLogReadRequest final : public runner::BaseHostRequest {
 public:
  // One entry of a message table: the message's file and line index and its format text.
  struct TableEntry {
    uint32_t file_index = 0;
    uint32_t line_index = 0;
    std::string text;
  };

  // `table_folder` holds GIT_COMMIT and the message tables; lines go to `output_folder` (with
  // its trailing "/"; empty means "fw_log/"). `ddr` follows the DDR ring instead of the L2 ring.
  FwLogReadRequest(uint64_t request_id, std::shared_ptr<IOxaDevice> device, int proc_id,
                   std::string table_folder, bool ddr, std::string output_folder);

  // Loads the table, drains and follows the ring until stop(); returns early (after an error
  // line) when the output file cannot be opened. Leaves the response's status at 0.
  void run() override;
  // Ends run's follow loop within one poll; also before run started.
  void stop();
  [[nodiscard]] bool running() const { return running_.load(); }
  [[nodiscard]] std::shared_ptr<FwLogReadResponse> get_response() const { return response_; }

  // The log file's name: stem by processor, "_ddr.txt" or ".txt".
  [[nodiscard]] std::string output_path() const;
  // Messages consumed from the followed ring so far (skipped ones of an overflow included).
  [[nodiscard]] uint32_t read_count() const { return read_count_.load(); }
  // Reads GIT_COMMIT and the table (error lines for files that cannot be opened).
  void load_table();
  // The text line of the 64-byte message at `address`; empty when the read failed (no log line:
  // the caller decides how often to say so).
  [[nodiscard]] std::optional<std::string> decode_message(uint64_t address);
  // The line of a message's bytes under the loaded table.
  [[nodiscard]] std::string format_message(const uint8_t* message) const;

  // Parsers of the two files, for any stream.
  [[nodiscard]] static std::vector<TableEntry> parse_table(std::istream& in);
  [[nodiscard]] static uint64_t parse_commit(std::istream& in);

 private:
  // The context's state of the followed ring; empty when the read failed or the state is not
  // one the firmware can have written (logged once per run of bad states).
  std::optional<fwlog::RingState> read_ring(uint64_t& start);
  // Drains and follows the ring until stopped.
  void follow(std::ofstream& out);
  void write_line(std::ofstream& out, const std::string& line);
  // One follow pace (100 µs).
  static void pause();

  const int proc_id_;
  const std::string table_folder_;
  const bool ddr_;
  const std::string output_folder_;
  std::vector<TableEntry> table_;
  uint64_t commit_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<uint32_t> read_count_{0};
  bool invalid_logged_ = false;
  logger::LoggerPtr log_;
  const std::shared_ptr<FwLogReadResponse> response_;
};

}  // namespace vlt::zeu::oxadevice::oxa2device
