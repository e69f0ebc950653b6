// Device bring-up of the chip's processors: the MCP image and its start-up handshake, the NNP
// images through the transfer engine, the RWCP for error injection, and the MCP throttle request.
#include <oxa/zq_status.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/utils/bounded_copy.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_bringup.h"
#include "sysapi/car.h"
#include "sysapi/ipcu.h"
#include "sysapi/tse.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using Clock = std::chrono::steady_clock;

// The MCP image is a text file of hexadecimal words that load_fw_from_file parses. The NNP and
// RWCP images named on the following lines are raw binaries, copied byte for byte.
constexpr const char* kMcpImage = "hex";
constexpr const char* kNnpIramImage = "nnp.iram.bin";
constexpr const char* kNnpDramImage = "nnp.dram.bin";
constexpr const char* kRwcpIramImage = "rwcp.iram.bin";
constexpr const char* kRwcpDramImage = "rwcp.dram.bin";
// The RWCP's instruction and data memories are 32 KiB each.
constexpr uint64_t kRwcpImageLimit = kRwcpDram - kRwcpIram;
// The transfer engine moves at most this many bytes in one row.
constexpr uint64_t kNnpImageLimit = 0x10000;
// boot_rwcp asserts reset on each block in this order, then deasserts each in the same order, and
// stops the chain at the first non-zero status.
constexpr uint32_t kRwcpResetBlocks[] = {65, 64};
// The throttle answer is polled at the direct-answer interval, and kDirectAnswerPolls such
// intervals bound the whole wait.
constexpr auto kThrottleAnswerPoll = kDirectAnswerPoll;

// Read from the proxy configuration on every call; every caller treats an empty path as having no
// firmware folder.
std::filesystem::path firmware_folder() {
  return conf_mgmnt::proxy::get_proxy_config().device_manager.dm_firmware_path;
}

bool file_exists(const std::filesystem::path& path) {
  // The error_code overload makes a missing or unreadable path yield false instead of throwing;
  // directories and other non-regular files also yield false.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The whole file; false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return false;
  }
  // Reaching end of file is the normal end of this read; only a stream error (badbit) makes the
  // result false, and bytes may then hold a partial read.
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// Hexadecimal 32-bit words separated by white space; false for anything else.
bool parse_hex_words(const char* text, std::size_t size, std::vector<uint32_t>* words) {
  std::size_t at = 0;
  while (at < size) {
    // NUL bytes count as separators alongside white space, so a trailing NUL or padding does not
    // fail the parse.
    if (std::isspace(static_cast<unsigned char>(text[at])) != 0 || text[at] == '\0') {
      ++at;
      continue;
    }
    uint64_t value = 0;
    std::size_t digits = 0;
    // Digits accumulate most significant first in a 64-bit value, so the check below catches
    // overflow before truncation: "00000000FF" gives 0xFF, but "100000000" fails at its ninth
    // digit.
    for (; at < size && std::isxdigit(static_cast<unsigned char>(text[at])) != 0; ++at, ++digits) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
      value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (value > 0xFFFFFFFFull) {
        return false;
      }
    }
    // A word must end at the end of the text or at a separator. "12g" stops at 'g' and fails, and
    // "0x10" fails at 'x'. A word starting with a non-hex character has zero digits and also
    // fails.
    const bool separated =
        at == size || std::isspace(static_cast<unsigned char>(text[at])) != 0 || text[at] == '\0';
    if (digits == 0 || !separated) {
      return false;
    }
    words->push_back(static_cast<uint32_t>(value));
  }
  // Empty or all-separator text succeeds with nothing appended; words are appended after whatever
  // the vector already holds.
  return true;
}

}  // namespace

// ---- MCP ----

