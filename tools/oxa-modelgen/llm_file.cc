/*
 * Builds LLM model files as byte vectors: a zeroed parameter header whose kind fields are set by
 * llm_header, then byte regions copied at chosen offsets by build_llm_file. sim_llm_model fills a
 * header with device addresses and token settings for the simulated chip, and adds regions: for
 * v2, an embedding table of sim_embedding_row rows and a zero scale table; for every kind, the raw
 * descriptor image from sim_llm_descriptor. Callers create a description with llm_file or
 * sim_llm_model, change it if needed, and then pass it to build_llm_file.
 */
#include "tools/oxa-modelgen/llm_file.h"

#include <algorithm>
#include <cstring>

namespace vlt::zeu::tools::modelgen {

using client_lib::model::kLlmParamsSize;
using client_lib::model::kLlmV2Magic;
using client_lib::model::llm_params_t;

llm_params_t llm_header(LlmKind kind) {
  llm_params_t p;
  // Zeroing the whole struct, padding included, makes every field the switch does not set read as
  // 0, so a kV1Single header is all zeros.
  std::memset(&p, 0, sizeof(p));
  switch (kind) {
    case LlmKind::kV1Single:
      break;
    case LlmKind::kV1Dynamic:
      p.is_dynamic_v1 = 1;
      p.is_dynamic = 1;
      break;
    case LlmKind::kV2:
      p.vermagic = kLlmV2Magic;
      p.is_dynamic = 1;
      break;
  }
  return p;
}

LlmFileDesc llm_file(LlmKind kind) {
  LlmFileDesc desc;
  desc.params = llm_header(kind);
  return desc;
}

std::vector<uint8_t> build_llm_file(const LlmFileDesc& desc) {
  // The file is the largest of file_size, the header size and every region's end. For example,
  // file_size 70000 with 12 bytes at 69990 gives 70002 bytes, and the gaps stay zero.
  uint64_t size = std::max<uint64_t>(desc.file_size, kLlmParamsSize);
  for (const Region& r : desc.regions) {
    size = std::max<uint64_t>(size, r.offset + r.bytes.size());
  }
  std::vector<uint8_t> file(size, 0);
  std::memcpy(file.data(), &desc.params, kLlmParamsSize);
  // Regions are copied after the header and in list order, so a region below kLlmParamsSize
  // overwrites header bytes, and a later region overwrites an earlier one where they overlap.
  for (const Region& r : desc.regions) {
    std::copy(r.bytes.begin(), r.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(r.offset));
  }
  return file;
}

std::vector<uint8_t> sim_llm_descriptor(const SimLlmOptions& sim) {
  oxa2sim::SimLlmDescriptor d;
  d.rule = sim.rule;
  d.id_limit = sim.id_limit;
  d.spec_accept = sim.spec_accept;
  d.proposal_q = sim.proposal_q;
  d.ring_len = sim.ring_len;
  d.cycles_prompt = sim.cycles_prompt;
  d.cycles_token = sim.cycles_token;
  // A script longer than the descriptor's script array is cut to that array's length. script_len
  // records how many ids were kept, and the rest of the array is not written here.
  d.script_len =
      static_cast<uint32_t>(std::min<std::size_t>(sim.script.size(), std::size(d.script)));
  std::copy_n(sim.script.begin(), d.script_len, d.script);
  // The result is the descriptor struct's raw in-memory image, byte for byte.
  std::vector<uint8_t> bytes(sizeof d);
  std::memcpy(bytes.data(), &d, sizeof d);
  return bytes;
}

std::vector<uint8_t> sim_embedding_row(uint32_t id, std::size_t row_bytes) {
  // The buffer holds at least 8 bytes so the two id words always fit. The resize at the end then
  // trims it to row_bytes, so a row shorter than 8 bytes keeps only the leading part of those
  // words.
  std::vector<uint8_t> row(std::max<std::size_t>(row_bytes, 8));
  for (std::size_t i = 8; i < row.size(); ++i) {
    // Filler byte i is (id + i) mod 256. For example, id 3 with 64-byte rows gives bytes 8..63 the
    // values 11..66.
    row[i] = static_cast<uint8_t>(id + i);
  }
  const uint32_t words[2] = {id, ~id};
  // The words id and ~id are written in host byte order over the first 8 bytes.
  std::memcpy(row.data(), words, sizeof words);
  row.resize(row_bytes);
  return row;
}

LlmFileDesc sim_llm_model(LlmKind kind, const SimLlmOptions& sim, bool speculative) {
  constexpr uint64_t kSimV2TableOffset = 0x10000;
  LlmFileDesc desc;
  llm_params_t& p = desc.params;
  p = llm_header(kind);
  // Each address is kSimLlmBase plus an offset, so all of them fall in the area where the whole
  // file sits on the chip.
  p.ks_addr = kSimLlmBase + 0xF0000;
  p.scratch_addr = kSimLlmBase + 0x100000;
  p.input_addr = kSimLlmBase + 0x200000;
  p.input_addr_scale = kSimLlmBase + 0xA00000;
  p.final_output_addr = kSimLlmBase + 0xC00000;
  p.op_addr = kSimLlmBase + 0xD00000;
  p.ip_addr = kSimLlmBase + 0xD10000;
  p.l2m_pos_addr = kSimLlmBase + 0xD20000;
  p.input_precision = 1;
  p.output_precision = 1;
  switch (kind) {
    case LlmKind::kV1Single:
      // The client's 16-bit model reads 252 tokens whatever the file says.
      p.vocab_size = 151936;
      p.embedding_size = 4096;
      p.max_num_tokens = 252;
      p.pad_token_id = p.eos_token_id = p.bos_token_id = 151643;
      break;
    case LlmKind::kV1Dynamic:
      p.vocab_size = 151936;
      p.embedding_size = 4096;
      p.max_num_tokens = 2048;
      p.pad_token_id = p.eos_token_id = p.bos_token_id = 151643;
      break;
    case LlmKind::kV2:
      p.vocab_size = 4096;
      p.embedding_size = 64;
      p.max_num_tokens = 4096;
      p.p_ip_size = 4 * 4096;
      p.t_ip_size = 16;
      p.op_size = speculative ? 16 : 4;
      p.aux_output_en = 1;
      // This is the same address as scratch_addr.
      p.kv_scale_end_addr = kSimLlmBase + 0x100000;
      p.input_precision = 8;  // bits: the load makes 8-bit host embedding rows of it
      p.pad_token_id = 0;
      p.eos_token_id = 2;
      p.bos_token_id = 1;
      break;
  }
  if (kind == LlmKind::kV2) {
    // The tables the chip looks rows up in, inside the file (which ends below ks_addr).
    const uint64_t row = p.embedding_size * (p.input_precision / 8);
    Region table{kSimV2TableOffset, {}};
    for (uint32_t id = 0; id < p.vocab_size; ++id) {
      const auto r = sim_embedding_row(id, row);
      table.bytes.insert(table.bytes.end(), r.begin(), r.end());
    }
    // The scale table follows the embedding table directly, at file offset 0x50000 for v2. It
    // takes 4096 × 64 / 64 = 4096 zero bytes and ends at 0x51000, below ks_addr.
    const uint64_t scales = kSimV2TableOffset + table.bytes.size();
    // A file offset X appears on the chip at kSimLlmBase + X, so the header names the tables by
    // adding the base.
    p.embedding_lookup_addr = kSimLlmBase + kSimV2TableOffset;
    p.embedding_lookup_scale_addr = kSimLlmBase + scales;
    desc.regions.push_back(std::move(table));
    desc.regions.push_back({scales, std::vector<uint8_t>(p.vocab_size * row / 64, 0)});
  }
  // Every kind gets the descriptor region. build_llm_file copies it after the header, so if its
  // offset lies inside the header those header bytes are overwritten.
  desc.regions.push_back({kSimLlmDescriptorOffset, sim_llm_descriptor(sim)});
  return desc;
}

}  // namespace vlt::zeu::tools::modelgen
