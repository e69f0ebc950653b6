/*
 * Exercises ApiInterface against the FakeZq service double: configuration parsing and connection,
 * the event/state machine, power notifications, model load and unload with its per-type parameter
 * corrections, embedding tables read from files or out of v2 model files, generation parameters
 * and the record they send, image embeddings and the tokenizer. Each test writes a JSON config
 * into a TempDir, scripts the fake's statuses and load parameters, builds an ApiInterface, then
 * checks its state, the fake's recorded calls and loads, and the exact text captured from stdout
 * and stderr. ApiInterfacePeer reaches internal fields such as state, tables and params that the
 * public methods don't return. FakeZq is reached through get(), so tests reset it before scripting
 * it and the fixture resets it again on teardown.
 */
#include "llm/api_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "client_lib/model/llm_params.h"
#include "llm/llm_test_support.h"
#include "platform/power/power_notification.h"

namespace vlt::zeu::llm {
namespace {

using fakes::FakeZq;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::ConsoleCapture;
using testing_support::line;
using testing_support::table_bytes;
using testing_support::ScriptTokenizer;
using testing_support::socket_config;
using testing_support::TempDir;

// Builds the small model description the fake hands back on load: 16 tokens of 64 entries give a
// 1024-byte table. The lookup address is 16 bytes past 0x90000000 and the scale address follows
// the table at 16 + 16 * 64 = 1040 bytes past it; in decimal these print as 2415919120 and
// 2415920144, as the load test expects. The v2 tests read the table at those same offsets in the
// model file, which is why their files start with a 16-byte header.
zq_llm_params small_params() {
  zq_llm_params p{};
  p.vocab_size = 16;
  p.embedding_size = 64;
  p.input_precision = 8;
  p.output_precision = 8;
  p.max_num_tokens = 32;
  p.num_inputs = 1;
  p.pad_token_id = 0;
  p.eos_token_id = 15;
  p.bos_token_id = 14;
  p.embedding_lookup_addr = 0x90000000 + 16;
  p.embedding_lookup_scale_addr = 0x90000000 + 16 + 16 * 64;
  return p;
}

// Fixture for every test below: console_ captures stdout and stderr for exact-text checks, and
// dir_ holds the config, model and table files each test writes.
class ApiInterfaceTest : public ::testing::Test {
 protected:
  // Reset comes before scripting, so the default load parameters are the only script in place when
  // a test starts.
  void SetUp() override {
    FakeZq::get().reset();
    FakeZq::get().script().load_params = small_params();
  }
  // Resetting again keeps sessions, models or statuses a failing test left behind from reaching
  // the next test.
  void TearDown() override { FakeZq::get().reset(); }

  // Writes a config through socket_config into dir_, with extra adding keys such as model_type,
  // model_sub_type or model_dvm, and returns the path.
  std::string config(const std::map<std::string, std::string>& extra = {}) {
    return socket_config(dir_, extra);
  }
  // Writes a 64-byte model.bin into dir_ and returns its path; loads given this path succeed in
  // the tests below.
  std::string model_file() { return dir_.file("model.bin", std::string(64, 'm')); }

