// The LLM runtime object: one session to the service, at most one loaded LLM, its generation
// parameters, the application's tokenizer, one generation thread and the statistics. Any thread
// may call any method; a generation runs on the object's own thread, and power notifications
// arrive on the power-notification thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "llm/generation_params.h"
#include "llm/performance_statistic.h"
#include "llm/tokenizer_interface.h"
#include "llm/veltro_llm_export.h"

namespace vlt::zeu::llm {

enum class VeltroLLMState : int32_t {
  Init = 0,
  Proxy_Connected = 1,
  Model_Loaded = 2,
  Tokenizer_Set = 3,
  Model_Loaded_Tokenizer_Set = 4,
  Running_Prompt = 5,
};

enum class VeltroLLMEvent : int32_t {
  Proxy_Connected = 0,
  Proxy_Disconnected = 1,
  Model_Loaded = 2,
  Model_Unloaded = 3,
  Tokenizer_Set = 4,
  Tokenizer_Unset = 5,
  Running_Prompt = 6,
  Stopping_Prompt = 7,
};

enum class GenerateStatus : int32_t {
  Running = 0,
  Idle = 1,
  Failed = 2,
  Stopped = 3,
};

// "VeltroLLMState::Init" ...; the empty text for a value outside the enum.
VELTRO_LLM_EXPORT std::string to_string(VeltroLLMState state);
// "VeltroLLMEvent::Proxy_Connected" ...; the empty text for a value outside the enum.
VELTRO_LLM_EXPORT std::string to_string(VeltroLLMEvent event);

struct ApiInterfaceInternal;
struct GenerationRun;
struct PromptInput;

// A value of set_params. A float is never accepted: the fields are int, double or text.
using ParamValue = std::variant<int, double, float, std::string>;

class VELTRO_LLM_EXPORT ApiInterface {
 public:
  // Reads the JSON configuration at `config_path`, connects to the service and registers for
  // host power notifications. Never fails: a failed step is logged and the object stays in
  // VeltroLLMState::Init.
  explicit ApiInterface(std::string config_path);
  // Stops notifications first, then stops and joins a generation, unloads and closes the session.
  ~ApiInterface();
  ApiInterface(const ApiInterface&) = delete;
  ApiInterface& operator=(const ApiInterface&) = delete;

  std::string get_version();
  VeltroLLMState get_veltro_llm_state();
  // Every generation parameter back to its initial value and every statistics field to 0.
  void api_reset();

  // Loads the LLM at `model_path` (a relative path is made absolute in the caller's string).
  // 0, -1 for the runtime's own refusals, or the client library's status.
  int api_loadmodel(std::string& model_path);
  // As above, with the token embedding table read from `embedding_path` first.
  int api_loadmodel(std::string& model_path, std::string& embedding_path);
  // As above, with the embedding scales read from `scales_path` first.
  int api_loadmodel(std::string& model_path, std::string& embedding_path, std::string& scales_path);
  // The paths come from the configuration, by its model_type.
  int api_loadmodel();
  // Stops and joins a generation, unloads the model and drops the embedding tables. False when
  // the service refused the unload.
  bool api_unloadmodel();
  // Stores the recognised keys; with a model held sends the sampling configuration to the
  // service. -1 before a model is loaded (the fields keep their new values).
  int set_params(const std::map<std::string, ParamValue>& params);
  // Reads both files whole as the image block of later prompts. Always 0.
  int set_image_embeddings(std::string embeddings_path, std::string scales_path);

  int api_set_tokenizer(std::shared_ptr<TokenizerInterface> tokenizer);
  std::shared_ptr<TokenizerInterface> api_get_tokenizer();

  // Starts a generation on the generation thread: 0, or -1 while one is running.
  int api_generate_stream(const std::string& prompt);
  // With `with_image`, sets the image embeddings from the two files first.
  int api_generate_stream(const std::string& prompt, std::string embeddings_path,
                          std::string scales_path, bool with_image);
  // Generates and waits: the whole text, or "" when refused.
  std::string api_generate(const std::string& prompt);
  // The next text piece ("" when none or when it ends inside a UTF-8 character).
  std::string api_get_generated_token();
  GenerateStatus api_generate_status();
  // Asks a running generation to stop and waits for its thread. Always true.
  bool api_stop();

  PerformanceStatistic get_performance_statistics();
  void display_performance_statistic();
  // Every statistics field to 0 except the model load time.
  void reset_performance_statistics();

  // 4: the host suspends; 7 or 18: it resumed; anything else is ignored.
  void handle_power_state_change(unsigned long type);
  // True when an endpoint is known and the service reports it usable (not thermally inactive).
  bool is_endpoint_usable();

 private:
  friend class ApiInterfacePeer;  // tests look at the internal state

  std::string _get_config(std::string key);
  void _process_veltro_llm_event(VeltroLLMEvent event);
  // Moves a Running status to `status`; any other status stays.
  void _set_generate_status(GenerateStatus status);
  int _load_with_tables(std::string& model_path, const std::string* embedding_path,
                        const std::string* scales_path);
  int _load_core(std::string& model_path);
  uint64_t _get_vocab_size();
  uint64_t _get_eos_token_id();
  uint64_t _get_bos_token_id();
  bool _is_tokenizer_compatible();
  // Refuses while a generation runs; otherwise joins the previous generation thread, claims the
  // status as Running and starts the next; `clear_output` drops text left in the queue first.
  // False after the refusal line, or after setting Failed when no thread could be started.
  bool _start_generation_thread(const std::string& prompt, bool clear_output);
  void _join_generation_thread();

  void _run_generation(std::string prompt);
  void _generate_stream(std::string prompt);
  std::vector<uint32_t> _generate_first_token(const std::string& prompt, GenerationRun& run);
  std::unique_ptr<PromptInput> _pre(const std::string& prompt, GenerationRun& run);
  std::vector<uint32_t> _generate_next_token(std::vector<uint32_t> tokens, GenerationRun& run);
  bool _step_checks(bool prompt_step);
  void _publish(GenerationRun& run, const std::vector<uint32_t>& tokens, bool stop_at_bos);

  std::shared_ptr<ApiInterfaceInternal> internal_;
};

}  // namespace vlt::zeu::llm
