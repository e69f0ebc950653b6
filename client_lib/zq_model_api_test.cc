// The model functions of the zq_ interface against the fake service: parameter queries, loads
// of every kind (requests, payloads, refusals that send nothing), the service's answers, the LLM
// configuration update and unload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <oxa/zq_api.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "client_lib/inference/inference_test_support.h"
#include "client_lib/model/model_test_util.h"
#include "client_lib/protocol/wire_protocol.h"
#include "common/concurrent/wait_scale.h"
#include "tools/oxa-modelgen/description.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace inference::testing;
using tools::modelgen::build_vision_blob;
using tools::modelgen::simple_vision_model;

// Sentinel written into output pointers before refused calls; finding it unchanged afterwards
// shows that no record was written.
zq_model_t* const kUntouched = reinterpret_cast<zq_model_t*>(0x77);

// A vision model with inputs of 24 and 8 and one output of 16, which the parameter test reads back
// as num_inputs 2, inputs[0].size 24 and output_buffer_size 16.
std::vector<uint8_t> vision_bytes() {
  return build_vision_blob(simple_vision_model({24, 8}, {16}));
}

// Copies a blob's bytes into a vector so they can be compared with expected payloads.
std::vector<uint8_t> bytes_of(const zq_blob& blob) {
  const auto* data = static_cast<const uint8_t*>(blob.data);
  return {data, data + blob.length};
}

// Each test gets a fresh fake service, a session on it, a temporary directory and an LLM file
// writer; session_ is declared after service_ because it is built from it.
class ZqModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(session_.handle(), nullptr);
    // Three endpoint bits, which the tests expect back as 0b111 in request headers and record
    // handles.
    endpoint_.ep_mask = 0b111;
  }

  // If the file cannot be written the test fails, but the path is still returned.
  std::string write_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_.file(name);
    std::string error;
    EXPECT_TRUE(tools::modelgen::write_file(path, bytes, error)) << error;
    return path;
  }

  // Requests of the load types the service received.
  std::size_t loads_received() {
    // Sums all three load request types, so zero means no load of any kind reached the service.
    return service_.requests_of(protocol::PROXY_REQ_MODEL_LOAD).size() +
           service_.requests_of(protocol::kReqLlmModelLoad).size() +
           service_.requests_of(protocol::kReqLlmV2ModelLoad).size();
  }

  FakeService service_;
  ZqSession session_{service_};
  zq_endpoint endpoint_{};
  model::testing::TempDir dir_;
  LlmFiles llm_files_;
};

// A parameter query builds a full record from a blob and from a file without any request reaching
// the service, and the record adopts the blob it was given.
TEST_F(ZqModel, ParameterQueryOfAVisionBlobNeedsNoSession) {
  zq_blob blob = malloc_blob(vision_bytes());
  zq_model_t* record = nullptr;
  ASSERT_EQ(zq_model_get_parameters_from_blob(&blob, &record), ZQ_SUCCESS);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->value, 1u);
  EXPECT_STREQ(record->name, "noname");
  EXPECT_EQ(record->session, nullptr);
  EXPECT_EQ(record->endpoint, nullptr);
  EXPECT_EQ(record->handle->model_id, 0u);
  EXPECT_EQ(record->handle->blob.data, blob.data);  // the record took the blob over
  EXPECT_EQ(record->kind, 1u);
  EXPECT_EQ(record->num_inputs, 2);
  EXPECT_EQ(record->inputs[0].size, 24u);
  EXPECT_EQ(record->outputs[0].output_buffer_size, 16u);
  // Freeing the record also releases the blob it adopted, so the test never frees blob.data
  // itself.
  EXPECT_EQ(zq_model_free_parameters(record), ZQ_SUCCESS);

  const std::string path = write_file("vision.bin", vision_bytes());
  ASSERT_EQ(zq_model_get_parameters_from_file(path.c_str(), &record), ZQ_SUCCESS);
  EXPECT_EQ(bytes_of(record->handle->blob), vision_bytes());
  EXPECT_EQ(zq_model_free_parameters(record), ZQ_SUCCESS);
  EXPECT_TRUE(loads_received() == 0);
}

