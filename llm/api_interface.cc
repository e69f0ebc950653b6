#include "llm/api_interface.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <typeinfo>

#include "llm/api_interface_internal.h"
#include "llm/console.h"

namespace vlt::zeu::llm {
namespace {

namespace power = platform::power;

constexpr uint64_t kDeviceTableBase = 0x90000000;

uint32_t on_power_notification(void* context, uint32_t type, void* /*setting*/) {
  static_cast<ApiInterface*>(context)->handle_power_state_change(type);
  return 0;
}

// The port text as a decimal int: leading blanks and a sign allowed, trailing text ignored.
bool parse_port(const std::string& text, int* port) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
    return false;
  }
  *port = static_cast<int>(value);
  return true;
}

template <typename T>
std::string type_name() {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(T).name();
  std::free(demangled);
  return name;
}

// Stores the value of `key` into `field` when the map holds it with the field's own type.
template <typename T>
void take_param(const std::map<std::string, ParamValue>& params, const char* key, T* field) {
  const auto it = params.find(key);
  if (it == params.end()) {
    return;
  }
  if (const T* value = std::get_if<T>(&it->second)) {
    *field = *value;
    return;
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_PRINT_REPEATED(std::cerr, std::string("Param ") + key + " type is incorrect, expected was " +
                                    type_name<T>());
}

void print_llm_params(const zq_llm_params& p) {
  const auto line = [](const char* label, uint64_t value) {
    print_line(std::cout, std::string(label) + std::to_string(value));
  };
  line("llm_params.vocab_size                  : ", p.vocab_size);
  line("llm_params.embedding_size              : ", p.embedding_size);
  line("llm_params.input_precision             : ", p.input_precision);
  line("llm_params.output_precision            : ", p.output_precision);
  line("llm_params.max_num_tokens              : ", p.max_num_tokens);
  line("llm_params.num_inputs                  : ", p.num_inputs);
  line("llm_params.pad_token_id                : ", p.pad_token_id);
  line("llm_params.eos_token_id                : ", p.eos_token_id);
  line("llm_params.bos_token_id                : ", p.bos_token_id);
  line("llm_params.embedding_lookup_addr       : ", p.embedding_lookup_addr);
  line("llm_params.embedding_lookup_scale_addr : ", p.embedding_lookup_scale_addr);
}

// The values the runtime uses in place of what the model record says, by model type.
void correct_llm_params(zq_llm_params* p, const std::string& type, const std::string& sub_type) {
  if (type == "llm_dyn_q_v2") {
    p->input_precision >>= 3;  // bits to bytes
    p->output_precision >>= 3;
    p->max_num_tokens = 4096;
    if (sub_type == "llava_llama3_1_non_specd_v2") {
      p->pad_token_id = 128009;
      p->eos_token_id = 128009;
      p->embedding_size = 4096;
    } else if (sub_type == "eos_token_128009") {
      p->pad_token_id = 128009;
      p->eos_token_id = 128009;
    } else if (sub_type == "2k_dynamic_v2") {
      p->max_num_tokens = 2048;
    }
  } else if (type == "qwen") {
    p->input_precision = 2;
    p->output_precision = 2;
    p->max_num_tokens = 252;
  } else if (type == "qwen_dynamic") {
    p->input_precision = 1;
    p->output_precision = 1;
    p->max_num_tokens = 2048;
  }
}

// One field of the loaded model's parameters; 0 after a line naming `caller` when none is loaded.
uint64_t llm_param(const ApiInterfaceInternal& in, uint32_t zq_llm_params::*field,
                   const char* caller) {
  const zq_llm_params* p = in.llm_params.load();
  if (p == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cout, std::string(caller) + " called before llm_params was set");
    return 0;
  }
  return p->*field;
}

