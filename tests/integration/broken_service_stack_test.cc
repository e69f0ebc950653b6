// The LLM runtime through the client library against a broken service: the in-process service on
// a simulated chip, reached through a relay (testing/fake_proxy_server.h) that changes its
// answers. Device-sampled token answers that report no token end the generation `Failed` within
// the token step's time-out, writing few lines; host-sampled answers without their logits end it
// `Failed` at the step that lacks them, never sampling what the answer did not fill; after a
// connection lost half-way through an answer the next generation fails at once, and the object
// goes without leaving a record behind; a stop during a step whose answer stalled ends `Stopped`.
// Answers left unfinished end the connection once nothing has come for a while, so later calls
// answer at once.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/endpoint/zq_endpoint.h"
#include "client_lib/session/session_registry.h"
#include "common/concurrent/wait_scale.h"
#include "common/logging/repeated_line.h"
#include "conf_mgmnt/conf_test_util.h"
#include "llm/api_interface.h"
#include "llm/llm_test_support.h"
#include "platform/oxa2sim/blocks.h"
#include "proxy/transporter/transporter_test_util.h"
#include "testing/fake_proxy_server.h"
#include "testing/stderr_capture.h"
#include "tests/integration/fixed_tokenizer.h"
#include "tests/integration/llm_runtime_util.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using llm::ApiInterface;
using llm::GenerateStatus;
using llm::ParamValue;

constexpr uint64_t kStatsBlockBytes = 152;
constexpr char kNoTokenWarning[] = "[WARN] : output_tokens size is Zero, Something is Wrong!";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::size_t lines_of(const std::string& text) { return count_of(text, "\n"); }

// The lines of the client library's loggers at information level and above in the stack's log,
// after its first `skip` lines.
std::size_t client_library_lines(const ServiceStack& stack, std::size_t skip) {
  const std::regex client(
      R"(^\[[ICWE]:[0-9:]+\] \[\] \[[^\]]*\])"
      R"(\[(Session|ClientApi|Client|UVTransceiver|UVTransporter)\])");
  std::istringstream text(stack.log().contents());
  std::size_t n = 0;
  std::size_t at = 0;
  for (std::string line; std::getline(text, line); ++at) {
    if (at >= skip && std::regex_search(line, client)) {
      ++n;
    }
  }
  return n;
}

// The v2 fixture model through `relay`, device-sampled or host-sampled, at most `budget` tokens.
class BrokenRuntime {
 public:
  BrokenRuntime(const fakes::FakeRelay& relay, bool device_sampling, int budget = 9)
      : api_(config(relay)) {
    EXPECT_EQ(api_.api_loadmodel(), ZQ_SUCCESS);
    EXPECT_EQ(api_.api_set_tokenizer(std::make_shared<FixedTokenizer>()), 0);
    std::map<std::string, ParamValue> params{{"generate_max_tokens", budget}, {"n_ctx", -1}};
    if (device_sampling) {  // the device's own rows too, as this model's chip expects
      for (const char* key : {"target_token_post_mcp", "target_token_pre_mcp",
                              "target_prompt_post_mcp", "target_prompt_pre_mcp"}) {
        params[key] = 1;
      }
    }
    EXPECT_EQ(api_.set_params(params), 0);
  }
  ApiInterface& api() { return api_; }

 private:
  // The relay's socket file, or its TCP port.
  std::string config(const fakes::FakeRelay& relay) {
    const std::string model = models_dir() + "llm_v2.bin";
    nlohmann::json json{{"model_type", "llm_dyn_q_v2"}, {"model_dvm", model}};
    if (relay.port() != 0) {
      json["interface_type"] = "IPV4";
      json["interface_ip_address"] = "127.0.0.1";
      json["interface_port"] = std::to_string(relay.port());
    } else {
      json["interface_type"] = "SOCKET";
      json["interface_socket_file"] = relay.path();
    }
    return dir_.write("config.json", json.dump()).string();
  }

  conf_mgmnt::testing::TempDir dir_;
  ApiInterface api_;
};

