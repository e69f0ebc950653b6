/*
 * Builds the host-interface request packets and reads the queue registers. Each encoder starts
 * from a zeroed packet that carries only its code, then writes its data fields at fixed byte
 * offsets. The three queue getters share one bounds-checked register read. hif_llm_infer_code,
 * hif_llm_mode and hif_req_llm_infer turn an LLM client request into a prompt or token packet.
 * hif_status_offset feeds hif_status_ok and hif_response_ok, which judge an answer by the status
 * word at the position its code gives; no function keeps state.
 */
#include "sysapi/hif.h"

#include <bit>
#include <cstdio>

namespace vlt::zeu::sysapi {
namespace {

constexpr uint32_t kReqDepthBase = 0x10000A04;
constexpr uint32_t kReqOccupancyBase = 0x10001004;
constexpr uint32_t kRspOccupancyBase = 0x10001104;
constexpr uint32_t kDepthMask = 0xFFF;

constexpr uint32_t kLlmLoadWord40 = 1860;
constexpr uint32_t kLlmLoadWord44 = 140;

// Client request types of the LLM inferences.
constexpr uint32_t kLlmPromptRequest = 105;
constexpr uint32_t kLlmV2PromptRequest = 107;
constexpr uint32_t kLlmV2FollowUpRequest = 108;
constexpr uint32_t kLlmV2ModelType = 4;

// Reads the register at base + 4 * queue and keeps only the masked bits, so queue 6 of the request
// occupancy block reads 0x1000101C. The queue range is checked first and prints the error line. A
// null `out` then gives -3 silently and reads nothing. On either failure *out is untouched.
int read_field(const ChipHandle& handle, uint32_t base, uint32_t mask, uint32_t queue,
               uint32_t* out) {
  if (queue >= kHifQueueCount) {
    std::printf("[SYSAPI_HIF] ERROR : Invalid Param\n");
    return -3;
  }
  if (out == nullptr) {
    return -3;
  }
  *out = sysapi_reg_read(handle, base + 4 * queue) & mask;
  return 0;
}

// Value-initialised, so cmd_id and bytes 6..127 start at zero and each encoder writes only the
// fields it needs.
hif_req_t request(uint16_t code) {
  hif_req_t req{};
  req.set_code(code);
  return req;
}

}  // namespace

int hif_get_req_occupancy(const ChipHandle& handle, uint32_t queue, uint32_t* out) {
  return read_field(handle, kReqOccupancyBase, kHifOccupancyMask, queue, out);
}

int hif_get_req_depth(const ChipHandle& handle, uint32_t queue, uint32_t* out) {
  return read_field(handle, kReqDepthBase, kDepthMask, queue, out);
}

int hif_get_rsp_occupancy(const ChipHandle& handle, uint32_t queue, uint32_t* out) {
  return read_field(handle, kRspOccupancyBase, kHifOccupancyMask, queue, out);
}

hif_req_t hif_req_vision_load(uint32_t cp_index, uint64_t context_address) {
  hif_req_t req = request(kHifVisionLoad);
  req.set_u32(16, cp_index);
  req.set_u64(20, context_address);
  return req;
}

hif_req_t hif_req_vision_unload(uint32_t cp_index) {
  hif_req_t req = request(kHifVisionUnload);
  req.set_u32(16, cp_index);
  return req;
}

hif_req_t hif_req_vision_infer(uint32_t cp_index, uint32_t ios_idx) {
  hif_req_t req = request(kHifVisionInfer);
  req.set_u32(16, cp_index);
  req.set_u32(20, ios_idx);
  req.set_u32(24, 1);
  return req;
}

hif_req_t hif_req_llm_load() {
  hif_req_t req = request(kHifLlmLoad);
  req.set_u32(16, 0);
  req.set_u64(20, kHifLlmParamsAddress);
  // The two fixed load words go at 40 and 44, while bytes 28..39 stay zero.
  req.set_u32(40, kLlmLoadWord40);
  req.set_u32(44, kLlmLoadWord44);
  return req;
}

hif_req_t hif_req_llm_unload() {
  hif_req_t req = request(kHifLlmUnload);
  req.set_u32(16, 0);
  req.set_u64(20, kHifLlmParamsAddress);
  return req;
}

hif_req_t hif_req_llm_prompt(uint32_t token_count, uint32_t first_prompt, uint32_t mode) {
  hif_req_t req = request(kHifLlmPrompt);
  // The eight bytes at 16 are written as zero explicitly; both inference encoders put 1 at 24.
  req.set_u64(16, 0);
  req.set_u32(24, 1);
  req.set_u32(28, token_count);
  req.set_u32(56, first_prompt);
  req.set_u32(64, mode);
  return req;
}

hif_req_t hif_req_llm_token(uint32_t active_tokens, uint32_t option, uint32_t mode) {
  hif_req_t req = request(kHifLlmToken);
  req.set_u64(16, 0);
  req.set_u32(24, 1);
  req.set_u32(28, active_tokens);
  req.set_u32(60, option);
  req.set_u32(64, mode);
  return req;
}

hif_req_t hif_req_llm_config(const zq_llm_cfg_upd_req_t& config) {
  hif_req_t req = request(kHifLlmConfig);
  req.set_u32(16, config.top_k);
  // bit_cast sends each float's bit pattern unchanged, so 0.9f travels as its IEEE-754
  // single-precision word, not as a converted integer.
  req.set_u32(20, std::bit_cast<uint32_t>(config.top_p));
  req.set_u32(24, std::bit_cast<uint32_t>(config.temperature));
  req.set_u32(28, std::bit_cast<uint32_t>(config.repeat_penalty));
  req.set_u32(32, config.target_token_post_mcp);
  req.set_u32(36, config.target_token_pre_mcp);
  req.set_u32(40, config.target_prompt_post_mcp);
  req.set_u32(44, config.target_prompt_pre_mcp);
  // The reserved bytes are copied one by one from byte 48 on, bypassing the word setters.
  for (std::size_t i = 0; i < sizeof config.reserved; ++i) {
    req.bytes[48 + i] = config.reserved[i];
  }
  return req;
}

hif_req_t hif_req_mcp_throttle(uint32_t enable, uint32_t delay, uint32_t throttle_code,
                               uint32_t code_5c) {
  hif_req_t req = request(kHifMcpThrottle);
  req.set_u32(16, enable);
  req.set_u32(20, delay);
  req.set_u32(24, throttle_code);
  req.set_u32(28, code_5c);
  return req;
}

hif_req_t hif_req_power_state(uint32_t state) {
  hif_req_t req = request(kHifPowerState);
  // This is the only encoder here that sets cmd_id, to the same state it also writes at 16.
  req.set_cmd_id(state);
  req.set_u32(16, state);
  return req;
}

uint16_t hif_llm_infer_code(uint32_t model_type, uint32_t request_type) {
  // Model type 4 sends a prompt for requests 107 and 108. Every other model sends a prompt only
  // for 105, so (4, 105) becomes a token request.
  if (model_type == kLlmV2ModelType) {
    return request_type == kLlmV2PromptRequest || request_type == kLlmV2FollowUpRequest
               ? kHifLlmPrompt
               : kHifLlmToken;
  }
  return request_type == kLlmPromptRequest ? kHifLlmPrompt : kHifLlmToken;
}

uint32_t hif_llm_mode(uint32_t mode_word) { return mode_word != 0 ? kHifLlmMode : 0; }

hif_req_t hif_req_llm_infer(uint32_t model_type, uint32_t request_type, uint32_t active_tokens,
                            uint32_t option, uint32_t mode_word) {
  // LLM v2 takes its prompt count or token option from `option` and its mode from the parameter
  // word. Other models use active tokens, option 0 and mode 0. Example: model 4, request 108,
  // option 9 and mode word 0x10 give a prompt with 9 at 28, first_prompt 0 at 56 and mode 3 at 64.
  const bool v2 = model_type == kLlmV2ModelType;
  const uint32_t mode = v2 ? hif_llm_mode(mode_word) : 0;
  if (hif_llm_infer_code(model_type, request_type) == kHifLlmPrompt) {
    const uint32_t first_prompt = v2 && request_type == kLlmV2FollowUpRequest ? 0 : 1;
    return hif_req_llm_prompt(v2 ? option : active_tokens, first_prompt, mode);
  }
  return hif_req_llm_token(active_tokens, v2 ? option : 0, mode);
}

int hif_status_offset(uint16_t code) {
  switch (code) {
    case kHifVisionLoad:
    case kHifVisionUnload:
    case kHifLlmLoad:
    case kHifLlmUnload:
      return 40;
    case kHifVisionInfer:
    case kHifLlmPrompt:
    case kHifLlmToken:
      return 48;
    case kHifLlmConfig:
    case kHifMcpThrottle:
    case kHifPowerState:
      return 16;
    default:
      return -1;
  }
}

// Codes without a status position fail before any status is compared. Power answers succeed on 0
// alone. 0xFAB0FAB1 counts only for the two model loads, so an unload or inference answering it
// fails.
bool hif_status_ok(uint16_t code, uint32_t status) {
  if (hif_status_offset(code) < 0) {
    return false;
  }
  if (code == kHifPowerState) {
    return status == 0;
  }
  if (status == kHifStatusAlreadyLoaded) {
    return code == kHifVisionLoad || code == kHifLlmLoad;
  }
  return status == kHifStatusOk;
}

bool hif_response_ok(uint16_t code, const hif_rsp_t& response) {
  // The offset is checked before the cast, so -1 never becomes a size_t index.
  const int offset = hif_status_offset(code);
  return offset >= 0 && hif_status_ok(code, response.u32(static_cast<std::size_t>(offset)));
}

}  // namespace vlt::zeu::sysapi