// Next state of the transition table, or -1 when the pair is not in it.
int32_t next_state(VeltroLLMEvent event, VeltroLLMState from) {
  using E = VeltroLLMEvent;
  using S = VeltroLLMState;
  struct Transition {
    E event;
    S from;
    S to;
  };
  static constexpr Transition kTable[] = {
      {E::Proxy_Connected, S::Init, S::Proxy_Connected},
      {E::Proxy_Disconnected, S::Proxy_Connected, S::Init},
      {E::Model_Loaded, S::Proxy_Connected, S::Model_Loaded},
      {E::Model_Loaded, S::Tokenizer_Set, S::Model_Loaded_Tokenizer_Set},
      {E::Model_Unloaded, S::Model_Loaded, S::Proxy_Connected},
      {E::Model_Unloaded, S::Model_Loaded_Tokenizer_Set, S::Tokenizer_Set},
      {E::Tokenizer_Set, S::Proxy_Connected, S::Tokenizer_Set},
      {E::Tokenizer_Set, S::Model_Loaded, S::Model_Loaded_Tokenizer_Set},
      {E::Tokenizer_Unset, S::Tokenizer_Set, S::Proxy_Connected},
      {E::Tokenizer_Unset, S::Model_Loaded_Tokenizer_Set, S::Model_Loaded},
      {E::Running_Prompt, S::Model_Loaded_Tokenizer_Set, S::Running_Prompt},
      {E::Stopping_Prompt, S::Running_Prompt, S::Model_Loaded_Tokenizer_Set},
  };
  for (const Transition& t : kTable) {
    if (t.event == event && t.from == from) {
      return static_cast<int32_t>(t.to);
    }
  }
  return -1;
}

}  // namespace

std::string to_string(VeltroLLMState state) {
  static constexpr const char* kNames[] = {"Init",
                                           "Proxy_Connected",
                                           "Model_Loaded",
                                           "Tokenizer_Set",
                                           "Model_Loaded_Tokenizer_Set",
                                           "Running_Prompt"};
  const auto i = static_cast<uint32_t>(state);
  return i < std::size(kNames) ? std::string("VeltroLLMState::") + kNames[i] : std::string();
}

std::string to_string(VeltroLLMEvent event) {
  static constexpr const char* kNames[] = {
      "Proxy_Connected", "Proxy_Disconnected", "Model_Loaded",   "Model_Unloaded",
      "Tokenizer_Set",   "Tokenizer_Unset",    "Running_Prompt", "Stopping_Prompt"};
  const auto i = static_cast<uint32_t>(event);
  return i < std::size(kNames) ? std::string("VeltroLLMEvent::") + kNames[i] : std::string();
}

ApiInterface::ApiInterface(std::string config_path)
    : internal_(std::make_shared<ApiInterfaceInternal>()) {
  ApiInterfaceInternal& in = *internal_;
  std::ifstream file(config_path);
  if (!file.is_open()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to open the config file : " + config_path);
    return;
  }
  try {
    in.config = nlohmann::json::parse(file);
  } catch (const std::exception& e) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to parse config file : " + config_path +
                                      ". Exception Occured : " + e.what());
    return;
  }
  file.close();

  const std::string type = _get_config("interface_type");
  int status = ZQ_SUCCESS;
  if (type == "IPV4") {
    const std::string address = _get_config("interface_ip_address");
    const std::string port_text = _get_config("interface_port");
    int port = 0;
    if (!parse_port(port_text, &port)) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr, "port value specified " + port_text + " is invalid number");
      return;
    }
    status = zq_session_create_via_tcp_ipv4_socket(address.c_str(), port, &in.session);
  } else if (type == "NAMED_PIPE") {
    const std::string pipe = _get_config("interface_named_pipe");
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cout, "named_pipes: " + pipe);
    status = zq_session_create_via_named_pipe(pipe.c_str(), &in.session);
  } else if (type == "SOCKET") {
    const std::string path = _get_config("interface_socket_file");
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cout, "socket_file: " + path);
    status = zq_session_create_via_unix_socket(path.c_str(), &in.session);
  } else {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "interface_type : " + type + " is not supported!");
    return;
  }
  if (status != ZQ_SUCCESS || in.session == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to connect to proxy, status = " + status_name(status));
    return;
  }
  status = zq_endpoint_get_list(in.session, &in.endpoints, &in.endpoint_count);
  if (status != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to get endpoints, " + status_name(status));
    return;
  }
  _process_veltro_llm_event(VeltroLLMEvent::Proxy_Connected);

  power::DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS recipient;
  recipient.callback = &on_power_notification;
  recipient.context = this;
  if (power::PowerRegisterSuspendResumeNotification(power::DEVICE_NOTIFY_CALLBACK, &recipient,
                                                    &in.power_registration) !=
      power::ERROR_SUCCESS) {
    in.power_registration = 0;
  }
}

