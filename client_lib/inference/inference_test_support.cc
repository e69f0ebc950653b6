/*
 * Test helpers for inferences against a fake proxy. They build answer bytes (output tensors filled
 * with a seeded pattern, then a statistics block), script a fake service that answers loads itself
 * and hands inference and other requests to replaceable scripts, and load vision or LLM models
 * generated on the fly. ZqSession wraps a C session handle bound to the fake service, and
 * eventually() polls a condition until the test deadline.
 */
#include "client_lib/inference/inference_test_support.h"

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/session_registry.h"
#include "tools/oxa-modelgen/description.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::client_lib::inference::testing {
namespace {

template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(value));
}

bool is_load(uint16_t type) {
  return type == protocol::PROXY_REQ_MODEL_LOAD || type == protocol::kReqLlmModelLoad ||
         type == protocol::kReqLlmV2ModelLoad;
}

bool is_inference(uint16_t type) {
  // Any type from the plain inference up to the V2 follow-up prompt counts, so every inference
  // request type numbered between them is also caught.
  return type >= protocol::PROXY_REQ_INFER &&
         type <= protocol::PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING;
}

}  // namespace

std::vector<uint8_t> stats_block(const StatsValues& v) {
  std::vector<uint8_t> bytes(protocol::infer_stats::kWireSize);
  put(bytes, 0, v.inf_id);
  put(bytes, 8, v.ep_id);
  put(bytes, 16, v.model_id);
  put(bytes, 20, v.core_clk);
  put(bytes, 24, v.nnp_clk);
  put(bytes, 28, v.sbp_clk);
  put(bytes, 32, v.dram_clk);
  put(bytes, 36, v.total_cycles);
  put(bytes, 40, v.fp_cycles);
  put(bytes, 44, v.value44);
  put(bytes, 48, v.value48);
  put(bytes, 52, v.in_xfer);
  put(bytes, 56, v.out_xfer);
  put(bytes, 60, v.queue);
  // The bytes at 64, 72 and 80 have all bits set, whatever the values passed in.
  put(bytes, 64, ~uint64_t{0});
  put(bytes, 72, ~uint64_t{0});
  put(bytes, 80, ~uint64_t{0});
  put(bytes, 88, v.value88);
  put(bytes, 96, v.value96);
  for (std::size_t i = 104; i < bytes.size(); ++i) {
    // The rest of the block is a running pattern: with tail_seed 10, byte 104 is 10 and byte 105
    // is 11, wrapping modulo 256.
    bytes[i] = static_cast<uint8_t>(v.tail_seed + (i - 104));
  }
  return bytes;
}

std::vector<uint8_t> output_bytes(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Example with seed 3: bytes run 3, 4, 5 … 250, then byte 248 gives (248 + 3) % 251 = 0.
    bytes[i] = static_cast<uint8_t>((i + seed) % 251);
  }
  return bytes;
}

std::vector<uint8_t> infer_payload(const std::vector<uint32_t>& outputs, uint8_t seed,
                                   const StatsValues& stats) {
  std::vector<uint8_t> payload;
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    // Each output gets its own seed (seed + k), so outputs of the same size still differ, and the
    // statistics block is appended after all of them.
    const auto bytes = output_bytes(outputs[k], static_cast<uint8_t>(seed + k));
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  const auto block = stats_block(stats);
  payload.insert(payload.end(), block.begin(), block.end());
  return payload;
}

FakeReply infer_reply(std::vector<uint8_t> payload, int32_t status, uint32_t llm_value,
                      uint64_t header_ep) {
  FakeReply reply;
  reply.status = status;
  reply.payload = std::move(payload);
  // The 24 field bytes start zeroed; only the endpoint word at the start and the LLM value at byte
  // 20 are set.
  reply.fields.assign(24, 0);
  std::memcpy(reply.fields.data(), &header_ep, sizeof(header_ep));       // offset 40
  std::memcpy(reply.fields.data() + 20, &llm_value, sizeof(llm_value));  // offset 60
  return reply;
}

FakeService::FakeService()
    : server_(FakeProxyServer::Kind::kSocketFile,
              [this](const FakeRequest& request) { return answer(request); }) {}

FakeService::FakeService(const std::string& host)
    : server_(
          FakeProxyServer::Kind::kTcp,
          [this](const FakeRequest& request) { return answer(request); }, true, "proxy.sock",
          host) {}

void FakeService::on_infer(Script script) {
  // Replaces any earlier script; a request that arrives meanwhile uses whichever script it copied.
  MutexLock lock(mutex_);
  infer_ = std::move(script);
}

void FakeService::on_other(Script script) {
  MutexLock lock(mutex_);
  other_ = std::move(script);
}

void FakeService::set_load_answer(int32_t status, uint64_t failed_mask) {
  MutexLock lock(mutex_);
  load_status_ = status;
  load_failed_mask_ = failed_mask;
}

FakeAction FakeService::answer(const FakeRequest& request) {
  const uint16_t type = request.header.req_type;
  Script script;
  {
    MutexLock lock(mutex_);
    if (type == protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE) {
      return fakes::default_action(request);
    }
    if (is_load(type)) {
      FakeReply reply;
      reply.status = load_status_;
      reply.fields.assign(24, 0);
      const uint32_t id = next_model_id_++;
      // The load answer carries the failed mask at field byte 0 and a new model id at byte 8; the
      // counter gives each load a distinct id.
      std::memcpy(reply.fields.data(), &load_failed_mask_, sizeof(load_failed_mask_));
      std::memcpy(reply.fields.data() + 8, &id, sizeof(id));
      return FakeAction{{reply}, false};
    }
    script = is_inference(type) ? infer_ : other_;
  }
  // The script is copied under the lock and run after the lock is dropped, so a script never runs
  // while mutex_ is held; without a script the server's default answer is used.
  return script ? script(request) : fakes::default_action(request);
}

