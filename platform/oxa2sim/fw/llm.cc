/*
 * Serves the simulated chip's LLM requests: load, unload, configure, prompt step and token step,
 * each registered with the firmware as a handler. A load reads and validates the parameter record
 * and an optional descriptor from chip memory, and keeps them in model_; later steps read only
 * that copy. Each step reads token ids or embedding rows from the addresses in the record, extends
 * the model's history, and predicts the next token with the ref:: functions the tests also call.
 * V1 steps write one logit row; V2 steps either write logit rows and proposals, or write a
 * greedily sampled chain into the output ring, followed by a position word. model_ and config_ are
 * cleared by the state reset hook and by unload, and loading a different model clears the
 * configuration.
 */
#include "platform/oxa2sim/fw/llm.h"

#include <algorithm>
#include <cstring>

#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/fw/firmware.h"
#include "platform/oxa2sim/fw/mcp.h"
#include "platform/oxa2sim/fw/vision.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

// Bounds on what a parameter record may make the chip read or write in one step.
constexpr uint32_t kMaxVocab = 1u << 22;
// Larger V1 token counts are refused before any row is read.
constexpr uint32_t kMaxTokens = 1u << 16;
// A token step carries one to four ids, as many as the four logit rows.
constexpr uint32_t kTokenSlots = 4;
// The byte the host fills the KV scale area with; check_fill counts an area whose ends hold
// anything else.
constexpr uint8_t kKvFill = 0x14;

// The fixed words of the LLM load and unload requests: word 4 (@16) is 0, words 5 and 6 (@20)
// the parameter record's address, the start of the LLM's area; the load's words 10 and 11 (@40,
// @44) are 1860 and 140.
constexpr uint64_t kLlmRecordAddress = 0x90000000;
constexpr uint32_t kLoadWord10 = 1860;
constexpr uint32_t kLoadWord11 = 140;

// A load must also carry 1860 and 140 in words 10 and 11; an unload is checked on words 4 to 6
// only.
bool fixed_words_hold(const Hif::Request& req, bool load) {
  return req[4] == 0 && req[5] == static_cast<uint32_t>(kLlmRecordAddress) &&
         req[6] == static_cast<uint32_t>(kLlmRecordAddress >> 32) &&
         (!load || (req[10] == kLoadWord10 && req[11] == kLoadWord11));
}

template <typename T>
T field(const LlmModel& m, size_t offset) {
  // Reads the record copied at load time, not chip memory, so host writes to the record after a
  // load have no effect until the next load.
  return load_le<T>(m.record.data() + offset);
}

template <typename T>
std::vector<T> logit_row(uint32_t t, uint32_t limit, uint32_t vocab, size_t entries, int32_t top,
                         int32_t step, int32_t floor) {
  std::vector<T> row(entries);
  for (size_t e = 0; e < entries; ++e) {
    // The product modulo 2^32, shifted right by 29, adds 0 to 7 to the floor, so non-target
    // entries stay far below the four top values.
    const auto mixed = static_cast<uint32_t>(static_cast<uint64_t>(e) * 2654435761u);
    row[e] = static_cast<T>(e >= vocab ? floor : floor + static_cast<int32_t>(mixed >> 29));
  }
  // The four entries from t onward get top, top - step and so on, wrapping at limit; entries at or
  // past `entries` are skipped, and a zero limit leaves only floor values.
  for (uint32_t k = 0; k < 4 && limit != 0; ++k) {
    const uint64_t e = (uint64_t{t} + k) % limit;
    if (e < entries) {
      row[e] = static_cast<T>(top - step * static_cast<int32_t>(k));
    }
  }
  return row;
}

}  // namespace

namespace ref {

uint32_t id_limit(const SimLlmDescriptor& sim, uint32_t vocab) {
  // A zero id_limit in the descriptor means the vocabulary size.
  return sim.id_limit != 0 ? sim.id_limit : vocab;
}

uint32_t row_id(std::span<const uint8_t> row, uint32_t limit) {
  if (row.size() >= 8) {
    const auto id = load_le<uint32_t>(row.data());
    // A row whose second word is the complement of its first names its id directly, even at or
    // above the limit; otherwise the row is hashed.
    if (load_le<uint32_t>(row.data() + 4) == ~id) {
      return id;
    }
  }
  return limit == 0 ? 0 : fnv1a32(row) % limit;
}

uint32_t llm_target(std::span<const uint32_t> h, const SimLlmDescriptor& sim, uint32_t limit,
                    size_t prompt_len) {
  const size_t n = h.size();
  // Script rule: the index is the number of tokens generated since the prompt, clamped to the last
  // entry of a script_len that is itself capped at kSimLlmMaxScript.
  if (sim.rule == kSimLlmScript && sim.script_len >= 1) {
    const size_t g = n > prompt_len ? n - prompt_len : 0;
    return sim.script[std::min<size_t>(g, std::min(sim.script_len, kSimLlmMaxScript) - 1)];
  }
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    // Positions are weighted from 1 in a wrapping 32-bit sum, and the history length is added:
    // {10, 20} gives 10 + 40 + 2 = 52.
    s += static_cast<uint32_t>(i + 1) * h[i];
  }
  return limit == 0 ? 0 : static_cast<uint32_t>((uint64_t{s} + n) % limit);
}