// Token answers that report no device-sampled token: each generation ends `Failed` after a few
// such steps, well within the token step's time-out (15 s), with the documented status; the
// warning of each step is written once a second at most, across generations, and the runs
// write under 100 lines in all.
TEST(BrokenServiceStack, DeviceSampledStepsWithoutATokenEndTheGenerationFailed) {
  ServiceStack stack;
  std::atomic<int> token_steps{0};
  // The first token answer of the chip, replayed for every later step (the chip itself refuses a
  // step that continues from no token), each reporting no token.
  std::optional<fakes::RelayedAnswer> first;
  fakes::FakeRelay relay(stack.socket_path(), [&](fakes::RelayedAnswer& a) {
    if (a.request.req_type != protocol::PROXY_REQ_LLM_V2_TOKEN_GEN) {
      return;
    }
    ++token_steps;
    if (!first) {
      first = a;
    }
    const uint64_t id = a.header.resp_id;
    a.header = first->header;
    a.header.resp_id = id;
    a.payload = first->payload;
    a.header.u.infer.llm_v2_value = 0;
  });
  BrokenRuntime runtime(relay, true);
  const std::size_t service_lines = lines_of(stack.log().contents());
  constexpr int kGenerations = 5;
  std::vector<GenerateStatus> statuses;
  std::chrono::steady_clock::duration longest{};
  std::string err;
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  {
    // What the runs write; the checks follow once the capture has ended.
    fakes::StderrCapture errors;
    fakes::StdoutCapture output;
    for (int i = 0; i < kGenerations; ++i) {
      const auto one = std::chrono::steady_clock::now();
      (void)runtime.api().api_generate("hi");
      statuses.push_back(runtime.api().api_generate_status());
      longest = std::max(longest, std::chrono::steady_clock::now() - one);
    }
    err = errors.text();
    out = output.text();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(statuses, std::vector<GenerateStatus>(kGenerations, GenerateStatus::Failed));
  EXPECT_LT(longest, std::chrono::seconds(15)) << "the token step's time-out";
  EXPECT_EQ(token_steps.load(), kGenerations * 4) << "four steps without a token, then the end";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  // Each generation's failure line too goes through the repeated-line rule.
  const std::size_t failures =
      count_of(err, "Token inference failed, error code : ZQ_INFER_TIME_OUT");
  EXPECT_GE(failures, 1U);
  EXPECT_LE(failures, static_cast<std::size_t>(seconds) + 2) << err;
  EXPECT_GE(count_of(err, kNoTokenWarning), 1U);
  EXPECT_LE(count_of(err, kNoTokenWarning), static_cast<std::size_t>(seconds) + 2) << err;
  // The runtime's lines, and those the client library writes at its own level (information and
  // above) in the log it shares with the service here.
  const std::size_t client_lines = client_library_lines(stack, service_lines);
  const std::size_t lines = lines_of(err) + lines_of(out) + client_lines;
  EXPECT_LT(lines, 100U) << err << out;
  std::cout << "[ figures  ] " << kGenerations << " generations in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
            << lines << " lines (" << client_lines << " of the client library)\n";
}

// Answers of a step cut to the statistics block: the generation ends `Failed` at that step with
// the documented status, and nothing sampled from the unfilled logits is published.
TEST(BrokenServiceStack, HostSampledAnswersWithoutLogitsEndTheGenerationAtThatStep) {
  struct Case {
    const char* what;
    uint16_t cut;         // the answers of this type lose their logits
    int token_steps;      // token steps made
    std::size_t published;  // tokens the caller reads
    const char* line;
  };
  const Case cases[] = {
      {"token answers", protocol::PROXY_REQ_LLM_V2_TOKEN_GEN, 1, 1,
       "Token inference failed, error code : ZQ_TENSOR_READ_FAILURE"},
      {"prompt answers", protocol::PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 0, 0,
       "Prompt Inference Failed, error code : ZQ_TENSOR_READ_FAILURE"},
  };
  ServiceStack stack;
  // Each case looks for its own lines, whatever the case before it wrote.
  const logger::ScopedEveryLineAdmitted every_line;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> token_steps{0};
    fakes::FakeRelay relay(stack.socket_path(), [&](fakes::RelayedAnswer& a) {
      if (a.request.req_type == protocol::PROXY_REQ_LLM_V2_TOKEN_GEN) {
        ++token_steps;
      }
      if (a.request.req_type == c.cut && a.header.status == 0 &&
          a.payload.size() >= kStatsBlockBytes) {
        a.payload.erase(a.payload.begin(),
                        a.payload.end() - static_cast<std::ptrdiff_t>(kStatsBlockBytes));
        a.header.payload_size = a.payload.size();
      }
    });
    fakes::StderrCapture errors;
    {
      BrokenRuntime runtime(relay, false);
      const std::string text = runtime.api().api_generate("hi");
      EXPECT_EQ(runtime.api().api_generate_status(), GenerateStatus::Failed);
      EXPECT_EQ(ids_of(text).size(), c.published) << text;
      EXPECT_EQ(token_steps.load(), c.token_steps);
      (void)runtime.api().api_unloadmodel();
    }
    // The chip is told of an unload after the client has its answer: the next load waits.
    ASSERT_TRUE(proxy::transporter::testing::eventually(
        [&] { return !stack.chip(0)->blocks().llm().snapshot().model; }, ServiceStack::kTimeout));
    const std::string err = errors.text();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("Error : the answer carried 0 output bytes where the step reads"),
              std::string::npos)
        << err;
  }
}

