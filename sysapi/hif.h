// Host-interface queues and packets of the chip system API ("[SYSAPI_HIF]"): the queue
// registers of the hif block (64 queues at 0x10000000), the room and readiness rules, the 128-byte
// request packet and the 64-byte response with their little-endian fields, one encoder per
// request code and the verdict on an answer. The packets are plain values; the functions keep no
// state and add no locking (the device serialises its writes into a request FIFO).
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxa/zq_api.h"
#include "sysapi/packet_bytes.h"
#include "sysapi/sysapi_io.h"

namespace vlt::zeu::sysapi {

// ---- Queues ----

inline constexpr uint32_t kHifQueueCount = 64;
inline constexpr uint32_t kHifPowerQueue = 0;    // the driver's power request
inline constexpr uint32_t kHifBringupQueue = 1;  // drained during device bring-up
inline constexpr uint32_t kHifServiceQueue = 6;  // every request of the service
inline constexpr uint32_t kHifRequestWords = 32;
inline constexpr uint32_t kHifResponseWords = 16;

// The FIFO ports of queue q: a request is written word by word to one address, a response read
// word by word from one address.
constexpr uint32_t hif_req_port(uint32_t queue) { return 0x10000000 + 16 * queue; }
constexpr uint32_t hif_rsp_port(uint32_t queue) { return 0x10000400 + 16 * queue; }

// The bits of an occupancy register that hold the count of words.
inline constexpr uint32_t kHifOccupancyMask = 0x3FFF;

// The queue's request occupancy (words, bits 13:0), request depth (rows of four words, bits 11:0)
// and response occupancy (words, bits 13:0) into *out. A queue of 64 or more prints
// "[SYSAPI_HIF] ERROR : Invalid Param", leaves *out unchanged and gives -3.
[[nodiscard]] int hif_get_req_occupancy(const ChipHandle& handle, uint32_t queue, uint32_t* out);
[[nodiscard]] int hif_get_req_depth(const ChipHandle& handle, uint32_t queue, uint32_t* out);
[[nodiscard]] int hif_get_rsp_occupancy(const ChipHandle& handle, uint32_t queue, uint32_t* out);

// Room: a whole request (32 words) may be written. occupancy <= depth * 4 - 32 in unsigned
// arithmetic, which is the plain rule for every depth of 8 rows or more (the chip refuses less).
constexpr bool hif_request_fits(uint32_t occupancy, uint32_t depth) {
  return occupancy <= depth * 4u - kHifRequestWords;
}
// Readiness: a whole response (16 words) waits.
constexpr bool hif_response_ready(uint32_t occupancy) { return occupancy >= kHifResponseWords; }
// An occupancy whose field has every bit set: no FIFO holds that many words (the depth field tops
// out at 4095 rows), so the register read all ones, as the reads of a chip gone from the bus do.
constexpr bool hif_occupancy_unreadable(uint32_t occupancy) {
  return occupancy == kHifOccupancyMask;
}

// ---- Packets ----

// The request packet: 0 cmd_id (echoed by the answer), 4 u16 request code, 6..15 zero, 16..127
// the code's data. A value-initialised packet is all zeros.
struct hif_req_t : PacketBytes<128> {
  [[nodiscard]] uint32_t cmd_id() const { return u32(0); }
  void set_cmd_id(uint32_t id) { set_u32(0, id); }
  [[nodiscard]] uint16_t code() const { return u16(4); }
  void set_code(uint16_t value) { set_u16(4, value); }
};

// The response: 64 bytes read from the FIFO into a 72-byte record whose last 8 bytes stay 0.
// 0 cmd_id of the request answered; the status word's position depends on the request code.
struct hif_rsp_t : PacketBytes<72> {
  [[nodiscard]] uint32_t cmd_id() const { return u32(0); }
  static constexpr std::size_t kReadBytes = 4 * kHifResponseWords;
};

static_assert(sizeof(hif_req_t) == 128);
static_assert(sizeof(hif_rsp_t) == 72);

// Request codes.
inline constexpr uint16_t kHifVisionLoad = 0x100;
inline constexpr uint16_t kHifVisionUnload = 0x101;
inline constexpr uint16_t kHifVisionInfer = 0x102;
inline constexpr uint16_t kHifLlmLoad = 0x110;
inline constexpr uint16_t kHifLlmUnload = 0x111;
inline constexpr uint16_t kHifLlmPrompt = 0x112;
inline constexpr uint16_t kHifLlmToken = 0x113;
inline constexpr uint16_t kHifLlmConfig = 0x114;
inline constexpr uint16_t kHifMcpThrottle = 0x120;
inline constexpr uint16_t kHifPowerState = 0x211;

// cmd_id values: the first of the process-wide counter of pending-request handles (also the word
// of the direct LLM model load), and the word of the direct requests (MCP throttle, direct
// configuration update). The direct vision load carries its context index, the power request its
// power state.
inline constexpr uint32_t kHifCmdIdFirst = 0xABCD0000;
inline constexpr uint32_t kHifCmdIdDirect = 0xABCA0000;

// Answer words.
inline constexpr uint32_t kHifStatusOk = 0xFAB0FAB0;
inline constexpr uint32_t kHifStatusAlreadyLoaded = 0xFAB0FAB1;  // model loads: success

// Fixed values of the requests.
inline constexpr uint64_t kHifVisionContextAddress = 0x8E000000;
inline constexpr uint64_t kHifLlmParamsAddress = 0x90000000;
inline constexpr uint32_t kHifLlmMode = 3;
inline constexpr std::size_t kLlmParamsModeWordOffset = 0x6684;

// Offsets of the inference answer (codes 0x102, 0x112, 0x113).
inline constexpr std::size_t kHifRspCycles = 28;
inline constexpr std::size_t kHifRspReplayTotal = 40;
inline constexpr std::size_t kHifRspReplayCurrent = 44;
// Offsets of the power answer (status at 16).
inline constexpr std::size_t kHifRspPowerState = 20;
inline constexpr std::size_t kHifRspPowerLock = 24;

// Encoders: a zeroed packet with the code and its data fields; cmd_id 0 unless named (the
// pending-request handle or the direct writer puts its own).
hif_req_t hif_req_vision_load(uint32_t cp_index, uint64_t context_address);
hif_req_t hif_req_vision_unload(uint32_t cp_index);
hif_req_t hif_req_vision_infer(uint32_t cp_index, uint32_t ios_idx);
hif_req_t hif_req_llm_load();
hif_req_t hif_req_llm_unload();
// 0x112: `token_count` at 28; `first_prompt` (1, 0 for an LLM v2 follow-up) at 56; `mode` at 64.
hif_req_t hif_req_llm_prompt(uint32_t token_count, uint32_t first_prompt, uint32_t mode);
// 0x113: `active_tokens` at 28; `option` at 60 and `mode` at 64 (both 0 for an LLM model).
hif_req_t hif_req_llm_token(uint32_t active_tokens, uint32_t option, uint32_t mode);
hif_req_t hif_req_llm_config(const zq_llm_cfg_upd_req_t& config);
hif_req_t hif_req_mcp_throttle(uint32_t enable, uint32_t delay, uint32_t throttle_code,
                               uint32_t code_5c);
// cmd_id and data both the power state (2 entering D0, 1 before D3).
hif_req_t hif_req_power_state(uint32_t state);

// LLM inference of a model of `model_type` (2, 3 LLM; 4 LLM v2) for a client request of
// `request_type` (104..108) with the request header's active tokens and option word; `mode_word`
// is the word at 0x6684 of the model's parameter block (LLM v2: non-zero gives mode 3).
uint16_t hif_llm_infer_code(uint32_t model_type, uint32_t request_type);
uint32_t hif_llm_mode(uint32_t mode_word);
hif_req_t hif_req_llm_infer(uint32_t model_type, uint32_t request_type, uint32_t active_tokens,
                            uint32_t option, uint32_t mode_word);

// Byte offset of the status word in the answer to `code` (40, 48 or 16), or -1 for a code the
// service does not send.
int hif_status_offset(uint16_t code);
// The verdict on an answer to `code`: 0xFAB0FAB0 (also 0xFAB0FAB1 for the model loads; 0 for the
// power request) at its status position.
bool hif_status_ok(uint16_t code, uint32_t status);
bool hif_response_ok(uint16_t code, const hif_rsp_t& response);

}  // namespace vlt::zeu::sysapi