// h is taken by value, so the chain extends a copy and the caller's history is unchanged.
std::vector<uint32_t> greedy_chain(std::vector<uint32_t> h, const SimLlmDescriptor& sim,
                                   uint32_t limit, size_t prompt_len, uint32_t eos, size_t budget) {
  std::vector<uint32_t> chain;
  while (chain.size() < budget) {
    const uint32_t t = llm_target(h, sim, limit, prompt_len);
    chain.push_back(t);
    h.push_back(t);
    // eos is emitted and then ends the chain; a budget of 0 gives an empty chain.
    if (t == eos) {
      break;
    }
  }
  return chain;
}

std::array<uint32_t, 3> proposals(std::span<const uint32_t> h, const SimLlmDescriptor& sim,
                                  uint32_t limit, size_t prompt_len) {
  std::vector<uint32_t> with(h.begin(), h.end());
  std::array<uint32_t, 3> d{};
  for (uint32_t i = 0; i < d.size(); ++i) {
    const uint32_t t = llm_target(with, sim, limit, prompt_len);
    // From index spec_accept on, each proposal is its target plus one modulo limit, and it enters
    // the history used for the next target.
    d[i] = i < sim.spec_accept || limit == 0 ? t : static_cast<uint32_t>((uint64_t{t} + 1) % limit);
    with.push_back(d[i]);
  }
  return d;
}

std::vector<int32_t> logit_row_i32(uint32_t t, uint32_t limit, uint32_t vocab, size_t entries) {
  return logit_row<int32_t>(t, limit, vocab, entries, 1000000, 100000, -1000000);
}

std::vector<int16_t> logit_row_i16(uint32_t t, uint32_t limit, uint32_t vocab, size_t entries) {
  return logit_row<int16_t>(t, limit, vocab, entries, 8000, 1000, -8000);
}

}  // namespace ref

LlmState::LlmState(Chip& chip, Firmware& firmware) : chip_(chip), firmware_(firmware) {
  // The list given with each code names the response word its handler writes the status to.
  firmware_.register_request(
      kLoadCode, {10},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { load(req, rsp); });
  firmware_.register_request(
      kUnloadCode, {10},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { unload(req, rsp); });
  firmware_.register_request(
      kConfigCode, {4},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { configure(req, rsp); });
  firmware_.register_request(
      kPromptCode, {12},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { step(true, req, rsp); });
  firmware_.register_request(
      kTokenCode, {12},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { step(false, req, rsp); });
  firmware_.add_state_reset_hook([this] {
    model_.reset();
    config_.reset();
  });
}

LlmState::Snapshot LlmState::snapshot() {
  Firmware::Hold hold(firmware_);
  return {model_, config_};
}

void LlmState::load(const Hif::Request& req, Hif::Response* rsp) {
  uint32_t& status = (*rsp)[10];
  // The request words are checked before any memory is read.
  if (!fixed_words_hold(req, true)) {
    status = kHifMalformed;
    return;
  }
  LlmModel m;
  m.base = req[5] | static_cast<uint64_t>(req[6]) << 32;
  m.record.resize(llm_record::kSize);
  if (!firmware_.memory_readable(m.base, m.record.size())) {
    status = kHifBadLlmParameters;
    return;
  }
  firmware_.read_memory(m.base, m.record.data(), m.record.size());
  // The V2 magic decides the type; otherwise the is-dynamic field separates the two V1 types.
  if (field<uint32_t>(m, llm_record::kVermagic) == llm_record::kV2Magic) {
    m.type = kLlmTypeV2;
  } else {
    m.type = field<int32_t>(m, llm_record::kIsDynamic) != 0 ? kLlmTypeV1Dynamic : kLlmTypeV1;
  }
  const auto vocab = field<uint32_t>(m, llm_record::kVocabSize);
  // A zero vocabulary, one above 2^22, or a zero final output address refuses the load.
  if (vocab == 0 || vocab > kMaxVocab || field<uint64_t>(m, llm_record::kFinalOutputAddr) == 0) {
    status = kHifBadLlmParameters;
    return;
  }
  // The same base with an identical record answers kHifAlreadyHeld and keeps the history, served
  // count and configuration; this is checked only after validation.
  if (model_ && model_->base == m.base && model_->record == m.record) {
    status = kHifAlreadyHeld;
    return;
  }
  SimLlmDescriptor sim;
  if (firmware_.memory_readable(m.base + kSimLlmDescriptorOffset, sizeof sim)) {
    firmware_.read_memory(m.base + kSimLlmDescriptorOffset, &sim, sizeof sim);
    // The descriptor is taken only if its magic equals a default-constructed descriptor's and its
    // script fits. Otherwise m.sim stays default and the load still succeeds.
    if (std::memcmp(sim.magic, SimLlmDescriptor{}.magic, sizeof sim.magic) == 0 &&
        sim.script_len <= kSimLlmMaxScript) {
      m.sim = sim;
    }
  }
  // Another model replaces the one held, and the configuration of that one goes with it.
  model_ = std::move(m);
  config_.reset();
  status = kHifPositive;
}

