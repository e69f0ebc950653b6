// The parameter header at the start of an LLM model file (60396 bytes, packed, little-endian).
// Plain data; the named fields are those the client library, the service and the LLM runtime use,
// the rest is carried to the device as it was read. Fields may be unaligned: copy a field into a
// local (uint64_t{p.op_addr}) before binding a reference to it, e.g. as a logger or test argument.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace vlt::zeu::client_lib::model {

// First word of a model with dynamic quantisation v2.
inline constexpr uint32_t kLlmV2Magic = 0xFAABC0DE;
inline constexpr std::size_t kLlmParamsSize = 60396;

#pragma pack(push, 1)
struct llm_params_t {
  uint32_t vermagic;    // kLlmV2Magic marks a v2 model
  uint8_t version[4];   // major, minor, patch, patch_minor; all 0 means "no version"
  int32_t num_layers;
  int32_t num_tkn_levels;
  int32_t prompt_step_size;
  int32_t token_min_size;
  int32_t token_step_size;
  int32_t token_max_size;
  uint64_t input_addr;
  uint64_t input_addr_scale;
  uint64_t output_addr;
  uint64_t output_addr_scale;
  uint64_t scratch_addr;
  uint64_t final_output_addr;
  uint64_t final_output_addr_scale;
  uint64_t k_addr;
  uint64_t v_addr;
  uint64_t ks_addr;
  uint64_t vs_addr;
  uint64_t l2m_pos_addr;
  uint64_t rope_addr;
  uint64_t embedding_lookup_addr;
  uint64_t embedding_lookup_scale_addr;
  uint64_t ip_addr;
  uint8_t reserved_0[0x6630 - 160];
  int32_t is_dynamic_v1;  // 1: a header without the v2 magic is a dynamic (two-input) model
  uint8_t reserved_1[0x6654 - 0x6634];
  int32_t is_dynamic;
  uint32_t vocab_size;
  uint8_t reserved_2[4];
  uint32_t embedding_size;
  uint32_t max_num_tokens;
  uint32_t input_precision;
  uint32_t output_precision;
  uint32_t pad_token_id;
  uint32_t eos_token_id;
  uint32_t bos_token_id;
  uint64_t op_addr;  // not 8-byte aligned in the file
  uint32_t aux_output_en;
  uint64_t kv_scale_end_addr;
  uint8_t reserved_3[0x66A8 - 0x6690];
  uint64_t p_ip_size;
  uint64_t t_ip_size;
  uint64_t op_size;
  uint8_t reserved_4[kLlmParamsSize - 0x66C0];
};
#pragma pack(pop)

// The block is the file's bytes as read; the fields assume a little-endian host.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(llm_params_t) == kLlmParamsSize);
static_assert(offsetof(llm_params_t, version) == 4);
static_assert(offsetof(llm_params_t, num_layers) == 8);
static_assert(offsetof(llm_params_t, token_max_size) == 28);
static_assert(offsetof(llm_params_t, input_addr) == 32);
static_assert(offsetof(llm_params_t, scratch_addr) == 64);
static_assert(offsetof(llm_params_t, final_output_addr) == 72);
static_assert(offsetof(llm_params_t, ks_addr) == 104);
static_assert(offsetof(llm_params_t, l2m_pos_addr) == 120);
static_assert(offsetof(llm_params_t, rope_addr) == 128);
static_assert(offsetof(llm_params_t, embedding_lookup_addr) == 0x88);
static_assert(offsetof(llm_params_t, embedding_lookup_scale_addr) == 0x90);
static_assert(offsetof(llm_params_t, ip_addr) == 152);
static_assert(offsetof(llm_params_t, is_dynamic_v1) == 0x6630);
static_assert(offsetof(llm_params_t, is_dynamic) == 0x6654);
static_assert(offsetof(llm_params_t, vocab_size) == 0x6658);
static_assert(offsetof(llm_params_t, embedding_size) == 0x6660);
static_assert(offsetof(llm_params_t, max_num_tokens) == 0x6664);
static_assert(offsetof(llm_params_t, input_precision) == 0x6668);
static_assert(offsetof(llm_params_t, output_precision) == 0x666C);
static_assert(offsetof(llm_params_t, pad_token_id) == 0x6670);
static_assert(offsetof(llm_params_t, eos_token_id) == 0x6674);
static_assert(offsetof(llm_params_t, bos_token_id) == 0x6678);
static_assert(offsetof(llm_params_t, op_addr) == 0x667C);
static_assert(offsetof(llm_params_t, aux_output_en) == 0x6684);
static_assert(offsetof(llm_params_t, kv_scale_end_addr) == 0x6688);
static_assert(offsetof(llm_params_t, p_ip_size) == 0x66A8);
static_assert(offsetof(llm_params_t, t_ip_size) == 0x66B0);
static_assert(offsetof(llm_params_t, op_size) == 0x66B8);

}  // namespace vlt::zeu::client_lib::model