// The connection is lost half-way through the answer of a generation's second token step, over a
// socket file and TCP: that generation ends `Failed`. Once the client library has torn the session
// down, the next generation fails at once at its first step (the endpoint records the object took
// at its construction are still read, never freed under it: the sanitizer build sees any read).
// The object then goes, its unload and close answering 223, and leaves no record behind: the
// records the lost session kept go with its close, the model record with the unload (the service
// let the model itself go with the connection), and the sanitizer build's leak check sees the
// rest.
TEST(BrokenServiceStack, AGenerationAfterALostConnectionFailsAtOnce) {
  using Kind = fakes::FakeProxyServer::Kind;
  ServiceStack stack;
  // Each transport looks for its own lines, whatever the one before it wrote.
  const logger::ScopedEveryLineAdmitted every_line;
  for (const Kind kind : {Kind::kSocketFile, Kind::kTcp}) {
    SCOPED_TRACE(kind == Kind::kTcp ? "tcp" : "socket file");
    std::atomic<int> token_steps{0};
    fakes::FakeRelay relay(
        stack.socket_path(),
        [&](fakes::RelayedAnswer& a) {
          if (a.request.req_type == protocol::PROXY_REQ_LLM_V2_TOKEN_GEN && ++token_steps == 2) {
            a.payload.resize(a.payload.size() / 2);  // the header still announces all of it
            a.cut = true;
          }
        },
        kind);
    const std::size_t sets = client_lib::ZqEndpoint::live_record_sets();
    std::string err;
    {
      BrokenRuntime runtime(relay, false);
      const std::weak_ptr<client_lib::Session> session =
          client_lib::get_session_registry().get_session(
              llm::ApiInterfacePeer(runtime.api()).internal().session);
      ASSERT_FALSE(session.expired());
      fakes::StderrCapture errors;
      (void)runtime.api().api_generate("hi");
      EXPECT_EQ(runtime.api().api_generate_status(), GenerateStatus::Failed);
      EXPECT_EQ(token_steps.load(), 2);
      ASSERT_TRUE(proxy::transporter::testing::eventually([&] { return session.expired(); },
                                                           ServiceStack::kTimeout));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(runtime.api().api_generate("hi"), "");
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(runtime.api().api_generate_status(), GenerateStatus::Failed);
      EXPECT_LT(took, std::chrono::seconds(5)) << "no step waits for an answer";
      EXPECT_EQ(token_steps.load(), 2);
      err = errors.text();
    }
    EXPECT_NE(err.find("Endpoint is either not connected or in bad state"), std::string::npos)
        << err;
    EXPECT_EQ(client_lib::ZqEndpoint::live_record_sets(), sets);
    // The service unloaded the model with the connection: the next object may load it.
    ASSERT_TRUE(proxy::transporter::testing::eventually(
        [&] { return !stack.chip(0)->blocks().llm().snapshot().model; }, ServiceStack::kTimeout));
  }
}

// A stop asked for while a token step's answer has stalled (the relay sends half of it and
// nothing more): the stop waits for the step, which the library ends once nothing has come for
// its stall bound (30 s, 3 s scaled), and the generation ends `Stopped`, as asked, not `Failed`.
TEST(BrokenServiceStack, AStopDuringAStalledStepEndsStopped) {
  constexpr double kScale = 0.1;
  ServiceStack stack;
  std::atomic<int> token_steps{0};
  fakes::FakeRelay relay(stack.socket_path(), [&](fakes::RelayedAnswer& a) {
    if (a.request.req_type == protocol::PROXY_REQ_LLM_V2_TOKEN_GEN && ++token_steps == 2) {
      const uint64_t whole = a.payload.size();
      a.payload.resize(whole / 2);
      a.header.payload_size = whole;
    }
  });
  BrokenRuntime runtime(relay, false);
  fakes::StderrCapture errors;
  concurrent::ScopedWaitScale scale(kScale);
  ASSERT_EQ(runtime.api().api_generate_stream("hi"), 0);
  ASSERT_TRUE(proxy::transporter::testing::eventually([&] { return token_steps.load() == 2; },
                                                      ServiceStack::kTimeout));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtime.api().api_stop());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(runtime.api().api_generate_status(), GenerateStatus::Stopped);
  EXPECT_EQ(runtime.api().api_get_generated_token(), "");
  EXPECT_EQ(token_steps.load(), 2);
  const std::string err = errors.text();
  EXPECT_NE(err.find("Generate Stream Aborted "), std::string::npos) << err;
  std::cout << "[ figures  ] the stop returned after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms, the stall bound scaled to " << kScale * 30 << " s\n";
}