void LlmState::unload(const Hif::Request& req, Hif::Response* rsp) {
  // Unload answers positively even when no model is held.
  if (!fixed_words_hold(req, false)) {
    (*rsp)[10] = kHifMalformed;
    return;
  }
  model_.reset();
  config_.reset();
  (*rsp)[10] = kHifPositive;
}

void LlmState::configure(const Hif::Request& req, Hif::Response* rsp) {
  if (!model_) {
    (*rsp)[4] = kHifNotLoaded;
    return;
  }
  LlmConfig c;
  // Request words 4 to 15 become the configuration, in order.
  std::copy(req.begin() + 4, req.begin() + 16, c.begin());
  config_ = c;
  (*rsp)[4] = kHifPositive;
}

void LlmState::count(uint64_t Stats::*counter) {
  // The chip's counters are updated under the chip mutex.
  MutexLock lock(chip_.mutex());
  ++(chip_.counters().*counter);
}

void LlmState::check_fill(uint64_t from, uint64_t to) {
  // An empty, reversed or unreadable range counts nothing.
  if (to <= from || !firmware_.memory_readable(from, to - from)) {
    return;
  }
  uint8_t first = 0;
  uint8_t last = 0;
  firmware_.read_memory(from, &first, 1);
  firmware_.read_memory(to - 1, &last, 1);
  // Only the first and last byte are compared with the fill value.
  if (first != kKvFill || last != kKvFill) {
    count(&Stats::soft_kv_fill);
  }
}

void LlmState::take_host_rows(const LlmModel& m, std::vector<uint32_t>& ids) {
  // Row bytes are the embedding size times the input precision in bits, divided by 8; for example
  // 16 * 32 / 8 = 64.
  const uint64_t row = uint64_t{field<uint32_t>(m, llm_record::kEmbeddingSize)} *
                       (field<uint32_t>(m, llm_record::kInputPrecision) / 8);
  const uint64_t at = field<uint64_t>(m, llm_record::kInputAddr);
  // Rows under 8 bytes cannot hold an id and its complement; more than 64 MiB in total, or an
  // unreadable area, skips the comparison.
  if (row < 8 || ids.empty() || row * ids.size() > (64u << 20) ||
      !firmware_.memory_readable(at, row * ids.size())) {
    return;
  }
  std::vector<uint8_t> rows(row * ids.size());
  firmware_.read_memory(at, rows.data(), rows.size());
  const uint32_t vocab = field<uint32_t>(m, llm_record::kVocabSize);
  const uint32_t limit = ref::id_limit(m.sim, vocab);
  bool mismatch = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t from_row = ref::row_id(std::span(rows).subspan(i * row, row), limit);
    if (ids[i] >= vocab) {
      ids[i] = from_row;  // no token of the vocabulary: the host's own row, an image's
    } else if (from_row != ids[i]) {
      mismatch = true;
    }
  }
  if (mismatch) {
    count(&Stats::soft_host_rows);
  }
}

void LlmState::step(bool prompt, const Hif::Request& req, Hif::Response* rsp) {
  uint32_t& status = (*rsp)[12];
  if (!model_) {
    status = kHifNotLoaded;
    return;
  }
  // Word 6 must be 1 for either step.
  if (req[6] != 1) {
    status = kHifMalformed;
    return;
  }
  LlmModel& m = *model_;
  uint32_t tokens = 0;
  status = m.type == kLlmTypeV2 ? step_v2(prompt, req, m, &tokens) : step_v1(prompt, req, m);
  if (status != kHifPositive) {
    return;
  }
  // Only a positive step counts as served and fills response words 7, 9, 10 and 11.
  ++m.served;
  (*rsp)[7] = prompt ? m.sim.cycles_prompt : m.sim.cycles_token;
  (*rsp)[9] = tokens;
  (*rsp)[10] = m.served;
  (*rsp)[11] = 0;
}