std::vector<FakeRequest> FakeService::requests_of(uint16_t type) const {
  std::vector<FakeRequest> out;
  for (auto& request : server_.requests()) {
    if (request.header.req_type == type) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

std::vector<FakeRequest> FakeService::inference_requests() const {
  std::vector<FakeRequest> out;
  for (auto& request : server_.requests()) {
    if (is_inference(request.header.req_type)) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

// True once at least `count` requests of `type` have arrived, false if the test deadline passes
// first.
bool FakeService::wait_for_requests_of(uint16_t type, std::size_t count) const {
  return eventually([&] { return requests_of(type).size() >= count; });
}

ZqSession::ZqSession(FakeService& service) {
  FakeProxyServer& server = service.server();
  (void)(server.kind() == FakeProxyServer::Kind::kTcp
             ? zq_session_create_via_tcp_ipv4_socket(server.host().c_str(), server.port(), &handle_)
             : zq_session_create_via_unix_socket(server.path().c_str(), &handle_));
}

ZqSession::~ZqSession() { (void)close(); }

SessionPtr ZqSession::session() const { return get_session_registry().get_session(handle_); }

int ZqSession::close() {
  if (handle_ == nullptr) {
    return ZQ_SESSION_INVALID_HANDLE;
  }
  const int rc = zq_session_close(handle_);
  // Clearing the handle makes a second close, including the one in the destructor, return
  // ZQ_SESSION_INVALID_HANDLE without closing the session again.
  handle_ = nullptr;
  return rc;
}

zq_blob malloc_blob(const std::vector<uint8_t>& bytes) {
  zq_blob blob{};
  // At least one byte is allocated, so an empty input still gets a block from malloc.
  blob.data = std::malloc(bytes.empty() ? 1 : bytes.size());
  std::memcpy(blob.data, bytes.data(), bytes.size());
  blob.length = bytes.size();
  return blob;
}

zq_model_t* load_vision_model(zq_session* session, zq_endpoint* endpoint,
                              const std::vector<int32_t>& inputs,
                              const std::vector<int32_t>& outputs, int32_t kind) {
  zq_blob blob = malloc_blob(
      tools::modelgen::build_vision_blob(tools::modelgen::simple_vision_model(inputs, outputs)));
  char name[] = "vision";
  zq_model_load_options options{};
  options.model_name = name;
  options.model_kind = kind;
  zq_model_t* model = nullptr;
  if (zq_model_load_from_blob_with_options(session, endpoint, &blob, &model, &options) !=
      ZQ_SUCCESS) {
    // The blob is freed here only when the load fails; on success it is not freed by this helper.
    std::free(blob.data);
    return nullptr;
  }
  return model;
}

std::string LlmFiles::write(int32_t kind) {
  // Kind 3 builds a V2 LLM file; every other kind builds the V1 dynamic layout.
  const auto llm_kind =
      kind == 3 ? tools::modelgen::LlmKind::kV2 : tools::modelgen::LlmKind::kV1Dynamic;
  auto desc = tools::modelgen::llm_file(llm_kind);
  desc.params.vocab_size = 32000;
  desc.params.embedding_size = 2048;
  desc.params.max_num_tokens = 1024;
  desc.params.input_precision = 2;
  desc.params.output_precision = 3;
  desc.params.pad_token_id = 1;
  desc.params.eos_token_id = 2;
  desc.params.bos_token_id = 3;
  desc.params.embedding_lookup_addr = 0x88000000ULL;
  desc.params.embedding_lookup_scale_addr = 0x89000000ULL;
  // The counter gives each call a new file name (llm0.bin, llm1.bin, …), so earlier files are
  // never overwritten; a write error is discarded.
  const std::string path = dir_.file("llm" + std::to_string(files_++) + ".bin");
  std::string error;
  (void)tools::modelgen::write_file(path, tools::modelgen::build_llm_file(desc), error);
  return path;
}

zq_model_t* load_llm_model(zq_session* session, zq_endpoint* endpoint, LlmFiles& files,
                           int32_t kind) {
  // Each load writes a fresh file first and returns null if the load fails.
  const std::string path = files.write(kind);
  char name[] = "llm";
  zq_model_load_options options{};
  options.model_name = name;
  options.model_kind = kind;
  zq_model_t* model = nullptr;
  if (zq_model_load_from_file_with_options(session, endpoint, path.c_str(), &model, &options) !=
      ZQ_SUCCESS) {
    return nullptr;
  }
  return model;
}

HostTensors::HostTensors(const std::vector<uint64_t>& sizes, uint8_t seed) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    memory.push_back(output_bytes(static_cast<uint32_t>(sizes[i]), static_cast<uint8_t>(seed + i)));
  }
  // The buffers are built only after every memory block exists, so each base is taken from its
  // element in the finished memory vector.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    zq_tensor_buffer buffer{};
    buffer.base = memory[i].data();
    buffer.size = sizes[i];
    buffer.kind = 0;
    buffers.push_back(buffer);
  }
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTestWait;
  // The condition is tested before the deadline, so a condition already true returns at once;
  // otherwise it is polled every millisecond until kTestWait runs out.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vlt::zeu::client_lib::inference::testing