int Device::boot_mcp(const std::shared_ptr<IOxaIO>& io) {
  logger_->info(name_, ": booting mcp firmware");
  std::vector<uint32_t> words;
  uint64_t address = 0;
  // Any failure to load the image takes the running-MCP check below, including a missing folder or
  // a malformed file, rather than failing outright.
  if (load_fw_from_file(&words, &address)) {
    if (!start_mcp(io, words, address)) {
      logger_->error(name_, ": couldn't load up mcp0 for: ", io->get_name());
      return ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE;
    }
    return 0;
  }
  // Without an image the device relies on an MCP that already runs; a held MCP would leave every
  // request of the device unanswered.
  uint32_t control = 0;
  const int status = io->reg_read(kMcpControlRegister, control, nullptr);
  if (status != 0 || (control & kRunStallBit) != 0) {
    logger_->error(name_, ": couldn't load up mcp0 for: ", io->get_name());
    logger_->error(name_, ": mcp is not running and no firmware could be loaded from folder:",
                   firmware_folder().string());
    return ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  return 0;
}

bool Device::load_fw_from_file(std::vector<uint32_t>* words, uint64_t* address) {
  const std::filesystem::path folder = firmware_folder();
  if (folder.empty()) {
    logger_->warning(name_, "loading fw from file failed, file path not provided");
    return false;
  }
  const std::filesystem::path path = folder / kMcpImage;
  if (!file_exists(path)) {
    logger_->warning(name_, "loading fw from file failed, file doesnot exist:", path.string());
    return false;
  }
  std::error_code error;
  // A size error leaves the buffer empty, as does a failed allocation.
  const auto size = std::filesystem::file_size(path, error);
  std::vector<char> buffer;
  try {
    buffer.assign(error ? 0 : size, '\0');
  } catch (const std::exception&) {
    buffer.clear();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    logger_->error(name_, "error in opening file ");
    return false;
  }
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The file's content is copied into the size-checked buffer. A non-zero status fails only for a
  // non-empty file. An empty file passes, parses to zero words and returns true, so start_mcp
  // skips the write yet still starts the MCP at kMcpLoadAddress.
  const int status = utils::vlt_memcpy(buffer.empty() ? nullptr : buffer.data(), buffer.size(),
                                       content.data(), content.size(), content.size());
  if (status != 0 && !content.empty()) {
    logger_->error(name_, "vlt_memcpy failed: ", status);
    return false;
  }
  std::vector<uint32_t> parsed;
  if (!parse_hex_words(buffer.data(), content.size(), &parsed)) {
    logger_->error(name_, ": mcp firmware image is not hexadecimal 32-bit words:", path.string());
    return false;
  }
  *words = std::move(parsed);
  *address = kMcpLoadAddress;
  return true;
}

bool Device::start_mcp(const std::shared_ptr<IOxaIO>& io, const std::vector<uint32_t>& words,
                       uint64_t address) {
  // Four bytes per parsed word: 1024 words give 4096 bytes.
  const uint64_t bytes = words.size() * sizeof(uint32_t);
  logger_->info(name_, "booting mcp  start:", std::hex, address, " size: ", std::dec, bytes);
  if (bytes != 0) {
    (void)io->buf_write(address, words.data(), bytes, nullptr);
  }
  // The start-up request is placed in the host-to-MCP mailbox before the MCP is powered, so it is
  // waiting when the firmware first runs.
  const uint32_t message[2] = {1, 0};
  (void)sysapi::ipcu_put_msg(io, sysapi::kIpcuHostToMcp, 2, message);

  // Power off, hold run-stall, set the boot address, then power on. Each step runs only if the
  // previous one returned 0, so the MCP never starts from a stale address.
  int status = sysapi::car_proc_power(io, sysapi::kCarProcMcp0, 0);
  status = status != 0 ? status : sysapi::ipcu_runstall_enable(io, 0);
  status = status != 0 ? status : sysapi::ipcu_set_boot_addr(io, 0, address);
  status = status != 0 ? status : sysapi::car_proc_power(io, sysapi::kCarProcMcp0, 1);
  if (status != 0) {
    logger_->error(name_, "error in mcp init");
    return false;
  }
  // Releasing run-stall last lets the MCP execute only after the image, message and boot address
  // are all in place.
  if (sysapi::ipcu_runstall_disable(io, 0) != 0) {
    logger_->error(name_, "error in runstall disable");
    return false;
  }
  // Waits for two words in the MCP-to-host mailbox, reading occupancy at most kMcpAnswerPolls
  // times.
  status = sysapi::ipcu_wait_occupancy(io, sysapi::kIpcuMcpToHost, 2, kMcpAnswerPolls);
  if (status != 0) {
    // The message stays for no one: an MCP started later would take it as its own.
    uint32_t taken_back[2] = {};
    (void)sysapi::ipcu_get_msg(io, sysapi::kIpcuHostToMcp, 2, taken_back);
    logger_->error(name_, "MCP did not send IPCU msg ", std::hex, status);
    return false;
  }
  uint32_t answer[2] = {};
  if (sysapi::ipcu_get_msg(io, sysapi::kIpcuMcpToHost, 2, answer) != 0) {
    logger_->error(name_, "MCP did not send IPCU msg ", std::hex, -1);
    return false;
  }
  // The answer's status is bits 15..8 of its first word: 0x00000300 gives 3, which fails the
  // start.
  const uint32_t answer_status = (answer[0] >> 8) & 0xFF;
  if (answer_status != 0) {
    logger_->error(name_, "MCP send IPCU msg with ERROR", std::hex, answer_status);
    return false;
  }
  logger_->info(name_, "MCP Message Status:", answer_status);
  // The second word packs the version: 0x00020105 logs major 2, minor 1, patch 5.
  logger_->info(name_, "MCP FW version Major : ", answer[1] >> 16,
                " Minor : ", (answer[1] >> 8) & 0xFF, " Patch : ", answer[1] & 0xFF);
  return true;
}

// ---- NNP ----

int Device::boot_nnp(const std::shared_ptr<IOxaIO>& io) {
  int failed = 0;
  // Every step runs even after one fails. failed only records that some status was non-zero, and
  // the result is reported once at the end.
  const auto collect = [&failed](int status) { failed |= status != 0 ? 1 : 0; };
  collect(sysapi::car_set_block35(io_, 1));
  collect(sysapi::car_set_block36(io_, 1));
  // All eight NNPs are held before the resets and image loads, so none runs while its memory is
  // rewritten.
  for (uint32_t nnp = 0; nnp < 8; ++nnp) {
    collect(sysapi::ipcu_nnp_runstall_enable(io_, nnp));
  }
  collect(sysapi::car_pll_out_set(io_, 1, 0, 0));
  collect(sysapi::car_pll_out_set(io_, 1, 2, 0));
  collect(sysapi::car_reset_assert_low16(io_));
  collect(sysapi::car_reset_deassert_low16(io_));
  collect(sysapi::car_pll_out_set(io_, 0, 0, 0));
  collect(sysapi::car_pll_out_set(io_, 0, 2, 0));

  const std::filesystem::path folder = firmware_folder();
  const std::filesystem::path iram_path = folder / kNnpIramImage;
  const std::filesystem::path dram_path = folder / kNnpDramImage;
  // Missing images only log; the NNPs are still released and the boot can succeed.
  if (!folder.empty() && file_exists(iram_path) && file_exists(dram_path)) {
    std::vector<uint8_t> iram;
    std::vector<uint8_t> dram;
    if (!read_file(iram_path, &iram) || !read_file(dram_path, &dram)) {
      logger_->error(name_, ": nnp firmware files could not be read from", folder.string());
    } else {
      (void)load_dat_file_and_confirm(iram, kNnpWindow, true, iram.size());
      (void)load_dat_file_and_confirm(dram, kNnpWindow, false, dram.size());
    }
  } else {
    logger_->info(name_, "nnp firmware files not found ");
  }

  // Run-stall is released on IPCU ids 2 through 9, eight in all, whether or not images were
  // loaded.
  for (uint32_t id = 2; id <= 9; ++id) {
    collect(sysapi::ipcu_runstall_disable(io_, id));
  }
  logger_->debug(name_, "[BOOT_NNP]: Runstalls disabled");
  if (failed != 0) {
    logger_->error(name_, ": couldn't boot nnp for: ", io->get_name());
    return ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  logger_->info(name_, "nnp boot successful");
  return 0;
}

int Device::load_dat_file_and_confirm(const std::vector<uint8_t>& image, uint64_t window, bool iram,
                                      uint64_t size) {
  // The image comes from a file: it must fit the engine's one-row copy and the buffer given.
  if (size == 0 || size > kNnpImageLimit || size > image.size()) {
    logger_->error(name_, ": nnp image of", size, "bytes not loaded, the limit is", kNnpImageLimit);
    return ZQ_INVALID_VALUE;
  }
  (void)io_->buf_write(window, image.data(), size, nullptr);
  // This fixed pause goes through the system API's sleep, so the wait scale does not shorten it.
  sysapi::sysapi_sleep_ms(kNnpImageSettleMs);

  logger_->info(name_, "load dat file and confirm back");
  // Only whole 4-byte words are read back and compared: a 10-byte image checks 8 bytes, and its
  // last 2 go unchecked.
  const uint64_t whole_words = size / 4 * 4;
  std::vector<uint8_t> back(whole_words);
  if (whole_words != 0 && io_->buf_read(window, back.data(), whole_words, nullptr) != 0) {
    return ZQ_INVALID_VALUE;
  }
  // A readback mismatch is only logged; the copy still proceeds.
  if (std::memcmp(back.data(), image.data(), whole_words) != 0) {
    logger_->info(name_, "dat file readback comparison failed");
  }

  sysapi::tse_desc_t desc;
  desc.set_u8(0, 2);
  // The size limit of 0x10000 keeps the row length within 32 bits. The row is passed as a
  // single-row transfer.
  const auto row = static_cast<uint32_t>(size);
  (void)sysapi::zq_tse_fill_desc_info(io_, &desc, kNnpCopyQueue, kNnpCopyPacketId, window,
                                      iram ? kNnpIramCode : kNnpDramCode, 0, 255);
  (void)sysapi::zq_tse_gen_t1_desc(io_, &desc, row, row, 1, row, row, 1);
  (void)sysapi::zq_tse_push_desc(io_, 4, &desc, kNnpCopyQueue);
  // The copy takes microseconds; a bound keeps a silent engine from holding bring-up for ever.
  const auto deadline = Clock::now() + concurrent::scaled_wait(kNnpCopyBound);
  // The done query is polled every scaled kNnpCopyPoll until it returns 0 or the scaled bound
  // passes.
  while (sysapi::zq_tse_wait_for_queue_desc_done(io_, kNnpCopyQueue, kNnpCopyPacketId, 0, 0) != 0) {
    if (Clock::now() >= deadline) {
      logger_->error(name_, ": nnp image copy not done on tse queue", kNnpCopyQueue, "packet",
                     std::hex, kNnpCopyPacketId);
      return ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE;
    }
    std::this_thread::sleep_for(concurrent::scaled_wait(kNnpCopyPoll));
  }
  return 0;
}

// ---- RWCP ----

int Device::boot_rwcp(const std::shared_ptr<IOxaIO>&) {
  // Each step runs only while status is 0, so the reset cycle stops at the first failure.
  int status = sysapi::rwcp_hold(io_);
  for (const uint32_t block : kRwcpResetBlocks) {
    status = status != 0 ? status : sysapi::car_reset_assert(io_, block);
  }
  for (const uint32_t block : kRwcpResetBlocks) {
    status = status != 0 ? status : sysapi::car_reset_deassert(io_, block);
  }
  if (status != 0) {
    logger_->error(name_, "rwcp reset cycle failed");
    return ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE;
  }
  const std::filesystem::path folder = firmware_folder();
  const std::filesystem::path iram_path = folder / kRwcpIramImage;
  const std::filesystem::path dram_path = folder / kRwcpDramImage;
  // Unlike the NNP path, missing images fail here. The return comes after the reset cycle, before
  // release.
  if (folder.empty() || !file_exists(iram_path) || !file_exists(dram_path)) {
    logger_->error(name_, "Wrong fw path for rwcp is passed");
    return ZQ_INVALID_VALUE;
  }
  (void)write_file_to_device(iram_path, kRwcpIram);
  (void)write_file_to_device(dram_path, kRwcpDram);
  // Read-modify-write sets bit 16 and keeps the register's other bits.
  uint32_t control = 0;
  (void)io_->reg_read(kRwcpControlRegister, control, nullptr);
  (void)io_->reg_write(kRwcpControlRegister, control | kRwcpControlBit16, nullptr);
  (void)sysapi::rwcp_release(io_);
  logger_->info(name_, "RWCP Booted for Error Injection");
  return 0;
}

int Device::write_file_to_device(const std::filesystem::path& path, uint64_t address) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    logger_->error(name_, "Error: Could not open file ", path.string());
    return ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE;
  }
  // Each RWCP memory takes 32 KiB; a longer file would be written into the next one.
  std::error_code error;
  // The limit is kRwcpDram minus kRwcpIram, 0x8000 bytes: a 32768-byte file is accepted, and a
  // 32769-byte one is rejected.
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kRwcpImageLimit) {
    logger_->error(name_, "Error: Failed to read the file ", path.string(), "larger than",
                   kRwcpImageLimit, "bytes");
    return ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE;
  }
  while (true) {
    char bytes[4] = {};
    // The file is read four bytes at a time, and each word goes out as one register write at an
    // address 4 higher than the last.
    file.read(bytes, sizeof(bytes));
    const std::streamsize got = file.gcount();
    if (file.bad()) {
      logger_->error(name_, "Error: Failed to read the file ", path.string());
      return ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE;
    }
    // An empty file, or one whose length is a multiple of four, ends here on the read that returns
    // nothing. An 8-byte file makes two writes.
    if (got == 0) {
      return 0;
    }
    // A last partial word goes out with zeros after it.
    uint32_t word = 0;
    // The bytes become the word in host byte order.
    std::memcpy(&word, bytes, sizeof(word));
    (void)io_->reg_write(address, word, nullptr);
    address += 4;
    // A short read ends the file: a 6-byte file writes bytes 0..3, then bytes 4..5 followed by two
    // zero bytes.
    if (got < static_cast<std::streamsize>(sizeof(bytes))) {
      return 0;
    }
  }
}