uint32_t LlmState::step_v1(bool prompt, const Hif::Request& req, LlmModel& m) {
  const bool dynamic = m.type == kLlmTypeV1Dynamic;
  const size_t row = dynamic ? kV1DynamicRowBytes : kV1RowBytes;
  const uint32_t most = dynamic ? field<uint32_t>(m, llm_record::kMaxNumTokens) : kV1PromptRows;
  if (most > kMaxTokens) {
    return kHifBadLlmParameters;
  }
  // A prompt reads the smaller of word 7 and the model's maximum; a token step reads one row.
  const size_t rows = prompt ? std::min(req[7], most) : 1;
  const uint64_t in = field<uint64_t>(m, llm_record::kInputAddr);
  const uint64_t out = field<uint64_t>(m, llm_record::kFinalOutputAddr);
  const size_t out_bytes = kV1LogitEntries * (dynamic ? 4 : 2);
  // Both areas are checked before the history changes, so a refused step leaves the model as it
  // was.
  if (!firmware_.memory_readable(in, rows * row) || !firmware_.memory_readable(out, out_bytes)) {
    return kHifBadLlmParameters;
  }
  if (prompt && dynamic) {
    check_fill(field<uint64_t>(m, llm_record::kKsAddr),
               field<uint64_t>(m, llm_record::kScratchAddr));
  }
  const uint32_t vocab = field<uint32_t>(m, llm_record::kVocabSize);
  const uint32_t limit = ref::id_limit(m.sim, vocab);
  std::vector<uint8_t> bytes(rows * row);
  firmware_.read_memory(in, bytes.data(), bytes.size());
  // A prompt replaces the history; a token step appends its single row's id.
  if (prompt) {
    m.history.clear();
  }
  for (size_t i = 0; i < rows; ++i) {
    m.history.push_back(ref::row_id(std::span(bytes).subspan(i * row, row), limit));
  }
  if (prompt) {
    m.prompt_len = m.history.size();
    m.token_steps = 0;
  } else {
    ++m.token_steps;
  }
  const uint32_t t = ref::llm_target(m.history, m.sim, limit, m.prompt_len);
  if (dynamic) {
    const auto logits = ref::logit_row_i32(t, limit, vocab, kV1LogitEntries);
    firmware_.write_memory(out, logits.data(), out_bytes);
  } else {
    const auto logits = ref::logit_row_i16(t, limit, vocab, kV1LogitEntries);
    firmware_.write_memory(out, logits.data(), out_bytes);
  }
  firmware_.mcp().log(LogMessage::kLlmStep, {prompt ? kPromptCode : kTokenCode, t});
  return kHifPositive;
}