  ConsoleCapture console_;
  TempDir dir_;
};

// ---- configuration and connection ----

TEST_F(ApiInterfaceTest, ConfigurationCasesConnectOrStayInInit) {
  // One config per row: the state expected right after construction, stderr and stdout lines that
  // must appear (an empty list asserts nothing), and the first session call expected.
  struct Case {
    const char* name;
    std::string json;
    VeltroLLMState state;
    std::vector<std::string> err_lines;
    std::vector<std::string> out_lines;
    const char* call;  // the session call made, or ""
  };
  // Notable rows: a JSON number for the port is reported as a missing key and then as an empty
  // invalid port; "5000ab" is accepted and connects, so only leading digits are needed;
  // 4294967296, which is 2^32, is refused; the type is matched case-sensitively, so "ipv4" is
  // refused. Every row that stays in Init makes no service call at all.
  const Case cases[] = {
      {"port as a JSON number",
       R"({"interface_type":"IPV4","interface_ip_address":"127.0.0.1","interface_port":5000})",
       VeltroLLMState::Init,
       {"Key interface_port not found.", "port value specified  is invalid number"},
       {},
       ""},
      {"lower-case type",
       R"({"interface_type":"ipv4"})",
       VeltroLLMState::Init,
       {"interface_type : ipv4 is not supported!"},
       {},
       ""},
      {"missing type",
       R"({})",
       VeltroLLMState::Init,
       {"Key interface_type not found.", "interface_type :  is not supported!"},
       {},
       ""},
      {"port followed by letters",
       R"({"interface_type":"IPV4","interface_ip_address":"127.0.0.1","interface_port":"5000ab"})",
       VeltroLLMState::Proxy_Connected,
       {},
       {},
       "session_create_tcp"},
      {"port out of range",
       R"({"interface_type":"IPV4","interface_ip_address":"1.2.3.4","interface_port":"4294967296"})",
       VeltroLLMState::Init,
       {"port value specified 4294967296 is invalid number"},
       {},
       ""},
      {"no digits",
       R"({"interface_type":"IPV4","interface_ip_address":"1.2.3.4","interface_port":"x1"})",
       VeltroLLMState::Init,
       {"port value specified x1 is invalid number"},
       {},
       ""},
      {"named pipe",
       R"({"interface_type":"NAMED_PIPE","interface_named_pipe":"/tmp/p"})",
       VeltroLLMState::Proxy_Connected,
       {},
       {"named_pipes: /tmp/p"},
       "session_create_pipe"},
      {"socket file",
       R"({"interface_type":"SOCKET","interface_socket_file":"/tmp/s"})",
       VeltroLLMState::Proxy_Connected,
       {},
       {"socket_file: /tmp/s"},
       "session_create_socket"},
      {"not JSON", "{\"interface_type\":", VeltroLLMState::Init, {}, {}, ""},
      {"not an object",
       R"(["SOCKET"])",
       VeltroLLMState::Init,
       {"Key interface_type not found."},
       {},
       ""},
  };
  // Each case gets a fresh fake and empty console and rewrites the same c.json, so no case sees
  // another's calls or output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeZq::get().reset();
    console_.clear();
    const std::string path = dir_.file("c.json", c.json);
    {
      // The constructor alone parses the file and, for a usable config, opens a session and lists
      // endpoints; the inner scope runs the destructor before the session count is checked.
      ApiInterface api(path);
      EXPECT_EQ(api.get_veltro_llm_state(), c.state);
      for (const std::string& text : c.err_lines) {
        EXPECT_THAT(console_.err(), HasSubstr(line(text)));
      }
      for (const std::string& text : c.out_lines) {
        EXPECT_THAT(console_.out(), HasSubstr(line(text)));
      }
      const auto calls = FakeZq::get().calls();
      // An empty call string marks a config refused before any session is created.
      if (*c.call != '\0') {
        // A connected object creates its session first and asks for the endpoint list second.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], c.call);
        EXPECT_EQ(calls[1], "endpoint_get_list");
      } else {
        EXPECT_TRUE(calls.empty());
      }
    }
    // Connected or not, destruction leaves no session open.
    EXPECT_EQ(FakeZq::get().open_sessions(), 0);
  }
  FakeZq::get().reset();
  {
    // A port of " +4242", with a leading space and a plus sign, is read as 4242, and the address
    // reaches the TCP session call unchanged.
    ApiInterface api(dir_.file(
        "c.json",
        R"({"interface_type":"IPV4","interface_ip_address":"10.0.0.1","interface_port":" +4242"})"));
    EXPECT_EQ(FakeZq::get().tcp_address(), "10.0.0.1");
    EXPECT_EQ(FakeZq::get().tcp_port(), 4242);
  }
  console_.clear();
  { ApiInterface api(dir_.path() + "/missing.json"); }
  EXPECT_EQ(console_.err(),
            line("Failed to open the config file : " + dir_.path() + "/missing.json"));
  console_.clear();
  { ApiInterface api(dir_.file("bad.json", "{")); }
  EXPECT_THAT(console_.err(), HasSubstr("[Veltro-LLM] : Failed to parse config file : " +
                                        dir_.path() + "/bad.json. Exception Occured : "));
}

TEST_F(ApiInterfaceTest, FailedConnectionStepsLeaveInitAndCloseWhatWasOpened) {
  // A refused session create leaves the object in Init and reports the status by name.
  FakeZq::get().script().create_status = ZQ_SESSION_INVALID_HANDLE;
  {
    ApiInterface api(config());
    EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Init);
    EXPECT_THAT(console_.err(),
                HasSubstr(line("Failed to connect to proxy, status = ZQ_SESSION_INVALID_HANDLE")));
  }
  FakeZq::get().reset();
  // Here the session opens but listing endpoints fails: the object stays in Init yet keeps its one
  // session and still answers get_version, until the destructor closes it as the last call.
  FakeZq::get().script().endpoint_list_status = ZQ_CONNECTION_ERROR;
  {
    ApiInterface api(config());
    EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Init);
    EXPECT_THAT(console_.err(), HasSubstr(line("Failed to get endpoints, ZQ_CONNECTION_ERROR")));
    EXPECT_EQ(FakeZq::get().open_sessions(), 1);
    EXPECT_EQ(api.get_version(), "1.4.4");
  }
  EXPECT_EQ(FakeZq::get().open_sessions(), 0);
  EXPECT_EQ(FakeZq::get().calls().back(), "session_close");

  FakeZq::get().reset();
  // A failed close at destruction prints the status as a number, without the [Veltro-LLM] prefix.
  FakeZq::get().script().close_status = ZQ_CONNECTION_ERROR;
  console_.clear();
  { ApiInterface api(config()); }
  EXPECT_THAT(console_.err(), HasSubstr("Failed to close session from server, error: 301\n"));
  EXPECT_THAT(console_.err(), Not(HasSubstr("[Veltro-LLM] : Failed to close")));
}

// ---- state machine ----

TEST_F(ApiInterfaceTest, EveryEventInEveryState) {
  using E = VeltroLLMEvent;
  using S = VeltroLLMState;
  // The twelve legal transitions; every other event and state pair must leave the state as it was
  // and print the three-line complaint.
  const std::map<std::pair<E, S>, S> transitions = {
      {{E::Proxy_Connected, S::Init}, S::Proxy_Connected},
      {{E::Proxy_Disconnected, S::Proxy_Connected}, S::Init},
      {{E::Model_Loaded, S::Proxy_Connected}, S::Model_Loaded},
      {{E::Model_Loaded, S::Tokenizer_Set}, S::Model_Loaded_Tokenizer_Set},
      {{E::Model_Unloaded, S::Model_Loaded}, S::Proxy_Connected},
      {{E::Model_Unloaded, S::Model_Loaded_Tokenizer_Set}, S::Tokenizer_Set},
      {{E::Tokenizer_Set, S::Proxy_Connected}, S::Tokenizer_Set},
      {{E::Tokenizer_Set, S::Model_Loaded}, S::Model_Loaded_Tokenizer_Set},
      {{E::Tokenizer_Unset, S::Tokenizer_Set}, S::Proxy_Connected},
      {{E::Tokenizer_Unset, S::Model_Loaded_Tokenizer_Set}, S::Model_Loaded},
      {{E::Running_Prompt, S::Model_Loaded_Tokenizer_Set}, S::Running_Prompt},
      {{E::Stopping_Prompt, S::Running_Prompt}, S::Model_Loaded_Tokenizer_Set},
  };
  ApiInterface api(config());
  ApiInterfacePeer peer(api);
  int moved = 0;
  // Casting 0..7 and 0..5 walks all 8 events in all 6 states, 48 pairs; set_state forces the start
  // state so each pair is checked on its own.
  for (int e = 0; e < 8; ++e) {
    for (int s = 0; s < 6; ++s) {
      const auto event = static_cast<E>(e);
      const auto state = static_cast<S>(s);
      SCOPED_TRACE(to_string(event) + " in " + to_string(state));
      peer.set_state(state);
      console_.clear();
      peer.raise(event);
      const auto it = transitions.find({event, state});
      if (it != transitions.end()) {
        ++moved;
        EXPECT_EQ(api.get_veltro_llm_state(), it->second);
        EXPECT_EQ(console_.err(), "");
      } else {
        EXPECT_EQ(api.get_veltro_llm_state(), state);
        EXPECT_EQ(console_.err(), line("Unexpected Event in Current State") +
                                      line("Event: " + to_string(event)) +
                                      line("Current State: " + to_string(state)));
      }
    }
  }
  // Exactly 12 of the 48 pairs move, matching the table, so an added transition in either place is
  // caught.
  EXPECT_EQ(moved, 12);
  // Values outside the event enum, here 8, 9 and -1, print an empty event name and never move the
  // state.
  for (const int e : {8, 9, -1}) {
    peer.set_state(S::Model_Loaded);
    console_.clear();
    peer.raise(static_cast<E>(e));
    EXPECT_EQ(console_.err(), line("Unexpected Event: "));
    EXPECT_EQ(api.get_veltro_llm_state(), S::Model_Loaded);
  }
  // A state value past the enum converts to an empty string; valid values convert to their
  // qualified names.
  EXPECT_EQ(to_string(static_cast<S>(6)), "");
  EXPECT_EQ(to_string(S::Running_Prompt), "VeltroLLMState::Running_Prompt");
  EXPECT_EQ(to_string(E::Stopping_Prompt), "VeltroLLMEvent::Stopping_Prompt");
}