ApiInterface::~ApiInterface() {
  ApiInterfaceInternal& in = *internal_;
  // Returns once no notification for this object runs, so none reaches it from here on.
  if (in.power_registration != 0) {
    (void)power::PowerUnregisterSuspendResumeNotification(in.power_registration);
    in.power_registration = 0;
  }
  (void)api_unloadmodel();
  if (in.session != nullptr) {
    const int status = zq_session_close(in.session);
    if (status != ZQ_SUCCESS) {
      std::cerr << "Failed to close session from server, error: " << status << std::endl;
    }
    in.session = nullptr;
  }
}

std::string ApiInterface::get_version() { return kLibraryVersion; }

VeltroLLMState ApiInterface::get_veltro_llm_state() {
  return static_cast<VeltroLLMState>(internal_->state.load());
}

void ApiInterface::api_reset() {
  {
    MutexLock lock(internal_->mu);
    internal_->params = GenerationParams{};
  }
  internal_->stats.clear();
}

PerformanceStatistic ApiInterface::get_performance_statistics() {
  return internal_->stats.get_performance_statistics();
}

void ApiInterface::display_performance_statistic() {
  internal_->stats.display_performance_statistic();
}

void ApiInterface::reset_performance_statistics() {
  internal_->stats.reset_performance_statistics();
}

void ApiInterface::handle_power_state_change(unsigned long type) {
  ApiInterfaceInternal& in = *internal_;
  if (type == power::PBT_APMSUSPEND) {
    in.power_state_s3_hit.exchange(1);
    in.entered_s0.exchange(0);
    print_line(std::cout, "[WARN] :  Host power state changed to Suspended");
  } else if (type == power::PBT_APMRESUMESUSPEND || type == power::PBT_APMRESUMEAUTOMATIC) {
    in.entered_s0.store(1);
    std::cout << " llm app entering s0 " << std::endl;
  }
}

bool ApiInterface::is_endpoint_usable() {
  ApiInterfaceInternal& in = *internal_;
  if (in.endpoint_count < 1 || in.endpoints == nullptr) {
    return false;
  }
  int state = 0;
  const int status = zq_endpoint_check_status(in.session, &in.endpoints[0], &state);
  // The client library reports a thermally inactive endpoint as 5.
  return status == ZQ_SUCCESS && state != 5;
}

std::string ApiInterface::_get_config(std::string key) {
  const nlohmann::json& config = internal_->config;
  if (config.is_object()) {
    const auto it = config.find(key);
    if (it != config.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  bool first = false;
  {
    MutexLock lock(internal_->mu);
    first = internal_->missing_keys.insert(key).second;
  }
  if (first) {
    // Deviation: once per object and key, not at every look-up: an optional key a configuration
    // leaves out (model_sub_type) would otherwise be reported at every generation.
    print_line(std::cerr, "Key " + key + " not found.");
  }
  return {};
}

void ApiInterface::_process_veltro_llm_event(VeltroLLMEvent event) {
  if (static_cast<uint32_t>(event) >= 8) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Unexpected Event: " + to_string(event));
    return;
  }
  int32_t current = internal_->state.load();
  for (;;) {
    const int32_t to = next_state(event, static_cast<VeltroLLMState>(current));
    if (to < 0) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr, "Unexpected Event in Current State");
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr, "Event: " + to_string(event));
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr,
                         "Current State: " + to_string(static_cast<VeltroLLMState>(current)));
      return;
    }
    if (internal_->state.compare_exchange_weak(current, to)) {
      return;
    }
  }
}

void ApiInterface::_set_generate_status(GenerateStatus status) {
  // Deviation: only a running generation takes the status. A stop asked for ends `Stopped` even
  // when the step it waited for failed (an answer that stalled, a lost connection): the caller
  // asked for it.
  auto running = static_cast<int32_t>(GenerateStatus::Running);
  internal_->generate_status.compare_exchange_strong(running, static_cast<int32_t>(status));
}

uint64_t ApiInterface::_get_vocab_size() {
  return llm_param(*internal_, &zq_llm_params::vocab_size, "_get_vocab_size");
}