uint32_t LlmState::step_v2(bool prompt, const Hif::Request& req, LlmModel& m, uint32_t* tokens) {
  const uint32_t vocab = field<uint32_t>(m, llm_record::kVocabSize);
  const uint32_t limit = ref::id_limit(m.sim, vocab);
  const auto op_size = field<uint64_t>(m, llm_record::kOpSize);
  // Four rows, one per possible token, when the output area holds four ids; otherwise one.
  const uint32_t rows = op_size >= 16 ? 4 : 1;
  const uint64_t ip = field<uint64_t>(m, llm_record::kIpAddr);
  const uint64_t op = field<uint64_t>(m, llm_record::kOpAddr);
  const uint64_t final_out = field<uint64_t>(m, llm_record::kFinalOutputAddr);
  const uint64_t scratch = field<uint64_t>(m, llm_record::kScratchAddr);
  const uint64_t pos_addr = field<uint64_t>(m, llm_record::kL2mPosAddr);
  const uint32_t ring = std::max<uint32_t>(m.sim.ring_len, 1);
  // Ring slots lie 16 bytes apart, and the last slot spans the whole output area: ring 2 with
  // op_size 16 needs 32 bytes.
  const uint64_t ring_bytes = 16ull * (ring - 1) + std::max<uint64_t>(op_size, 16);
  const bool aux = req[16] == 3;
  // The words the step reads and writes must be reachable before anything changes.
  const uint32_t n = prompt ? req[7] : req[15];
  const uint64_t p_ip_ids = field<uint64_t>(m, llm_record::kPIpSize) / 4;
  // A prompt may carry no more ids than the prompt id area holds, and no more than kMaxTokens; a
  // token step carries 1 to 4.
  if ((prompt && n > std::min<uint64_t>(p_ip_ids, kMaxTokens)) ||
      (!prompt && (n == 0 || n > kTokenSlots))) {
    return kHifMalformed;
  }
  // At least one id's worth must be readable, even for a prompt of zero ids.
  if (op_size > (1u << 20) || !firmware_.memory_readable(ip, 4ull * std::max(n, 1u)) ||
      !firmware_.memory_readable(op, ring_bytes) ||
      !firmware_.memory_readable(final_out, 4ull * rows * vocab) ||
      !firmware_.memory_readable(pos_addr, 4) || (aux && !firmware_.memory_readable(scratch, 24))) {
    return kHifBadLlmParameters;
  }
  std::vector<uint32_t> ids(n);
  firmware_.read_memory(ip, ids.data(), ids.size() * 4);
  const LlmConfig cfg = config_.value_or(LlmConfig{});
  // A pre word other than 1, including the default all-zero configuration, means the host wrote
  // the rows, and they are compared with the ids.
  if (cfg[prompt ? kTargetPromptPre : kTargetTokenPre] != 1) {
    take_host_rows(m, ids);  // the host wrote the embedding rows too
  }
  const bool follow_up = prompt && req[14] == 0;
  // A first prompt checks the scale area's fill and starts a new history; a follow-up prompt (word
  // 14 zero) appends to it.
  if (prompt && !follow_up) {
    check_fill(field<uint64_t>(m, llm_record::kKsAddr),
               field<uint64_t>(m, llm_record::kKvScaleEndAddr));
    m.history.clear();
  }
  // A token step whose word 7 differs from the history length is counted, not refused.
  if (!prompt && req[7] != m.history.size()) {
    count(&Stats::soft_position);
  }
  m.history.insert(m.history.end(), ids.begin(), ids.end());
  if (prompt) {
    m.prompt_len = m.history.size();
    m.token_steps = 0;
  }
  const uint32_t t = ref::llm_target(m.history, m.sim, limit, m.prompt_len);
  // The slot uses token_steps before this step increments it: with a ring of 2, token steps write
  // at slots 0, 4, 0 and so on.
  const uint32_t slot = prompt ? 0 : 4 * (m.token_steps % ring);
  uint32_t w = 1;
  if (cfg[prompt ? kTargetPromptPost : kTargetTokenPost] == 1) {
    // The chip samples: greedy, the chain of W tokens from the slot on.
    w = !prompt && rows == 4 ? std::min(m.sim.spec_accept, 3u) + 1 : 1;
    const auto chain = ref::greedy_chain(m.history, m.sim, limit, m.prompt_len, UINT32_MAX, w);
    // The chain is zero-padded to the output area, and op_size bytes are written from the slot
    // onward.
    std::vector<uint32_t> out(std::max<uint64_t>(op_size, 16) / 4, 0);
    std::copy(chain.begin(), chain.end(), out.begin());
    firmware_.write_memory(op + 4ull * slot, out.data(), op_size);
  } else {
    const auto d = ref::proposals(m.history, m.sim, limit, m.prompt_len);
    std::vector<uint32_t> with = m.history;
    // Row r is the logit row for the target after the history and the first r proposals.
    for (uint32_t r = 0; r < rows; ++r) {
      const auto row = ref::logit_row_i32(ref::llm_target(with, m.sim, limit, m.prompt_len), limit,
                                          vocab, vocab);
      firmware_.write_memory(final_out + 4ull * r * vocab, row.data(), 4ull * vocab);
      if (r < d.size()) {
        with.push_back(d[r]);
      }
    }
    if (aux) {
      // Six words: the three proposals, then proposal_q three times.
      const uint32_t words[6] = {
          d[0], d[1], d[2], m.sim.proposal_q, m.sim.proposal_q, m.sim.proposal_q};
      firmware_.write_memory(scratch, words, sizeof words);
    }
  }
  // The host finds the sampled chain at op + 4 * (pos >> 16); W is in the low 16 bits, and a
  // logits step writes slot 0 with W = 1 on a prompt.
  const uint32_t pos = slot << 16 | w;
  firmware_.write_memory(pos_addr, &pos, sizeof pos);
  if (!prompt) {
    ++m.token_steps;
  }
  *tokens = w;
  firmware_.mcp().log(LogMessage::kLlmStep, {prompt ? kPromptCode : kTokenCode, t});
  return kHifPositive;
}

}  // namespace vlt::zeu::platform::oxa2sim