// ---- power ----

TEST_F(ApiInterfaceTest, PowerNotificationsSetTheFlags) {
  ApiInterface api(config());
  // The power flags live in ApiInterfaceInternal and are atomics, so they are read with load().
  ApiInterfaceInternal& in = ApiInterfacePeer(api).internal();
  struct Case {
    unsigned long type;
    uint8_t s3_hit;
    uint8_t s0;
    std::string out;
  };
  // Rows run in order and each starts from the flags the previous left: type 4 sets s3_hit, clears
  // entered_s0 and prints a warning; types 7 and 18 set entered_s0 and print the s0 line; s3_hit
  // stays 1 once set; types 5 and 0 change nothing and print nothing.
  const Case cases[] = {
      {4, 1, 0, line("[WARN] :  Host power state changed to Suspended")},
      {7, 1, 1, " llm app entering s0 \n"},
      {4, 1, 0, line("[WARN] :  Host power state changed to Suspended")},
      {18, 1, 1, " llm app entering s0 \n"},
      {5, 1, 1, ""},
      {0, 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    console_.clear();
    api.handle_power_state_change(c.type);
    EXPECT_EQ(in.power_state_s3_hit.load(), c.s3_hit);
    EXPECT_EQ(in.entered_s0.load(), c.s0);
    EXPECT_EQ(console_.out(), c.out);
  }
  // Through the power layer, as the host's notifications arrive.
  ASSERT_TRUE(platform::power::testing::inject_power_event(4, std::chrono::seconds(30)));
  EXPECT_EQ(in.power_state_s3_hit.load(), 1);
  EXPECT_EQ(in.entered_s0.load(), 0);
  ASSERT_TRUE(platform::power::testing::inject_power_event(18, std::chrono::seconds(30)));
  EXPECT_EQ(in.entered_s0.load(), 1);
}

// Races a thread posting power events against 40 construct-and-destroy cycles, then checks no
// object is still registered to receive them.
TEST_F(ApiInterfaceTest, NotificationsDuringDestructionReachNothing) {
  std::atomic<bool> done{false};
  // The poster ignores each post's result and keeps posting until done is set.
  std::thread poster([&] {
    while (!done.load()) {
      (void)platform::power::testing::post_power_event(7);
    }
  });
  // Each iteration registers a new object and destroys it at once through reset, so many register
  // and unregister windows overlap the posts.
  for (int i = 0; i < 40; ++i) {
    auto api = std::make_unique<ApiInterface>(config());
    api.reset();
  }
  // The poster is stopped and joined before the final check, so none of its posts is still in
  // flight when that injection runs.
  done.store(true);
  poster.join();
  // Nothing is registered any more: an injection finds no recipient.
  EXPECT_FALSE(platform::power::testing::inject_power_event(7, std::chrono::seconds(1)));
}

TEST_F(ApiInterfaceTest, EndpointUsability) {
  struct Case {
    int count;
    int check_status;
    int state;
    bool usable;
  };
  // Usable needs at least one endpoint, a successful check, and an endpoint state among those
  // these rows accept: 2, 7 and 8 pass, 5 does not; a failed check or zero endpoints fails
  // regardless.
  const Case cases[] = {
      {1, 0, 2, true},
      {1, 0, 5, false},
      {1, 0, 8, true},
      {1, 0, 7, true},
      {1, ZQ_CONNECTION_ERROR, 2, false},
      {0, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.check_status << " " << c.state);
    FakeZq::get().reset();
    FakeZq::get().script().endpoint_count = c.count;
    FakeZq::get().script().check_status = c.check_status;
    FakeZq::get().script().endpoint_state = c.state;
    // Each row scripts the fake first and then builds a new object against it.
    ApiInterface api(config());
    EXPECT_EQ(api.is_endpoint_usable(), c.usable);
  }
}

TEST_F(ApiInterfaceTest, ResetClearsTheLoadTimeThatTheStatisticsResetKeeps) {
  ApiInterface api(config());
  ApiInterfaceInternal& in = ApiInterfacePeer(api).internal();
  const auto fill = [&] {
    in.stats.update([](PerformanceStatistic& s) {
      s.model_load_time_ms = 7;
      s.output_token_count = 3;
    });
  };
  // With no model loaded set_params returns -1 but still stores top_k, which api_reset must clear
  // later.
  ASSERT_EQ(api.set_params({{"top_k", 5}}), -1);
  fill();
  api.reset_performance_statistics();
  // reset_performance_statistics zeroes counters such as output_token_count but keeps
  // model_load_time_ms, here 7.
  EXPECT_EQ(api.get_performance_statistics().model_load_time_ms, 7);
  EXPECT_EQ(api.get_performance_statistics().output_token_count, 0);
  fill();
  // api_reset goes further: load time back to 0 and generation params back to defaults, top_k 0
  // and generate_max_tokens 4096.
  api.api_reset();
  EXPECT_EQ(api.get_performance_statistics().model_load_time_ms, 0);
  EXPECT_EQ(api.get_performance_statistics().output_token_count, 0);
  EXPECT_EQ(ApiInterfacePeer(api).params().top_k, 0);
  EXPECT_EQ(ApiInterfacePeer(api).params().generate_max_tokens, 4096);
}

// ---- model load ----

TEST_F(ApiInterfaceTest, LoadCorrectionsByTypeAndSubType) {
  struct Case {
    const char* type;
    const char* sub_type;
    uint32_t in_precision, out_precision, max_tokens, pad, eos, embedding;
    int kind;
  };
  // Starting from small_params (precision 8, 32 tokens, pad 0, eos 15, embedding 64): qwen gets
  // precision 2 and 252 tokens, every other type precision 1; qwen_dynamic and sub-type
  // 2k_dynamic_v2 get 2048 tokens, other llm_dyn_q_v2 rows 4096; eos_token_128009 sets pad and eos
  // to 128009, and llava_llama3_1_non_specd_v2 also sets embedding 4096; an unknown sub-type adds
  // nothing. The last column is the kind passed with the load.
  const Case cases[] = {
      {"qwen", "", 2, 2, 252, 0, 15, 64, 2},
      {"qwen_dynamic", "", 1, 1, 2048, 0, 15, 64, 2},
      {"llm_dyn_q_v2", "", 1, 1, 4096, 0, 15, 64, 3},
      {"llm_dyn_q_v2", "2k_dynamic_v2", 1, 1, 2048, 0, 15, 64, 3},
      {"llm_dyn_q_v2", "eos_token_128009", 1, 1, 4096, 128009, 128009, 64, 3},
      {"llm_dyn_q_v2", "llava_llama3_1_non_specd_v2", 1, 1, 4096, 128009, 128009, 4096, 3},
      {"llm_dyn_q_v2", "other", 1, 1, 4096, 0, 15, 64, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.sub_type);
    FakeZq::get().reset();
    // The fake was just reset, so the load script is installed again for this row.
    FakeZq::get().script().load_params = small_params();
    console_.clear();
    ApiInterface api(config({{"model_type", c.type}, {"model_sub_type", c.sub_type}}));
    std::string path = model_file();
    ASSERT_EQ(api.api_loadmodel(path), 0);
    EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Model_Loaded);
    const zq_llm_params& p = *ApiInterfacePeer(api).llm_params();
    EXPECT_EQ(p.input_precision, c.in_precision);
    EXPECT_EQ(p.output_precision, c.out_precision);
    EXPECT_EQ(p.max_num_tokens, c.max_tokens);
    EXPECT_EQ(p.pad_token_id, c.pad);
    EXPECT_EQ(p.eos_token_id, c.eos);
    EXPECT_EQ(p.embedding_size, c.embedding);
    // The model's own values are printed, before the corrections.
    const std::string out = console_.out();
    EXPECT_THAT(out, HasSubstr(line("llm_params.vocab_size                  : 16") +
                               line("llm_params.embedding_size              : 64") +
                               line("llm_params.input_precision             : 8") +
                               line("llm_params.output_precision            : 8") +
                               line("llm_params.max_num_tokens              : 32") +
                               line("llm_params.num_inputs                  : 1") +
                               line("llm_params.pad_token_id                : 0") +
                               line("llm_params.eos_token_id                : 15") +
                               line("llm_params.bos_token_id                : 14") +
                               line("llm_params.embedding_lookup_addr       : 2415919120") +
                               line("llm_params.embedding_lookup_scale_addr : 2415920144")));
    EXPECT_THAT(out, HasSubstr(line(" loading model from " + path) + line("Loading Model ...")));
    EXPECT_THAT(out, HasSubstr("[Veltro-LLM] : Model file loaded successfully (duration : "));
    // The fake records one load per call: the model_type string as its name, the row's kind, a
    // value of 1 and both flags 0.
    const auto loads = FakeZq::get().loads();
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].name, c.type);
    EXPECT_EQ(loads[0].kind, c.kind);
    EXPECT_EQ(loads[0].value, 1);
    EXPECT_EQ(loads[0].flag1, 0);
    EXPECT_EQ(loads[0].flag2, 0);
    // Only qwen_dynamic sizes a logits buffer during load, to the vocabulary size of 16.
    EXPECT_EQ(ApiInterfacePeer(api).logits_buffer_size(),
              std::string(c.type) == "qwen_dynamic" ? 16u : 0u);
  }
}