// Answers of the real service that the relay breaks and leaves unfinished: an endpoint list that
// announces 64 MiB more than it carries (the call ends with 561 at once, its bytes never come), an
// inference's answer cut half-way through its outputs (the call ends with 561 once nothing has come
// for the stall bound). Either way the library takes the connection as lost once nothing has come
// for the stall bound, so the session's next call, made 40 s (scaled) after the answer began,
// answers 223 within 5 s instead of waiting its whole time-out behind bytes that never come.
TEST(BrokenServiceStack, AnAnswerLeftUnfinishedEndsItsConnectionSoTheNextCallAnswersAtOnce) {
  constexpr double kScale = 0.1;  // the stall bound 3 s, the 40 s 4 s
  struct Case {
    const char* what;
    uint16_t broken;  // the type whose answer is broken
    int status;       // of the call it answers
  };
  const Case cases[] = {
      {"an endpoint list announcing 64 MiB more", protocol::PROXY_REQ_EP_LIST, 561},
      {"an inference's answer cut half-way", protocol::PROXY_REQ_INFER, 561},
  };
  ServiceStack stack;
  conf_mgmnt::testing::TempDir dir;
  const SimVisionModel vision = write_vision_model(dir.path(), 0x9940, kEchoKind, {4096}, {4096});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> armed{false};
    fakes::FakeRelay relay(stack.socket_path(), [&](fakes::RelayedAnswer& a) {
      if (a.request.req_type != c.broken || a.header.status != 0 || !armed.exchange(false)) {
        return;
      }
      if (c.broken == protocol::PROXY_REQ_EP_LIST) {
        a.header.payload_size = a.payload.size() + (uint64_t{64} << 20);
      } else {
        const uint64_t whole = a.payload.size();
        a.payload.resize(whole / 2);
        a.header.payload_size = whole;
      }
    });
    zq_session* session = nullptr;
    ASSERT_EQ(zq_session_create_via_unix_socket(relay.path().c_str(), &session), ZQ_SUCCESS);
    zq_endpoint* list = nullptr;
    int count = 0;
    ASSERT_EQ(zq_endpoint_get_list(session, &list, &count), ZQ_SUCCESS);
    ASSERT_GE(count, 1);
    zq_endpoint endpoint = list[0];  // the caller's own copy
    zq_model_t* model = nullptr;
    ASSERT_EQ(zq_model_load_from_file(session, &endpoint, vision.path.c_str(), "stall", 0, &model),
              ZQ_SUCCESS);
    VisionTensors tensors(vision, 1);
    zq_infer_request* request = nullptr;
    const auto broken_call = [&] {
      if (c.broken == protocol::PROXY_REQ_EP_LIST) {
        return zq_endpoint_get_list(session, &list, &count);
      }
      return zq_infer_sync(session, &endpoint, model, tensors.inputs.data(),
                           tensors.output_buffers.data(), 30000, 0, &request);
    };
    {
      concurrent::ScopedWaitScale scale(kScale);
      armed = true;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(broken_call(), c.status);
      const auto failed_after = std::chrono::steady_clock::now() - start;
      std::this_thread::sleep_until(start + concurrent::scaled_wait(std::chrono::seconds(40)));
      const auto later = std::chrono::steady_clock::now();
      zq_infer_request* next = nullptr;
      const int status = zq_infer_sync(session, &endpoint, model, tensors.inputs.data(),
                                       tensors.output_buffers.data(), 30000, 0, &next);
      const auto took = std::chrono::steady_clock::now() - later;
      EXPECT_EQ(status, ZQ_SESSION_INVALID_HANDLE);
      EXPECT_LT(took, std::chrono::seconds(5));
      std::cout << "[ figures  ] " << c.what << ": the call failed after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(failed_after).count()
                << " ms; the next call, " << kScale * 40 << " s after, after "
                << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
    }
    if (request != nullptr) {
      EXPECT_EQ(request->state, 4);
      (void)zq_infer_free(request);
    }
    EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
    EXPECT_EQ(zq_session_close(session), ZQ_SESSION_INVALID_HANDLE);
  }
}

}  // namespace
}  // namespace vlt::zeu::integration
