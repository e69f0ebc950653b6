// The state an ApiInterface keeps behind its public header: session, model, configuration, power
// flags, tables, tokenizer, text queue and statistics. Internal to the library. Which thread
// touches what is said per field.
#pragma once

#include <oxa/zq_api.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/base/mutex.h"
#include "llm/api_interface.h"
#include "llm/generation_params.h"
#include "llm/host_table.h"
#include "llm/performance_statistic_holder.h"
#include "llm/tokenizer_interface.h"
#include "platform/power/power_notification.h"

namespace vlt::zeu::llm {

// The token embedding table and its scales of the loaded model, as one generation takes them.
struct ModelTables {
  HostTablePtr embeddings;
  HostTablePtr scales;
};

// Image embeddings and their scales with the state that describes them: 0 none, 1 set, 2 used by
// a prompt. A prompt marks as used only the record it read.
struct ImageEmbeddings {
  HostTablePtr embeddings;
  HostTablePtr scales;
  std::atomic<int32_t> state{0};
};

inline constexpr const char* kLibraryVersion = "1.4.4";

// The clock the generation times its inference calls with; tests put one of their own in.
using StepClock = std::chrono::steady_clock::time_point (*)();

// Whole milliseconds since `start`.
inline int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The client library's name of a status, as the runtime's console lines show it.
inline std::string status_name(int status) { return zq_stringify_status_code(status); }

struct ApiInterfaceInternal {
  // Written by the constructor only.
  zq_session* session = nullptr;
  zq_endpoint* endpoints = nullptr;
  int32_t endpoint_count = 0;
  nlohmann::json config;

  // Written by load and unload on the caller's thread, never while a generation runs; the
  // generation thread reads them.
  std::atomic<zq_model_t*> model{nullptr};
  std::atomic<zq_llm_params*> llm_params{nullptr};

  // The runtime state; every transition is one compare-and-exchange.
  std::atomic<int32_t> state{static_cast<int32_t>(VeltroLLMState::Init)};
  std::atomic<int32_t> generate_status{static_cast<int32_t>(GenerateStatus::Idle)};

  // Written by the power-notification thread, read by the generation thread.
  std::atomic<uint8_t> power_state_s3_hit{0};
  std::atomic<uint8_t> entered_s0{0};
  platform::power::HPOWERNOTIFY power_registration = 0;

  // What a generation takes at its start; replaced by the caller's threads. A replaced table,
  // tokenizer or image record lives on while a generation still holds it.
  Mutex mu;
  GenerationParams params GUARDED_BY(mu);
  std::shared_ptr<const ModelTables> tables GUARDED_BY(mu);
  std::shared_ptr<TokenizerInterface> tokenizer GUARDED_BY(mu);
  std::shared_ptr<ImageEmbeddings> image GUARDED_BY(mu);
  // Sized to the vocabulary by api_set_tokenizer and the "qwen_dynamic" load; a generation
  // receives its "qwen" logits into a buffer of its own.
  std::vector<int16_t> logits_buffer GUARDED_BY(mu);
  // The configuration's keys found missing, each reported once: the configuration never
  // changes, and a generation looks up its keys at every start.
  std::set<std::string> missing_keys GUARDED_BY(mu);

  // Serialises every join of the generation thread with the start of the next one.
  Mutex join_mu;
  std::thread generation_thread GUARDED_BY(join_mu);

  Mutex queue_mu;
  std::deque<std::string> output_queue GUARDED_BY(queue_mu);
  std::string pending_text GUARDED_BY(queue_mu);

  PerformanceStatistics stats;
  // Set before a generation starts (tests), read by the generation thread.
  StepClock step_clock = &std::chrono::steady_clock::now;

  // Generation thread only.
  std::vector<uint64_t> token_history;
  std::unordered_set<uint64_t> seen_tokens;
  std::vector<ChatMessage> chat_history;
};

// The configured model_type: "qwen", "qwen_dynamic", "llm_dyn_q_v2" or another text.
enum class ModelKind { kQwen, kQwenDynamic, kV2, kOther };

// What one generation works with, taken at its start, and the buffers its steps reuse
// (generation thread only).
struct GenerationRun {
  std::shared_ptr<TokenizerInterface> tokenizer;
  std::shared_ptr<const ModelTables> tables;
  std::shared_ptr<ImageEmbeddings> image;
  GenerationParams params;
  ModelKind kind = ModelKind::kOther;
  std::string model_sub_type;
  std::vector<int16_t> logits;      // "qwen" logits of every step
  std::vector<double> dequantised;  // "qwen" logits as the sampler takes them
  std::vector<int32_t> int_logits;  // integer logits or device-sampled token slots of a step
  std::vector<int32_t> row;         // one logit row of a speculative step
  std::vector<uint8_t> packed;      // a v2 input built of ids, rows and scale rows
};

}  // namespace vlt::zeu::llm