TEST_F(ApiInterfaceTest, RelativePathIsMadeAbsoluteInTheCallersString) {
  ApiInterface api(config({{"model_type", "qwen"}}));
  const std::string absolute = model_file();
  // getcwd with a null buffer allocates the result, so it is copied and freed before the directory
  // changes.
  char* cwd_text = ::getcwd(nullptr, 0);
  const std::string cwd = cwd_text;
  std::free(cwd_text);
  // Loading from inside dir_ makes "model.bin" resolve to the file written there.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  std::string path = "model.bin";
  const int status = api.api_loadmodel(path);
  // The directory is restored before any ASSERT on the status, so a failed load cannot leave the
  // process in dir_ for later tests.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_EQ(status, 0);
  // The caller's string is rewritten in place to the absolute path, and that absolute path is what
  // reaches the service.
  EXPECT_EQ(path, dir_.path() + "/model.bin");
  EXPECT_EQ(FakeZq::get().loads()[0].path, path);
  EXPECT_THAT(console_.out(), HasSubstr(line("Current Working Directory: " + dir_.path())));
  (void)absolute;
}

TEST_F(ApiInterfaceTest, RefusedLoadsKeepTheHeldModelAndTables) {
  // qwen_dynamic with an empty sub-type takes both a table and a scales file as arguments.
  ApiInterface api(config({{"model_type", "qwen_dynamic"}, {"model_sub_type", ""}}));
  ApiInterfacePeer peer(api);
  std::string path = model_file();
  // 16 rows of 64 bytes and 16 scale bytes, matching small_params.
  std::string emb = dir_.file("emb.bin", std::string(16 * 64, 'e'));
  std::string scales = dir_.file("scales.bin", std::string(16, 's'));
  ASSERT_EQ(api.api_loadmodel(path, emb, scales), 0);
  const auto tables = peer.tables();
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(tables->embeddings->size(), 16u * 64);
  EXPECT_EQ(tables->scales->size(), 16u);

  // Files are read before the held-model check: this readable table of another size reaches the
  // already-loaded refusal, while the missing and empty files below fail earlier with file errors.
  // In every case the tables pointer stays the same and the service saw one load.
  std::string other_emb = dir_.file("emb2.bin", std::string(100, 'x'));
  console_.clear();
  EXPECT_EQ(api.api_loadmodel(path, other_emb, scales), -1);
  EXPECT_EQ(console_.err(), line("Model Load Failed : Model is already loaded"));
  EXPECT_EQ(peer.tables(), tables);
  EXPECT_EQ(FakeZq::get().loads().size(), 1u);

  std::string missing = dir_.path() + "/none.bin";
  console_.clear();
  EXPECT_EQ(api.api_loadmodel(path, missing), -1);
  EXPECT_EQ(console_.err(), line("Failed to open file " + missing) +
                                line("Failed to load embedding file : " + missing));
  console_.clear();
  EXPECT_EQ(api.api_loadmodel(path, emb, missing), -1);
  EXPECT_EQ(console_.err(), line("Failed to open file " + missing) +
                                line("Failed to load embedding scales file : " + missing));
  std::string empty = dir_.file("empty.bin", "");
  console_.clear();
  EXPECT_EQ(api.api_loadmodel(path, empty), -1);
  EXPECT_EQ(console_.err(), line("Error : Provided file : " + empty + " is Empty") +
                                line("Failed to load embedding file : " + empty));
  EXPECT_EQ(peer.tables(), tables);

  // Unloading drops the tables and returns to Proxy_Connected, so the next loads start from no
  // model.
  ASSERT_TRUE(api.api_unloadmodel());
  EXPECT_EQ(peer.tables(), nullptr);
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Proxy_Connected);
  // A load the service refuses installs nothing and reports the status and its time.
  FakeZq::get().script().load_status = ZQ_MODEL_LOAD_FAILURE;
  console_.clear();
  // The service's status is returned as it is, not folded into -1.
  EXPECT_EQ(api.api_loadmodel(path, emb, scales), ZQ_MODEL_LOAD_FAILURE);
  EXPECT_EQ(console_.err(), line("Failed to load model, error: ZQ_MODEL_LOAD_FAILURE"));
  EXPECT_EQ(peer.tables(), nullptr);
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Proxy_Connected);
  EXPECT_GE(api.get_performance_statistics().model_load_time_ms, 0);
  // An unusable endpoint or a missing model file refuses before the service is asked.
  FakeZq::get().script().load_status = ZQ_SUCCESS;
  FakeZq::get().script().endpoint_state = 5;
  console_.clear();
  EXPECT_EQ(api.api_loadmodel(path, emb, scales), -1);
  EXPECT_EQ(console_.err(), line("Endpoint is either not connected or in bad state"));
  FakeZq::get().script().endpoint_state = 2;
  std::string no_model = dir_.path() + "/no-model.bin";
  console_.clear();
  EXPECT_EQ(api.api_loadmodel(no_model, emb, scales), -1);
  EXPECT_EQ(console_.err(), line("Failed to open the model file : " + no_model));
  EXPECT_EQ(peer.tables(), nullptr);
  // Two service loads in all, the first success and the scripted refusal; the endpoint and
  // missing-file refusals never reached the service.
  EXPECT_EQ(FakeZq::get().loads().size(), 2u);
}