// ---- MCP throttle ----

int Device::set_mcp_throttle(const std::shared_ptr<IOxaIO>& io) {
  logger_->trace(name_, "entry to set_mcp_throttle function");
  const uint32_t queue = sysapi::kHifServiceQueue;
  uint32_t occupancy = 0;
  uint32_t depth = 0;
  (void)sysapi::hif_get_req_occupancy(io, queue, &occupancy);
  (void)sysapi::hif_get_req_depth(io, queue, &depth);
  logger_->debug(name_, "request occupancy count:", std::hex, occupancy);
  // A depth below 8 rows never has room: the unsigned rule would wrap.
  const auto fits = [&] {
    // Depth is read once; only occupancy is refreshed while waiting for room.
    return depth * 4 >= sysapi::kHifRequestWords && sysapi::hif_request_fits(occupancy, depth);
  };
  const auto room_deadline = Clock::now() + concurrent::scaled_wait(kThrottleRoomBound);
  // Occupancy is re-read without a pause until the request fits or the scaled bound passes.
  while (!fits()) {
    if (Clock::now() >= room_deadline) {
      logger_->error(name_,
                     "no room for the mcp throttle request, request occupancy count:", std::hex,
                     occupancy);
      // A full queue returns the same code as a missing answer, 303.
      return kThrottleNoAnswer;
    }
    (void)sysapi::hif_get_req_occupancy(io, queue, &occupancy);
  }

  // The enable flag is the inverse of mcp_throttle_disable_: 0 enables throttling. Both
  // temperatures go to the request as sensor codes, the lower one being the fixed 5 degrees.
  sysapi::hif_req_t request =
      sysapi::hif_req_mcp_throttle(mcp_throttle_disable_ == 0 ? 1 : 0, mcp_throttle_delay_,
                                   temperature_to_sensor_code(mcp_throttle_temperature_),
                                   temperature_to_sensor_code(kThrottleLowestTemperature));
  request.set_cmd_id(sysapi::kHifCmdIdDirect);
  (void)write_hif_req_fifo(io, queue, request);

  uint32_t answer_occupancy = 0;
  (void)sysapi::hif_get_rsp_occupancy(io, queue, &answer_occupancy);
  logger_->debug(name_, "response occupancy count:", answer_occupancy);
  const auto answer_deadline =
      Clock::now() + concurrent::scaled_wait(kThrottleAnswerPoll * kDirectAnswerPolls);
  // The first check uses the occupancy read just after the request was written, before any pause.
  while (!sysapi::hif_response_ready(answer_occupancy)) {
    if (Clock::now() >= answer_deadline) {
      logger_->error(name_, "mcp didn't Respond for throttling");
      return kThrottleNoAnswer;
    }
    std::this_thread::sleep_for(concurrent::scaled_wait(kThrottleAnswerPoll));
    (void)sysapi::hif_get_rsp_occupancy(io, queue, &answer_occupancy);
  }
  sysapi::hif_rsp_t response;
  (void)read_hif_rsp_fifo(io, queue, &response);
  // Word 16 of the response carries the MCP's verdict; any value other than kHifStatusOk returns
  // 305.
  const uint32_t verdict = response.u32(16);
  if (verdict != sysapi::kHifStatusOk) {
    logger_->error(name_, "received negative response for mcp throttling:", std::hex, verdict);
    return kThrottleRefused;
  }
  logger_->debug(name_, "received positive response for mcp throttling");
  return 0;
}

}  // namespace vlt::zeu::proxy::device_manager