uint64_t ApiInterface::_get_eos_token_id() {
  return llm_param(*internal_, &zq_llm_params::eos_token_id, "_get_eos_token_id");
}

uint64_t ApiInterface::_get_bos_token_id() {
  return llm_param(*internal_, &zq_llm_params::bos_token_id, "_get_bos_token_id");
}

bool ApiInterface::_is_tokenizer_compatible() {
  HostTablePtr table;
  {
    MutexLock lock(internal_->mu);
    if (internal_->tokenizer == nullptr || internal_->tables == nullptr ||
        internal_->tables->embeddings == nullptr) {
      return true;
    }
    table = internal_->tables->embeddings;
  }
  const zq_llm_params* p = internal_->llm_params.load();
  if (p == nullptr) {
    return true;
  }
  const uint64_t row = uint64_t{p->embedding_size} * p->input_precision;
  if (row == 0) {
    return false;
  }
  if (p->vocab_size > table->size() / row) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Tokenizer vocab size : " + std::to_string(p->vocab_size) +
                                      " is greater then model embedding size : " +
                                      std::to_string(table->size() / row));
  }
  return true;
}

// ---- model load and parameters ----

int ApiInterface::_load_core(std::string& model_path) {
  ApiInterfaceInternal& in = *internal_;
  if (!is_endpoint_usable()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Endpoint is either not connected or in bad state");
    return -1;
  }
  if (in.model.load() != nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Model Load Failed : Model is already loaded");
    return -1;
  }
  if (!std::ifstream(model_path, std::ios::binary).is_open()) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to open the model file : " + model_path);
    return -1;
  }
  if (model_path.empty() || model_path[0] != '/') {
    std::string cwd;
    if (char* dir = ::getcwd(nullptr, 0)) {
      cwd = dir;
      std::free(dir);
    }
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cout, "Current Working Directory: " + cwd);
    model_path = cwd + "/" + model_path;
  }
  // Deviation: through the repeated-line rule, not once per call.
  OXA_PRINT_REPEATED(std::cout, " loading model from " + model_path);
  // Deviation: through the repeated-line rule, not once per call.
  OXA_PRINT_REPEATED(std::cout, "Loading Model ...");
  const std::string type = _get_config("model_type");
  const std::string sub_type = _get_config("model_sub_type");

  std::string name = type;
  zq_model_load_options options{};
  options.model_name = name.data();
  options.value = 1;
  options.flag1 = 0;
  options.flag2 = 0;
  options.model_kind = type == "llm_dyn_q_v2" ? 3 : 2;
  zq_model_t* model = nullptr;
  const auto start = std::chrono::steady_clock::now();
  const int status = zq_model_load_from_file_with_options(in.session, &in.endpoints[0],
                                                          model_path.c_str(), &model, &options);
  const int64_t load_ms = elapsed_ms(start);
  in.stats.update([&](PerformanceStatistic& s) { s.model_load_time_ms = load_ms; });
  if (status != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to load model, error: " + status_name(status));
    return status;
  }
  in.model.store(model);
  if (model == nullptr || model->llm_params == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr,
                       "Failed to obtain llm params (vocab information etc.) from model object");
    return -1;
  }
  zq_llm_params* params = model->llm_params;
  print_llm_params(*params);
  correct_llm_params(params, type, sub_type);
  if (type == "qwen_dynamic") {
    MutexLock lock(in.mu);
    in.logits_buffer.resize(params->vocab_size);
  }
  in.llm_params.store(params);
  print_line(std::cout,
             "Model file loaded successfully (duration : " + format_duration(load_ms) + ")");
  _process_veltro_llm_event(VeltroLLMEvent::Model_Loaded);
  return ZQ_SUCCESS;
}

int ApiInterface::_load_with_tables(std::string& model_path, const std::string* embedding_path,
                                    const std::string* scales_path) {
  // Tables are read into new buffers and replace the held ones only when the load succeeds.
  auto tables = std::make_shared<ModelTables>();
  if (scales_path != nullptr && read_whole_file(*scales_path, &tables->scales) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to load embedding scales file : " + *scales_path);
    return -1;
  }
  if (embedding_path != nullptr &&
      read_whole_file(*embedding_path, &tables->embeddings) != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to load embedding file : " + *embedding_path);
    return -1;
  }
  const int status = _load_core(model_path);
  if (status == ZQ_SUCCESS) {
    MutexLock lock(internal_->mu);
    internal_->tables = std::move(tables);
  }
  return status;
}