TEST_F(ApiInterfaceTest, ModelWithoutParametersStaysHeldAndBlocksLoads) {
  // The fake loads the model but hands back no parameters: the load returns -1 and stays in
  // Proxy_Connected, yet the model is still held, so the next load is refused as already loaded
  // until an unload releases it.
  FakeZq::get().script().load_gives_params = false;
  ApiInterface api(config({{"model_type", "qwen"}}));
  std::string path = model_file();
  EXPECT_EQ(api.api_loadmodel(path), -1);
  EXPECT_THAT(
      console_.err(),
      HasSubstr(line("Failed to obtain llm params (vocab information etc.) from model object")));
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Proxy_Connected);
  console_.clear();
  EXPECT_EQ(api.api_loadmodel(path), -1);
  EXPECT_EQ(console_.err(), line("Model Load Failed : Model is already loaded"));
  EXPECT_TRUE(api.api_unloadmodel());
  EXPECT_EQ(FakeZq::get().loaded_models(), 0);
}

TEST_F(ApiInterfaceTest, NoArgumentLoadsTakeTheirPathsFromTheConfiguration) {
  const std::string model = model_file();
  // 16 rows of 128 bytes, the qwen row size for embedding 64, so the vocabulary of 16 fits.
  const std::string emb = dir_.file("emb.bin", std::string(16 * 128, 'e'));
  const std::string scales = dir_.file("scales.bin", std::string(32, 's'));
  {
    // Paths come from model_dvm and embedded_wts; with no embedded_wts_scales key qwen keeps no
    // scales table.
    ApiInterface api(config({{"model_type", "qwen"}, {"model_dvm", model}, {"embedded_wts", emb}}));
    ASSERT_EQ(api.api_loadmodel(), 0);
    EXPECT_EQ(ApiInterfacePeer(api).tables()->embeddings->size(), 16u * 128);
    EXPECT_EQ(ApiInterfacePeer(api).tables()->scales, nullptr);
  }
  {
    ApiInterface api(config({{"model_type", "qwen_dynamic"},
                             {"model_dvm", model},
                             {"embedded_wts", emb},
                             {"embedded_wts_scales", scales}}));
    // qwen_dynamic also reads embedded_wts_scales and keeps all 32 bytes of it.
    ASSERT_EQ(api.api_loadmodel(), 0);
    EXPECT_EQ(ApiInterfacePeer(api).tables()->scales->size(), 32u);
  }
  {
    console_.clear();
    // An unsupported model_type such as llama is refused with exactly one line.
    ApiInterface api(config({{"model_type", "llama"}, {"model_dvm", model}}));
    EXPECT_EQ(api.api_loadmodel(), -1);
    EXPECT_EQ(console_.err(),
              line("Error : Failed to load model. model_type llama is not supported!"));
  }
  {
    console_.clear();
    // Without embedded_wts the key lookup fails, the embedding read gets an empty path, and the
    // load stops before the service; the fake is not reset between these blocks and still shows
    // only the two earlier loads.
    ApiInterface api(config({{"model_type", "qwen"}, {"model_dvm", model}}));
    EXPECT_EQ(api.api_loadmodel(), -1);
    EXPECT_THAT(console_.err(), HasSubstr(line("Key embedded_wts not found.")));
    EXPECT_THAT(console_.err(), HasSubstr(line("Failed to load embedding file : ")));
    EXPECT_TRUE(FakeZq::get().loads().size() == 2u);
  }
}