// Refusals leave the output pointer untouched. Flags are checked before parsing, so a valid model
// with flags 1 gives ZQ_MODEL_LOAD_FAILURE, while 64 repeated bytes reach the parser and give
// ZQ_MODEL_PARSE_FAILURE.
TEST_F(ZqModel, ParameterQueryFailures) {
  const std::vector<uint8_t> bytes = vision_bytes();
  std::vector<uint8_t> garbage(64, 0x5A);
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t flags;
    int status;
  } cases[] = {
      {"a non-zero last word", bytes, 1, ZQ_MODEL_LOAD_FAILURE},
      {"not a model", garbage, 0, ZQ_MODEL_PARSE_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // blob_of serves these cases, where no record is built to adopt the blob.
    zq_blob blob = model::testing::blob_of(c.data);
    blob.flags = c.flags;
    zq_model_t* record = kUntouched;
    EXPECT_EQ(zq_model_get_parameters_from_blob(&blob, &record), c.status);
    EXPECT_EQ(record, kUntouched);
  }
  zq_model_t* record = kUntouched;
  // The file reader refuses a missing file before any parse is attempted.
  EXPECT_EQ(zq_model_get_parameters_from_file(dir_.file("missing.bin").c_str(), &record),
            ZQ_MODEL_INVALID_MODEL_FILE);
  EXPECT_EQ(zq_model_get_parameters_from_blob(nullptr, &record), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(zq_model_get_parameters_from_file(nullptr, &record), ZQ_INVALID_HOST_PTR);
  EXPECT_EQ(record, kUntouched);
  EXPECT_EQ(zq_model_free_parameters(nullptr), ZQ_INVALID_HOST_PTR);
}

// Loads each kind by blob and by file, then checks the request type, the exact payload, its header
// size and the record. Vision kinds send the file contents; LLM kinds send the path with a
// trailing zero byte.
TEST_F(ZqModel, LoadsSendTheirTypeAndPayloadByKind) {
  const std::vector<uint8_t> vision = vision_bytes();
  const std::string vision_path = write_file("vision.bin", vision);
  const std::string llm2_path = llm_files_.write(2);
  const std::string llm3_path = llm_files_.write(3);
  // The expected LLM payload is the path's characters plus one zero byte, matching the strlen + 1
  // copy in load_from_file.
  const auto path_bytes = [](const std::string& path) {
    std::vector<uint8_t> bytes(path.begin(), path.end());
    bytes.push_back(0);
    return bytes;
  };
  // Kind 0 parses with the parser the slot holds: the vision parser of a query.
  zq_blob query_blob = malloc_blob(vision);
  zq_model_t* query = nullptr;
  ASSERT_EQ(zq_model_get_parameters_from_blob(&query_blob, &query), ZQ_SUCCESS);
  zq_model_free_parameters(query);
  const struct {
    const char* what;
    int32_t kind;
    bool from_file;
    std::string path;
    uint16_t type;
    std::vector<uint8_t> payload;
    uint32_t record_kind;
  } cases[] = {
      {"kind 0, blob", 0, false, "", protocol::PROXY_REQ_MODEL_LOAD, vision, 1},
      {"kind 1, blob", 1, false, "", protocol::PROXY_REQ_MODEL_LOAD, vision, 1},
      {"kind 1, file", 1, true, vision_path, protocol::PROXY_REQ_MODEL_LOAD, vision, 1},
      {"kind 2, file", 2, true, llm2_path, protocol::kReqLlmModelLoad, path_bytes(llm2_path), 2},
      {"kind 3, file", 3, true, llm3_path, protocol::kReqLlmV2ModelLoad, path_bytes(llm3_path), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char name[] = "my_model";
    zq_model_load_options options{};
    options.model_name = name;
    options.value = 17;
    options.model_kind = c.kind;
    zq_model_t* record = nullptr;
    if (c.from_file) {
      ASSERT_EQ(zq_model_load_from_file_with_options(session_.handle(), &endpoint_, c.path.c_str(),
                                                     &record, &options),
                ZQ_SUCCESS);
    } else {
      // A heap blob, because a successful load keeps it in the record and freeing the record
      // releases it.
      zq_blob blob = malloc_blob(vision);
      ASSERT_EQ(zq_model_load_from_blob_with_options(session_.handle(), &endpoint_, &blob, &record,
                                                     &options),
                ZQ_SUCCESS);
    }
    // back() takes the newest request of this type, since earlier cases sent requests of the same
    // type.
    const auto sent = service_.requests_of(c.type).back();
    EXPECT_EQ(sent.payload, c.payload);
    EXPECT_EQ(uint64_t{sent.header.payload_size}, c.payload.size());
    EXPECT_EQ(sent.header.u.model_load.ep_id, 0b111u);
    // No load form sets en_cache, so zero is expected.
    EXPECT_EQ(sent.header.u.model_load.en_cache, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, c.record_kind);
    EXPECT_EQ(record->value, 17u);
    EXPECT_STREQ(record->name, "my_model");
    EXPECT_EQ(record->session, session_.handle());
    EXPECT_EQ(record->endpoint, &endpoint_);
    EXPECT_EQ(record->handle->ep_mask, 0b111u);
    // The id can only come from the fake service's answer, so a non-zero id shows the answer was
    // read.
    EXPECT_NE(record->handle->model_id, 0u);
    EXPECT_EQ(bytes_of(record->handle->blob), c.payload);
    EXPECT_EQ(zq_model_free_parameters(record), ZQ_SUCCESS);
  }
}

// The wrapper forms pass their own kind: the file and blob forms load kind 1, and the flags form
// loads kind 2 and sends exactly one kReqLlmModelLoad.
TEST_F(ZqModel, WrapperFormsPassTheirKindAndFlags) {
  const std::string vision_path = write_file("vision.bin", vision_bytes());
  const std::string llm_path = llm_files_.write(2);
  zq_model_t* record = nullptr;
  ASSERT_EQ(
      zq_model_load_from_file(session_.handle(), &endpoint_, vision_path.c_str(), "a", 0, &record),
      ZQ_SUCCESS);
  EXPECT_STREQ(record->name, "a");
  EXPECT_EQ(record->kind, 1u);
  zq_model_free_parameters(record);
  zq_blob blob = malloc_blob(vision_bytes());
  ASSERT_EQ(zq_model_load_from_blob(session_.handle(), &endpoint_, &blob, "b", 0, &record),
            ZQ_SUCCESS);
  EXPECT_STREQ(record->name, "b");
  zq_model_free_parameters(record);
  ASSERT_EQ(zq_model_load_from_file_with_flags(session_.handle(), &endpoint_, llm_path.c_str(), "c",
                                               0, 1, 0, &record),
            ZQ_SUCCESS);
  EXPECT_EQ(record->kind, 2u);
  EXPECT_EQ(service_.requests_of(protocol::kReqLlmModelLoad).size(), 1u);
  zq_model_free_parameters(record);
}

// Every refused load returns before a request is sent and leaves the record pointer untouched.
TEST_F(ZqModel, RefusedLoadsSendNothingAndWriteNoRecord) {
  const std::vector<uint8_t> vision = vision_bytes();
  const std::string missing = dir_.file("missing.bin");
  zq_session* s = session_.handle();
  zq_endpoint* e = &endpoint_;
  auto* unknown = reinterpret_cast<zq_session*>(0x5150);
  char name[] = "m";
  const auto options_of = [&](int32_t kind) {
    zq_model_load_options options{};
    options.model_name = name;
    options.model_kind = kind;
    return options;
  };
  const struct {
    const char* what;
    int32_t kind;
    uint32_t flags;
    uint64_t length;
    zq_session* session;
    int status;
  } blob_cases[] = {
      {"kind 4", 4, 0, 0, s, ZQ_MODEL_INVALID_PARAMS},
      {"kind -1", -1, 0, 0, s, ZQ_MODEL_INVALID_PARAMS},
      {"a non-zero last word", 1, 1, 0, s, ZQ_MODEL_LOAD_FAILURE},
      {"a length beyond 32 bits", 1, 0, uint64_t{1} << 32, s, ZQ_INVALID_VALUE},
      {"not a model", 1, 0, 16, s, ZQ_MODEL_LOAD_FAILURE},
      {"unknown session", 1, 0, 0, unknown, ZQ_SESSION_INVALID_HANDLE},
  };
  // The unknown-session case passes every pointer check, so its refusal comes from the registry
  // lookup, which runs before the flags and kind checks.
  for (const auto& c : blob_cases) {
    SCOPED_TRACE(c.what);
    zq_blob blob = model::testing::blob_of(vision);
    blob.flags = c.flags;
    // A non-zero length replaces the vision blob's own: 1 << 32 trips the 32-bit check, and 16
    // cuts the model short so its parse fails.
    if (c.length != 0) {
      blob.length = c.length;
    }
    auto options = options_of(c.kind);
    zq_model_t* record = kUntouched;
    EXPECT_EQ(zq_model_load_from_blob_with_options(c.session, e, &blob, &record, &options),
              c.status);
    EXPECT_EQ(record, kUntouched);
  }
  zq_model_t* record = kUntouched;
  zq_blob blob = model::testing::blob_of(vision);
  auto options = options_of(1);
  zq_model_load_options no_name = options;
  no_name.model_name = nullptr;
  // Every call in this table runs while the array is being built, before the loop below checks the
  // results.
  const struct {
    const char* what;
    int status;
    int result;
  } pointer_cases[] = {
      {"load: no session", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_blob_with_options(nullptr, e, &blob, &record, &options)},
      {"load: no endpoint", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_blob_with_options(s, nullptr, &blob, &record, &options)},
      {"load: no blob", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_blob_with_options(s, e, nullptr, &record, &options)},
      {"load: no options", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_blob_with_options(s, e, &blob, &record, nullptr)},
      {"load: no name in the options", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_blob_with_options(s, e, &blob, &record, &no_name)},
      {"blob form: no name", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_blob(s, e, &blob, nullptr, 0, &record)},
      // A file is never opened when the name is missing (it would answer 242).
      {"file form: no name", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_file(s, e, missing.c_str(), nullptr, 0, &record)},
      {"file form: no path", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_file(s, e, nullptr, "n", 0, &record)},
      {"flags form: no name", ZQ_INVALID_HOST_PTR,
       zq_model_load_from_file_with_flags(s, e, missing.c_str(), nullptr, 0, 0, 0, &record)},
      {"file form: missing file", ZQ_MODEL_INVALID_MODEL_FILE,
       zq_model_load_from_file(s, e, missing.c_str(), "n", 0, &record)},
      {"options form: unknown session", ZQ_SESSION_INVALID_HANDLE,
       zq_model_load_from_file_with_options(unknown, e, missing.c_str(), &record, &options)},
  };
  for (const auto& c : pointer_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.status);
  }
  // One record pointer is shared by all the pointer cases, and none of them may write to it.
  EXPECT_EQ(record, kUntouched);
  EXPECT_EQ(loads_received(), 0u);
}

// A path that names no regular file is refused at once, before anything is sent: a FIFO would
// hold the caller for ever, a directory has no bytes (and once gave 400 from a failed allocation).
TEST_F(ZqModel, PathsThatNameNoRegularFileAreRefusedAtOnce) {
  const std::string fifo = dir_.file("model.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_.file("model.dir");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  char name[] = "m";
  for (const std::string& path : {fifo, directory}) {
    SCOPED_TRACE(path);
    zq_model_t* record = kUntouched;
    EXPECT_EQ(zq_model_get_parameters_from_file(path.c_str(), &record),
              ZQ_MODEL_INVALID_MODEL_FILE);
    EXPECT_EQ(zq_model_load_from_file(session_.handle(), &endpoint_, path.c_str(), "m", 0, &record),
              ZQ_MODEL_INVALID_MODEL_FILE);
    // The LLM kinds send no file bytes, yet these paths still end in ZQ_MODEL_LOAD_FAILURE with
    // nothing sent, as loads_received checks below.
    for (int32_t kind : {2, 3}) {
      zq_model_load_options options{};
      options.model_name = name;
      options.model_kind = kind;
      EXPECT_EQ(zq_model_load_from_file_with_options(session_.handle(), &endpoint_, path.c_str(),
                                                     &record, &options),
                ZQ_MODEL_LOAD_FAILURE);
    }
    EXPECT_EQ(record, kUntouched);
  }
  EXPECT_EQ(loads_received(), 0u);
}

// The first argument of set_load_answer is the status of the load's answer; a failed answer makes
// the wait fail, so the load reports ZQ_MODEL_LOAD_FAILURE.
TEST_F(ZqModel, AFailedAnswerGives520AndNoRecord) {
  service_.set_load_answer(523, 0);
  zq_blob blob = malloc_blob(vision_bytes());
  char name[] = "m";
  zq_model_load_options options{};
  options.model_name = name;
  options.model_kind = 1;
  zq_model_t* record = kUntouched;
  EXPECT_EQ(
      zq_model_load_from_blob_with_options(session_.handle(), &endpoint_, &blob, &record, &options),
      ZQ_MODEL_LOAD_FAILURE);
  EXPECT_EQ(record, kUntouched);
  std::free(blob.data);  // still the caller's
  // A file the call read itself is freed by it (the leak checker would see it otherwise).
  const std::string path = write_file("vision.bin", vision_bytes());
  // The file form read the file itself and frees that blob on failure, so nothing is left for the
  // test to free.
  EXPECT_EQ(zq_model_load_from_file(session_.handle(), &endpoint_, path.c_str(), "m", 0, &record),
            ZQ_MODEL_LOAD_FAILURE);
  EXPECT_EQ(record, kUntouched);
}

TEST_F(ZqModel, UnloadNamesTheEndpointsTheLoadReached) {
  service_.set_load_answer(0, 0b010);  // the load could not start on endpoint 1
  zq_model_t* record = load_vision_model(session_.handle(), &endpoint_, {8}, {8});
  ASSERT_NE(record, nullptr);
  const uint32_t model_id = record->handle->model_id;
  ASSERT_EQ(zq_model_unload(record), ZQ_SUCCESS);
  const auto sent = service_.requests_of(protocol::PROXY_REQ_MODEL_REMOVE);
  ASSERT_EQ(sent.size(), 1u);
  // 0b111 ^ 0b010 gives 0b101, so the remove skips the endpoint where the load failed.
  EXPECT_EQ(sent[0].header.u.model.ep_id, 0b101u);
  EXPECT_EQ(sent[0].header.u.model.model_id, model_id);
  // The remove has no body, so its header states a zero payload size.
  EXPECT_EQ(uint64_t{sent[0].header.payload_size}, 0u);
}

// A service that never answers makes unload time out while the record survives. Once default
// answers return, a second unload succeeds, for two remove requests in all.
TEST_F(ZqModel, AnUnloadThatTimesOutKeepsTheRecordForAnotherTry) {
  zq_model_t* record = load_vision_model(session_.handle(), &endpoint_, {8}, {8});
  ASSERT_NE(record, nullptr);
  // With an empty FakeAction for other requests, the remove goes unanswered and the wait runs out.
  service_.on_other([](const FakeRequest&) { return FakeAction{}; });
  {
    concurrent::ScopedWaitScale quick(0.002);  // 360 ms
    EXPECT_EQ(zq_model_unload(record), ZQ_REQUEST_TIMEDOUT);
  }
  EXPECT_NE(record->handle, nullptr);  // still valid
  // Passing nullptr restores the fake's default handling.
  service_.on_other(nullptr);
  EXPECT_EQ(zq_model_unload(record), ZQ_SUCCESS);
  EXPECT_EQ(service_.requests_of(protocol::PROXY_REQ_MODEL_REMOVE).size(), 2u);
}

// Shallow copies of a loaded record, each with one field spoiled, are all refused: an unknown
// session, a null handle, and a handle with id 4242, which the session does not hold. No remove
// request is sent.
TEST_F(ZqModel, UnloadRefusals) {
  zq_model_t* record = load_vision_model(session_.handle(), &endpoint_, {8}, {8});
  ASSERT_NE(record, nullptr);
  zq_model_t copy = *record;
  copy.session = reinterpret_cast<zq_session*>(0x5150);
  EXPECT_EQ(zq_model_unload(&copy), ZQ_SESSION_INVALID_HANDLE);
  copy = *record;
  copy.handle = nullptr;
  EXPECT_EQ(zq_model_unload(&copy), ZQ_MODEL_INVALID_HANDLE);
  zq_model_handle_t other = *record->handle;
  other.model_id = 4242;
  copy.handle = &other;
  EXPECT_EQ(zq_model_unload(&copy), ZQ_MODEL_INVALID_HANDLE);
  EXPECT_EQ(zq_model_unload(nullptr), ZQ_INVALID_HOST_PTR);
  EXPECT_TRUE(service_.requests_of(protocol::PROXY_REQ_MODEL_REMOVE).empty());
  // The real record was never unloaded, so it is released locally.
  EXPECT_EQ(zq_model_free_parameters(record), ZQ_SUCCESS);
}

// Loads a kind 3 model, sends one configuration update and decodes its payload back into the
// fields set here, then checks the refusals and both ways a wait can fail.
TEST_F(ZqModel, LlmConfigurationUpdate) {
  zq_model_t* record = load_llm_model(session_.handle(), &endpoint_, llm_files_, 3);
  ASSERT_NE(record, nullptr);
  zq_llm_cfg_upd_req_t config{};
  config.top_k = 40;
  config.top_p = 0.9F;
  config.temperature = 0.7F;
  config.repeat_penalty = 1.1F;
  config.target_prompt_pre_mcp = 1;
  ASSERT_EQ(zq_model_set_llm_cfg_params(session_.handle(), &endpoint_, record, &config),
            ZQ_SUCCESS);
  const auto sent = service_.requests_of(protocol::kReqLlmCfgUpdate);
  ASSERT_EQ(sent.size(), 1u);
  // 48 is the wire size that the static_assert ties to sizeof(zq_llm_cfg_upd_req_t).
  EXPECT_EQ(uint64_t{sent[0].header.payload_size}, 48u);
  EXPECT_EQ(sent[0].header.u.model.ep_id, 0b111u);
  EXPECT_EQ(sent[0].header.u.model.model_id, record->handle->model_id);
  protocol::LlmCfgUpdate decoded;
  ASSERT_EQ(protocol::decode(sent[0].payload, &decoded), ZQ_SUCCESS);
  EXPECT_EQ(decoded.top_k, 40u);
  EXPECT_EQ(decoded.top_p, 0.9F);
  EXPECT_EQ(decoded.target_prompt_pre_mcp, 1u);

  // A zero ep_mask, which set_llm_cfg_params refuses with ZQ_INVALID_HOST_PTR once the session is
  // found.
  zq_endpoint no_endpoints{};
  zq_model_t no_handle = *record;
  no_handle.handle = nullptr;
  zq_model_handle_t other = *record->handle;
  other.model_id = 4242;
  zq_model_t unknown = *record;
  unknown.handle = &other;
  const struct {
    const char* what;
    int status;
    int result;
  } cases[] = {
      {"no endpoint", ZQ_INVALID_HOST_PTR,
       zq_model_set_llm_cfg_params(session_.handle(), nullptr, record, &config)},
      {"an empty endpoint mask", ZQ_INVALID_HOST_PTR,
       zq_model_set_llm_cfg_params(session_.handle(), &no_endpoints, record, &config)},
      {"unknown session", ZQ_SESSION_INVALID_HANDLE,
       zq_model_set_llm_cfg_params(reinterpret_cast<zq_session*>(0x5150), &endpoint_, record,
                                   &config)},
      {"no handle", ZQ_MODEL_INVALID_HANDLE,
       zq_model_set_llm_cfg_params(session_.handle(), &endpoint_, &no_handle, &config)},
      {"a model the session does not hold", ZQ_MODEL_INVALID_HANDLE,
       zq_model_set_llm_cfg_params(session_.handle(), &endpoint_, &unknown, &config)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.status);
  }
  // Any failure of the wait, a failed answer included, is 247.
  service_.on_other(
      [](const FakeRequest& request) { return fakes::default_action(request, 0, 523); });
  EXPECT_EQ(zq_model_set_llm_cfg_params(session_.handle(), &endpoint_, record, &config), 247);
  // An unanswered request is the second route: the wait times out, and the call still returns 247
  // rather than a timeout status.
  service_.on_other([](const FakeRequest&) { return FakeAction{}; });
  {
    concurrent::ScopedWaitScale quick(0.002);  // 360 ms
    EXPECT_EQ(zq_model_set_llm_cfg_params(session_.handle(), &endpoint_, record, &config), 247);
  }
  EXPECT_EQ(zq_model_free_parameters(record), ZQ_SUCCESS);
}

// Two loads get different model ids, so their handles compare unequal; a handle equals itself, and
// any null gives false.
TEST_F(ZqModel, CompareHandles) {
  zq_model_t* a = load_vision_model(session_.handle(), &endpoint_, {8}, {8});
  zq_model_t* b = load_vision_model(session_.handle(), &endpoint_, {8}, {8});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(zq_model_compare_handles(a->handle, a->handle));
  EXPECT_FALSE(zq_model_compare_handles(a->handle, b->handle));
  EXPECT_FALSE(zq_model_compare_handles(a->handle, nullptr));
  EXPECT_FALSE(zq_model_compare_handles(nullptr, nullptr));
  zq_model_free_parameters(a);
  zq_model_free_parameters(b);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