int ApiInterface::api_loadmodel(std::string& model_path) {
  return _load_with_tables(model_path, nullptr, nullptr);
}

int ApiInterface::api_loadmodel(std::string& model_path, std::string& embedding_path) {
  return _load_with_tables(model_path, &embedding_path, nullptr);
}

int ApiInterface::api_loadmodel(std::string& model_path, std::string& embedding_path,
                                std::string& scales_path) {
  return _load_with_tables(model_path, &embedding_path, &scales_path);
}

int ApiInterface::api_loadmodel() {
  const std::string type = _get_config("model_type");
  std::string model_path = _get_config("model_dvm");
  if (type == "qwen") {
    std::string embedding_path = _get_config("embedded_wts");
    return api_loadmodel(model_path, embedding_path);
  }
  if (type == "qwen_dynamic") {
    std::string scales_path = _get_config("embedded_wts_scales");
    std::string embedding_path = _get_config("embedded_wts");
    return api_loadmodel(model_path, embedding_path, scales_path);
  }
  if (type != "llm_dyn_q_v2") {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr,
                       "Error : Failed to load model. model_type " + type + " is not supported!");
    return -1;
  }
  const int status = _load_core(model_path);
  const zq_llm_params* p = internal_->llm_params.load();
  GenerationParams params;
  {
    MutexLock lock(internal_->mu);
    params = internal_->params;
  }
  // Without the device's own lookup the host needs the tables, which the model file holds.
  if (status != ZQ_SUCCESS || p == nullptr ||
      (params.target_prompt_pre_mcp != 0 && params.target_token_pre_mcp != 0)) {
    return status;
  }
  // 64-bit sizes (a product too large for that cannot lie inside any file) and offsets; an
  // address below the base wraps far past the file's end and is refused as outside it.
  const unsigned __int128 product =
      static_cast<unsigned __int128>(p->vocab_size) * p->embedding_size * p->input_precision;
  const uint64_t table_bytes =
      product >= kWholeFile ? kWholeFile - 1 : static_cast<uint64_t>(product);
  auto tables = std::make_shared<ModelTables>();
  (void)read_file_range(model_path, p->embedding_lookup_addr - kDeviceTableBase, table_bytes,
                        &tables->embeddings);
  (void)read_file_range(model_path, p->embedding_lookup_scale_addr - kDeviceTableBase,
                        table_bytes / 64, &tables->scales);
  MutexLock lock(internal_->mu);
  internal_->tables = std::move(tables);
  return status;
}

bool ApiInterface::api_unloadmodel() {
  ApiInterfaceInternal& in = *internal_;
  (void)api_stop();
  const auto start = std::chrono::steady_clock::now();
  bool result = true;
  if (zq_model_t* model = in.model.load()) {
    const int status = zq_model_unload(model);
    // A lost session: the service let the model go with the connection, and its record is left
    // for us to free.
    const bool lost = status == ZQ_SESSION_INVALID_HANDLE;
    if (status != ZQ_SUCCESS) {
      // Deviation: through the repeated-line rule, not once per call.
      OXA_PRINT_REPEATED(std::cerr, "Model Unload Failed, error code : " + status_name(status));
      result = false;
    }
    if (status == ZQ_SUCCESS || lost) {
      in.model.store(nullptr);
      in.llm_params.store(nullptr);
      _process_veltro_llm_event(VeltroLLMEvent::Model_Unloaded);
    }
    if (lost) {
      (void)zq_model_free_parameters(model);
    }
  }
  {
    MutexLock lock(in.mu);
    in.tables.reset();
  }
  const int64_t unload_ms = elapsed_ms(start);
  in.stats.update([&](PerformanceStatistic& s) { s.model_unload_time_ms = unload_ms; });
  return result;
}