// A v2 model file: 16 bytes of header, the table (vocab x embedding bytes), then its scales.
TEST_F(ApiInterfaceTest, V2TablesAreReadFromTheModelFileAfterASuccessfulLoad) {
  std::string bytes(16, 'h');
  // Table byte i holds i cast to char, so table position 65 reading 65 shows the read began right
  // after the 16-byte header, at the lookup offset 16.
  for (int i = 0; i < 16 * 64; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  // The scales follow at offset 16 + 1024 = 1040, where small_params puts the scale address.
  bytes += std::string(16, 's');
  const std::string model = dir_.file("v2.bin", bytes);
  ApiInterface api(config({{"model_type", "llm_dyn_q_v2"}, {"model_dvm", model}}));
  ASSERT_EQ(api.api_loadmodel(), 0);
  auto tables = ApiInterfacePeer(api).tables();
  ASSERT_NE(tables->embeddings, nullptr);
  EXPECT_EQ(tables->embeddings->size(), 16u * 64);
  EXPECT_EQ(table_bytes(*tables->embeddings)[65], 65);
  ASSERT_NE(tables->scales, nullptr);
  EXPECT_EQ(tables->scales->size(), 16u);
  EXPECT_EQ(table_bytes(*tables->scales)[0], 's');
  ASSERT_TRUE(api.api_unloadmodel());

  // Both lookups on the device: no host tables.
  ASSERT_EQ(api.set_params({{"target_prompt_pre_mcp", 1}, {"target_token_pre_mcp", 1}}), -1);
  // set_params returned -1 only because no model was held; the targets were stored, and with both
  // set this load reads neither table from the file.
  ASSERT_EQ(api.api_loadmodel(), 0);
  EXPECT_EQ(ApiInterfacePeer(api).tables(), nullptr);
  ASSERT_TRUE(api.api_unloadmodel());

  // A failed load reads nothing.
  ASSERT_EQ(api.set_params({{"target_prompt_pre_mcp", 0}}), -1);
  // Only target_prompt_pre_mcp was cleared before this; the refused load returns the service
  // status and installs no tables.
  FakeZq::get().script().load_status = ZQ_MODEL_LOAD_FAILURE;
  EXPECT_EQ(api.api_loadmodel(), ZQ_MODEL_LOAD_FAILURE);
  EXPECT_EQ(ApiInterfacePeer(api).tables(), nullptr);
}

TEST_F(ApiInterfaceTest, V2TableRangesOutsideTheFileAreRefused) {
  // A 100-byte file cannot hold the 1024-byte table from either position below.
  const std::string model = dir_.file("v2.bin", std::string(100, 'x'));
  struct Case {
    uint64_t addr;
    std::string position;
  };
  // Position 90 would run to 1114, past byte 100; address 0x10 lies below 0x90000000, so the
  // unsigned subtraction wraps to a huge position that fails too, and the message prints that
  // wrapped value.
  const Case cases[] = {
      {0x90000000 + 90, "90"},                              // runs past the end
      {0x10, std::to_string(uint64_t{0x10} - 0x90000000)},  // below the base: wraps
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    FakeZq::get().reset();
    FakeZq::get().script().load_params = small_params();
    FakeZq::get().script().load_params.embedding_lookup_addr = c.addr;
    ApiInterface api(config({{"model_type", "llm_dyn_q_v2"}, {"model_dvm", model}}));
    console_.clear();
    // A table outside the file only prints an error: the load still returns 0 and the embeddings
    // stay null.
    ASSERT_EQ(api.api_loadmodel(), 0);
    EXPECT_THAT(
        console_.err(),
        HasSubstr(line("Error : Provided file : " + model +
                       " doesn't have embedding lookup of size 1024 from position " + c.position)));
    EXPECT_EQ(ApiInterfacePeer(api).tables()->embeddings, nullptr);
  }
}

TEST_F(ApiInterfaceTest, UnloadWithoutModelAndRefusedUnload) {
  ApiInterface api(config({{"model_type", "qwen"}}));
  // Unloading with no model held reports success.
  EXPECT_TRUE(api.api_unloadmodel());
  std::string path = model_file();
  ASSERT_EQ(api.api_loadmodel(path), 0);
  // A refused unload returns false, prints the status name and keeps Model_Loaded; once the fake
  // accepts, the retry succeeds.
  FakeZq::get().script().unload_status = ZQ_MODEL_INVALID_HANDLE;
  console_.clear();
  EXPECT_FALSE(api.api_unloadmodel());
  EXPECT_EQ(console_.err(), line("Model Unload Failed, error code : ZQ_MODEL_INVALID_HANDLE"));
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Model_Loaded);
  FakeZq::get().script().unload_status = ZQ_SUCCESS;
  EXPECT_TRUE(api.api_unloadmodel());
  EXPECT_EQ(FakeZq::get().loaded_models(), 0);
}

// On a lost session the unload answers 223: the service let the model go with the connection, so
// the runtime frees the record itself and holds no model any more.
TEST_F(ApiInterfaceTest, UnloadOnALostSessionFreesTheModelRecord) {
  ApiInterface api(config({{"model_type", "qwen"}}));
  std::string path = model_file();
  ASSERT_EQ(api.api_loadmodel(path), 0);
  // Unlike the refusal in the previous test, the call returns false but the parameters are freed
  // right after model_unload, the state drops to Proxy_Connected and llm_params becomes null.
  FakeZq::get().script().unload_status = ZQ_SESSION_INVALID_HANDLE;
  console_.clear();
  EXPECT_FALSE(api.api_unloadmodel());
  EXPECT_EQ(console_.err(), line("Model Unload Failed, error code : ZQ_SESSION_INVALID_HANDLE"));
  EXPECT_EQ(FakeZq::get().loaded_models(), 0);
  const auto calls = FakeZq::get().calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_EQ(calls[calls.size() - 2], "model_unload");
  EXPECT_EQ(calls.back(), "model_free_parameters");
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Proxy_Connected);
  EXPECT_EQ(ApiInterfacePeer(api).llm_params(), nullptr);
  EXPECT_TRUE(api.api_unloadmodel()) << "nothing left to unload";
}

// ---- parameters ----

