#include "platform/oxa2sim/fw/llm.h"

#include <cstring>

#include "platform/oxa2sim/chip.h"
#include "platform/oxa2sim/fw/firmware.h"

namespace vlt::zeu::platform::oxa2sim {

LlmState::LlmState(Chip& chip, Firmware& firmware) : chip_(chip), firmware_(firmware) {
  firmware_.register_request(
      kLoadCode, {10},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { load(req, rsp); });
  firmware_.register_request(
      kUnloadCode, {10},
      [this](uint32_t, const Hif::Request&, Hif::Response* rsp) { unload(rsp); });
  firmware_.register_request(
      kConfigCode, {4},
      [this](uint32_t, const Hif::Request& req, Hif::Response* rsp) { configure(req, rsp); });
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
  LlmModel m;
  m.base = req[5] | static_cast<uint64_t>(req[6]) << 32;
  m.record.resize(llm_record::kSize);
  if (!firmware_.memory_readable(m.base, m.record.size())) {
    status = kHifBadLlmParameters;
    return;
  }
  firmware_.read_memory(m.base, m.record.data(), m.record.size());
  const uint8_t* r = m.record.data();
  if (load_le<uint32_t>(r + llm_record::kVermagic) == llm_record::kV2Magic) {
    m.type = kLlmTypeV2;
  } else {
    m.type = load_le<int32_t>(r + llm_record::kIsDynamic) != 0 ? kLlmTypeV1Dynamic : kLlmTypeV1;
  }
  if (load_le<uint32_t>(r + llm_record::kVocabSize) == 0 ||
      load_le<uint64_t>(r + llm_record::kFinalOutputAddr) == 0) {
    status = kHifBadLlmParameters;
    return;
  }
  if (model_ && model_->base == m.base && model_->record == m.record) {
    status = kHifAlreadyHeld;
    return;
  }
  SimLlmDescriptor sim;
  if (firmware_.memory_readable(m.base + kSimLlmDescriptorOffset, sizeof sim)) {
    firmware_.read_memory(m.base + kSimLlmDescriptorOffset, &sim, sizeof sim);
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

void LlmState::unload(Hif::Response* rsp) {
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
  std::copy(req.begin() + 4, req.begin() + 16, c.begin());
  config_ = c;
  (*rsp)[4] = kHifPositive;
}

}  // namespace vlt::zeu::platform::oxa2sim