int ApiInterface::set_params(const std::map<std::string, ParamValue>& params) {
  ApiInterfaceInternal& in = *internal_;
  GenerationParams p;
  {
    MutexLock lock(in.mu);
    take_param(params, "generate_max_tokens", &in.params.generate_max_tokens);
    take_param(params, "n_ctx", &in.params.n_ctx);
    take_param(params, "seed", &in.params.seed);
    take_param(params, "top_k", &in.params.top_k);
    take_param(params, "repeat_last_n", &in.params.repeat_last_n);
    take_param(params, "n_vocab", &in.params.n_vocab);
    take_param(params, "temperature", &in.params.temperature);
    take_param(params, "top_p", &in.params.top_p);
    take_param(params, "repeat_penalty", &in.params.repeat_penalty);
    take_param(params, "log_mask", &in.params.log_mask);
    take_param(params, "ngram_penalty", &in.params.ngram_penalty);
    take_param(params, "target_token_post_mcp", &in.params.target_token_post_mcp);
    take_param(params, "target_token_pre_mcp", &in.params.target_token_pre_mcp);
    take_param(params, "target_prompt_post_mcp", &in.params.target_prompt_post_mcp);
    take_param(params, "target_prompt_pre_mcp", &in.params.target_prompt_pre_mcp);
    take_param(params, "is_model_specd", &in.params.is_model_specd);
    p = in.params;
  }
  zq_model_t* model = in.model.load();
  if (model == nullptr) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Error: set_params called before loading the model");
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Error: load model and call set_params again");
    return -1;
  }
  if (p.n_ctx >= 0) {
    if (zq_llm_params* llm = in.llm_params.load()) {
      llm->max_num_tokens = static_cast<uint32_t>(p.n_ctx);
    }
  }
  zq_llm_cfg_upd_req_t record{};
  record.top_k = static_cast<uint32_t>(p.top_k) <= 1 ? 1 : static_cast<uint32_t>(p.top_k);
  record.top_p = static_cast<float>(p.top_p);
  record.temperature = static_cast<float>(p.temperature);
  record.repeat_penalty = static_cast<float>(p.repeat_penalty);
  record.target_token_post_mcp = static_cast<uint32_t>(p.target_token_post_mcp);
  record.target_token_pre_mcp = static_cast<uint32_t>(p.target_token_pre_mcp);
  record.target_prompt_post_mcp = static_cast<uint32_t>(p.target_prompt_post_mcp);
  record.target_prompt_pre_mcp = static_cast<uint32_t>(p.target_prompt_pre_mcp);
  const int status = zq_model_set_llm_cfg_params(in.session, &in.endpoints[0], model, &record);
  if (status != ZQ_SUCCESS) {
    // Deviation: through the repeated-line rule, not once per call.
    OXA_PRINT_REPEATED(std::cerr, "Failed to set llm_cfg_params : " + status_name(status));
  }
  return status;
}

int ApiInterface::set_image_embeddings(std::string embeddings_path, std::string scales_path) {
  auto image = std::make_shared<ImageEmbeddings>();
  (void)read_file_range(embeddings_path, 0, kWholeFile, &image->embeddings);
  (void)read_file_range(scales_path, 0, kWholeFile, &image->scales);
  if (image->embeddings == nullptr) {
    OXA_PRINT_REPEATED(std::cerr, "[WARN] : img_embeddings is nullptr !");
  }
  if (image->scales == nullptr) {
    OXA_PRINT_REPEATED(std::cerr, "[WARN] : img_embeddings_scale is nullptr !");
  }
  image->state.store(image->embeddings != nullptr && image->scales != nullptr ? 1 : 0);
  MutexLock lock(internal_->mu);
  internal_->image = std::move(image);
  return 0;
}

int ApiInterface::api_set_tokenizer(std::shared_ptr<TokenizerInterface> tokenizer) {
  const uint64_t vocab = _get_vocab_size();
  std::shared_ptr<TokenizerInterface> previous;
  {
    MutexLock lock(internal_->mu);
    previous = std::exchange(internal_->tokenizer, std::move(tokenizer));
    internal_->logits_buffer.resize(vocab);
  }
  previous.reset();  // released outside the lock: its destructor is the application's code
  _process_veltro_llm_event(VeltroLLMEvent::Tokenizer_Set);
  return 0;
}

std::shared_ptr<TokenizerInterface> ApiInterface::api_get_tokenizer() {
  MutexLock lock(internal_->mu);
  return internal_->tokenizer;
}

}  // namespace vlt::zeu::llm