TEST_F(ApiInterfaceTest, SetParamsStoresFieldsAndSendsTheRecord) {
  ApiInterface api(config({{"model_type", "llm_dyn_q_v2"}}));
  console_.clear();
  // Before a load every field is stored, the unknown key prints nothing, and -1 comes back with a
  // two-line hint; nothing is sent.
  EXPECT_EQ(api.set_params({{"top_k", 7},
                            {"top_p", 0.5},
                            {"temperature", 0.25},
                            {"repeat_penalty", 1.5},
                            {"target_token_post_mcp", 1},
                            {"target_token_pre_mcp", 2},
                            {"target_prompt_post_mcp", 3},
                            {"target_prompt_pre_mcp", 4},
                            {"n_ctx", 100},
                            {"unknown", 1}}),
            -1);
  EXPECT_EQ(console_.err(), line("Error: set_params called before loading the model") +
                                line("Error: load model and call set_params again"));
  EXPECT_TRUE(FakeZq::get().cfg_records().empty());
  EXPECT_EQ(ApiInterfacePeer(api).params().top_k, 7);

  std::string path = model_file();
  ASSERT_EQ(api.api_loadmodel(path), 0);
  // An empty set_params after the load sends the fields stored earlier, and the stored n_ctx of
  // 100 becomes the model's max_num_tokens.
  ASSERT_EQ(api.set_params({}), 0);
  const auto records = FakeZq::get().cfg_records();
  ASSERT_EQ(records.size(), 1u);
  // The expected record: top_k as uint32, then top_p, temperature and repeat_penalty as floats,
  // then the four targets in post-token, pre-token, post-prompt, pre-prompt order, zero-padded to
  // 48 bytes.
  std::vector<uint8_t> expected;
  testing_support::put<uint32_t>(&expected, 7);
  testing_support::put<float>(&expected, 0.5f);
  testing_support::put<float>(&expected, 0.25f);
  testing_support::put<float>(&expected, 1.5f);
  for (uint32_t v : {1u, 2u, 3u, 4u}) {
    testing_support::put<uint32_t>(&expected, v);
  }
  expected.resize(48, 0);
  // The size is asserted first so a layout change fails here rather than as a mismatched memcmp.
  ASSERT_EQ(sizeof(zq_llm_cfg_upd_req_t), 48u);
  EXPECT_EQ(std::memcmp(&records[0], expected.data(), 48), 0);
  EXPECT_EQ(ApiInterfacePeer(api).llm_params()->max_num_tokens, 100u);
}

TEST_F(ApiInterfaceTest, SetParamsTypeChecksTopKAndTheContextRule) {
  ApiInterface api(config({{"model_type", "qwen"}}));
  std::string path = model_file();
  ASSERT_EQ(api.api_loadmodel(path), 0);
  ApiInterfacePeer peer(api);
  struct TypeCase {
    const char* key;
    ParamValue value;
    const char* expected;
  };
  // Each value holds the wrong ParamValue alternative for its key: the call still returns 0,
  // prints the expected type and leaves the field at its default. The string type appears as
  // libstdc++'s demangled name for std::string.
  const TypeCase type_cases[] = {
      {"temperature", 0.5f, "double"},
      {"top_p", 1, "double"},
      {"top_k", 2.0, "int"},
      {"seed", std::string("1"), "int"},
      {"log_mask", 3,
       "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"},
  };
  for (const TypeCase& c : type_cases) {
    SCOPED_TRACE(c.key);
    console_.clear();
    EXPECT_EQ(api.set_params({{c.key, c.value}, {"n_ctx", 10}}), 0);
    EXPECT_EQ(console_.err(), line(std::string("Param ") + c.key +
                                   " type is incorrect, expected was " + c.expected));
  }
  const GenerationParams p = peer.params();
  EXPECT_EQ(p.temperature, 0.0);
  EXPECT_EQ(p.top_p, 0.0);
  EXPECT_EQ(p.top_k, 0);
  EXPECT_EQ(p.seed, 0);
  EXPECT_EQ(p.log_mask, "");

  // top_k 0 is sent as 1; a negative value is converted to uint32, so -3 becomes 2^32 - 3 =
  // 4294967293.
  const std::pair<int, uint32_t> top_k_cases[] = {{0, 1}, {1, 1}, {2, 2}, {-3, 4294967293u}};
  for (const auto& [given, sent] : top_k_cases) {
    SCOPED_TRACE(given);
    ASSERT_EQ(api.set_params({{"top_k", given}}), 0);
    EXPECT_EQ(FakeZq::get().cfg_records().back().top_k, sent);
  }
  // n_ctx: the model's context becomes it when 0 or more; a negative one keeps the value.
  ASSERT_EQ(api.set_params({{"n_ctx", 0}}), 0);
  EXPECT_EQ(peer.llm_params()->max_num_tokens, 0u);
  ASSERT_EQ(api.set_params({{"n_ctx", 120}}), 0);
  EXPECT_EQ(peer.llm_params()->max_num_tokens, 120u);
  ASSERT_EQ(api.set_params({{"n_ctx", -1}}), 0);
  EXPECT_EQ(peer.llm_params()->max_num_tokens, 120u);
  // The service's refusal (LLM v1 models) is returned with the fields set.
  FakeZq::get().script().cfg_status = 247;
  console_.clear();
  EXPECT_EQ(api.set_params({{"seed", 9}}), 247);
  EXPECT_EQ(console_.err(), line("Failed to set llm_cfg_params : ZQ_UNKNOWN"));
  EXPECT_EQ(peer.params().seed, 9);
}

TEST_F(ApiInterfaceTest, FreshObjectWithoutContextSetsTheModelContextToZero) {
  ApiInterface api(config({{"model_type", "qwen"}}));
  std::string path = model_file();
  ASSERT_EQ(api.api_loadmodel(path), 0);
  // No call on this object gave n_ctx, yet the context still applies and sets max_num_tokens to 0
  // instead of leaving the model's 32.
  ASSERT_EQ(api.set_params({{"top_k", 3}}), 0);
  EXPECT_EQ(ApiInterfacePeer(api).llm_params()->max_num_tokens, 0u);
}

// ---- image embeddings and tokenizer ----

TEST_F(ApiInterfaceTest, ImageEmbeddingStates) {
  ApiInterface api(config());
  ApiInterfacePeer peer(api);
  // 576 rows of 64 bytes and 576 scale bytes.
  const std::string emb = dir_.file("img.bin", std::string(576 * 64, 'i'));
  const std::string scales = dir_.file("img_scales.bin", std::string(576, 's'));
  const std::string missing = dir_.path() + "/none.bin";
  // A complete pair sets the image record's state to 1.
  EXPECT_EQ(api.set_image_embeddings(emb, scales), 0);
  auto first = peer.image();
  EXPECT_EQ(first->state.load(), 1);
  EXPECT_EQ(first->embeddings->size(), 576u * 64);
  console_.clear();
  // Each call installs a new record: a missing scales file gives state 0 and a warning, a missing
  // table gives a warning too, and both calls still return 0.
  EXPECT_EQ(api.set_image_embeddings(emb, missing), 0);
  EXPECT_EQ(peer.image()->state.load(), 0);
  EXPECT_EQ(console_.err(), line("Failed to open file " + missing) +
                                line("[WARN] : img_embeddings_scale is nullptr !"));
  console_.clear();
  EXPECT_EQ(api.set_image_embeddings(missing, scales), 0);
  EXPECT_EQ(console_.err(),
            line("Failed to open file " + missing) + line("[WARN] : img_embeddings is nullptr !"));
  // The replaced record is untouched for whoever still holds it.
  EXPECT_EQ(first->state.load(), 1);
  EXPECT_EQ(table_bytes(*first->embeddings)[0], 'i');
}

TEST_F(ApiInterfaceTest, TokenizerBeforeAndAfterTheModel) {
  ApiInterface api(config({{"model_type", "qwen"}}));
  ApiInterfacePeer peer(api);
  auto first = std::make_shared<ScriptTokenizer>();
  console_.clear();
  // Set before any model, the vocabulary size can't be read yet, so the note is printed and no
  // logits buffer is sized.
  EXPECT_EQ(api.api_set_tokenizer(first), 0);
  EXPECT_EQ(console_.out(), line("_get_vocab_size called before llm_params was set"));
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Tokenizer_Set);
  EXPECT_EQ(peer.logits_buffer_size(), 0u);
  std::string path = model_file();
  // Loading with a tokenizer set moves to Model_Loaded_Tokenizer_Set and keeps the same tokenizer
  // object.
  ASSERT_EQ(api.api_loadmodel(path), 0);
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);
  EXPECT_EQ(api.api_get_tokenizer(), first);

  // Once first is reset, old expiring shows the interface dropped its reference when the tokenizer
  // was replaced.
  std::weak_ptr<ScriptTokenizer> old = first;
  auto second = std::make_shared<ScriptTokenizer>();
  first.reset();
  console_.clear();
  // Replacing after the load sizes the logits buffer to the vocabulary of 16, but raises
  // Tokenizer_Set in a state with no such transition, so the complaint prints and the state stays.
  EXPECT_EQ(api.api_set_tokenizer(second), 0);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(api.api_get_tokenizer(), second);
  EXPECT_EQ(peer.logits_buffer_size(), 16u);
  EXPECT_EQ(console_.err(), line("Unexpected Event in Current State") +
                                line("Event: VeltroLLMEvent::Tokenizer_Set") +
                                line("Current State: VeltroLLMState::Model_Loaded_Tokenizer_Set"));
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Model_Loaded_Tokenizer_Set);
  // Unloading keeps the tokenizer, leaving Tokenizer_Set.
  ASSERT_TRUE(api.api_unloadmodel());
  EXPECT_EQ(api.get_veltro_llm_state(), VeltroLLMState::Tokenizer_Set);
}

TEST_F(ApiInterfaceTest, TokenizerCompatibilityComparesVocabularyWithTheTable) {
  ApiInterface api(config({{"model_type", "qwen"}}));
  ApiInterfacePeer peer(api);
  // With no model and no tokenizer the check passes.
  EXPECT_TRUE(peer.tokenizer_compatible());
  std::string path = model_file();
  // qwen rows are 64 x 2 bytes; 10 rows for a vocabulary of 16.
  std::string emb = dir_.file("emb.bin", std::string(10 * 128, 'e'));
  ASSERT_EQ(api.api_loadmodel(path, emb), 0);
  ASSERT_EQ(api.api_set_tokenizer(std::make_shared<ScriptTokenizer>()), 0);
  console_.clear();
  // A vocabulary of 16 over a 10-row table prints a warning but still counts as compatible.
  EXPECT_TRUE(peer.tokenizer_compatible());
  EXPECT_EQ(console_.err(),
            line("Tokenizer vocab size : 16 is greater then model embedding size : 10"));
  // An embedding size of 0 makes the check fail.
  peer.llm_params()->embedding_size = 0;
  EXPECT_FALSE(peer.tokenizer_compatible());
}

}  // namespace
}  // namespace vlt::zeu::llm

namespace vlt::zeu::llm {
namespace {

// Reads a whole file as raw bytes; a file that can't be opened yields an empty string, which the
// comparisons below would then catch.
std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The v2 model files the simulated chip's data holds, with the parameters the client library
// hands over for them (read from the file's own header): the tables read out of the model file
// are the embedding files written beside it, byte for byte.
TEST_F(ApiInterfaceTest, V2FixtureTablesAreReadOutOfTheModelFile) {
  // OXA_SIM_MODELS_DIR is a macro naming the directory that holds the fixture model and embedding
  // files.
  const std::string models = OXA_SIM_MODELS_DIR;
  for (const char* name : {"llm_v2.bin", "llm_v2_spec.bin"}) {
    SCOPED_TRACE(name);
    const std::string model = models + "/" + name;
    const std::string bytes = read_all(model);
    // The file must be at least as long as the header before it is copied into llm_params_t.
    ASSERT_GE(bytes.size(), client_lib::model::kLlmParamsSize);
    client_lib::model::llm_params_t header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    // Only files whose header carries the v2 magic are valid inputs here.
    ASSERT_EQ(header.vermagic, client_lib::model::kLlmV2Magic);
    // The parameters the fake hands back are rebuilt from the file's header, so the table and
    // scale addresses point into this file.
    zq_llm_params p{};
    p.vocab_size = header.vocab_size;
    p.embedding_size = header.embedding_size;
    p.input_precision = header.input_precision;
    p.output_precision = header.output_precision;
    p.max_num_tokens = header.max_num_tokens;
    p.num_inputs = 1;
    p.pad_token_id = header.pad_token_id;
    p.eos_token_id = header.eos_token_id;
    p.bos_token_id = header.bos_token_id;
    p.embedding_lookup_addr = header.embedding_lookup_addr;
    p.embedding_lookup_scale_addr = header.embedding_lookup_scale_addr;
    FakeZq::get().reset();
    FakeZq::get().script().load_params = p;
    ApiInterface api(config({{"model_type", "llm_dyn_q_v2"}, {"model_dvm", model}}));
    ASSERT_EQ(api.api_loadmodel(), 0);
    const auto tables = ApiInterfacePeer(api).tables();
    ASSERT_NE(tables->embeddings, nullptr);
    ASSERT_NE(tables->scales, nullptr);
    const std::string table = table_bytes(*tables->embeddings);
    const std::string scales = table_bytes(*tables->scales);
    EXPECT_EQ(table, read_all(models + "/embedded_wts_v2.bin"));
    EXPECT_EQ(scales, read_all(models + "/embedded_wts_v2_scales.bin"));
    // After the load the input precision is the header's value shifted right by three, so 8
    // becomes 1.
    EXPECT_EQ(ApiInterfacePeer(api).llm_params()->input_precision, header.input_precision >> 3);
  }
}

}  // namespace
}  // namespace vlt::zeu::llm
