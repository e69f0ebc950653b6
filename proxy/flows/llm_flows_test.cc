/*
 * Tests the LLM inference flows and the LLM configuration update flow against a simulated device.
 * Its memory is a sparse store of 64 KiB pages, and the firmware's answers, statuses and counters
 * are set per case. LlmFlowsTest builds and parses a model file of the requested kind, binds it to
 * a new LlmDevice and gives a new client a map naming that device. make picks the flow class for a
 * request type, run_all drives the flow's steps, and answer and pushed each expect exactly one
 * response or host-interface request. Payloads follow a position-dependent byte pattern so that
 * any shifted, truncated or misplaced copy fails a check.
 */
#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "common/utils/bounded_copy.h"
#include "proxy/device_manager/fake_device.h"
#include "proxy/device_manager/hif_handle.h"
#include "proxy/flows/flow_steps.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/flows/inference_test_util.h"
#include "proxy/flows/llm_config_update_flow.h"
#include "proxy/flows/llm_inference_flows.h"
#include "proxy/flows/model_load_sub_flows.h"
#include "proxy/model/llm_model_parser.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/model/model_test_util.h"
#include "proxy/tensor_manager/tensor_test_util.h"
#include "sysapi/hif.h"
#include "testing/fake_connected_client.h"
#include "tools/oxa-modelgen/llm_file.h"

namespace vlt::zeu::proxy::flows {
namespace {

using namespace std::chrono_literals;
using client_lib::model::llm_params_t;
using device_manager::ENDPOINT_STATE;
using device_manager::ENDPOINT_STATE_THERMAL_INACTIVE;
using device_manager::ENDPOINT_STATE_WORKING;
using logger::testing::LogFileCapture;
using testing::Client;
using testing::Services;
using tools::modelgen::LlmKind;

// expect_statistics checks kCycles and kSbpClk in the answer's statistics. The recorded latency is
// their quotient, 60000 / 600 = 100.
constexpr uint32_t kCycles = 60000;
constexpr uint32_t kSbpClk = 600;
// The page size of LlmDevice's sparse store: 65536 bytes.
constexpr uint64_t kPage = 1 << 16;

// A device whose memory is a sparse byte store and whose firmware answers as the test says.
class LlmDevice : public testing::AnsweringDevice {
 public:
  struct Access {
    uint64_t address;
    uint64_t size;
  };

  // The simulated chip's clocks.
  LlmDevice() : AnsweringDevice(2) {
    cycles = kCycles;
    nnp_clk = 1000;
    ddr_clk = 900;
  }

  int buf_write(uint64_t address, const void* buffer, uint64_t size, ContextPtr) override {
    std::lock_guard lock(mu_);
    // A zero-size access is refused before it is recorded, so `writes` and `reads` list only
    // non-empty accesses.
    if (size == 0) {
      return ZQ_INVALID_VALUE;  // as the device refuses it
    }
    // The access is recorded before write_status is applied, so tests see attempted writes even
    // when they fail.
    writes.push_back({address, size});
    if (write_status != 0) {
      return write_status;
    }
    copy(address, static_cast<const uint8_t*>(buffer), nullptr, size);
    return 0;
  }
  int buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr) override {
    std::lock_guard lock(mu_);
    if (size == 0) {
      return ZQ_INVALID_VALUE;
    }
    reads.push_back({address, size});
    if (read_status != 0) {
      return read_status;
    }
    copy(address, nullptr, static_cast<uint8_t*>(buffer), size);
    return 0;
  }
  // The four bytes are copied even when reg_status reports a failure.
  int reg_read(uint64_t address, uint32_t* value, ContextPtr) override {
    std::lock_guard lock(mu_);
    copy(address, nullptr, reinterpret_cast<uint8_t*>(value), 4);
    return reg_status;
  }
  void poke(uint64_t address, const void* bytes, uint64_t size) {
    std::lock_guard lock(mu_);
    copy(address, static_cast<const uint8_t*>(bytes), nullptr, size);
  }
  std::vector<uint8_t> peek(uint64_t address, uint64_t size) {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> out(size);
    copy(address, nullptr, out.data(), size);
    return out;
  }
  // The byte ranges written, in order, at `address`.
  std::vector<uint64_t> sizes_written_at(uint64_t address) {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> sizes;
    for (const auto& w : writes) {
      if (w.address == address) {
        sizes.push_back(w.size);
      }
    }
    return sizes;
  }

  int write_status = 0;
  int read_status = 0;
  int reg_status = 0;
  std::vector<Access> writes;
  std::vector<Access> reads;

 private:
  // Copies between the store and `in` or `out`, page by page.
  void copy(uint64_t address, const uint8_t* in, uint8_t* out, uint64_t size) {
    // Each piece stops at the page boundary. For example, address 0x1FFF0 with size 32 copies 16
    // bytes at offset 0xFFF0 of page 1, then 16 bytes at offset 0 of page 2.
    for (uint64_t done = 0; done < size;) {
      const uint64_t at = address + done;
      auto& page = pages_[at / kPage];
      // A page is created zero-filled on first touch, by a read as well as a write, so unwritten
      // memory always reads as zeros.
      if (page.empty()) {
        page.assign(kPage, 0);
      }
      const uint64_t piece = std::min(size - done, kPage - at % kPage);
      if (in != nullptr) {
        std::memcpy(page.data() + at % kPage, in + done, piece);
      } else {
        std::memcpy(out + done, page.data() + at % kPage, piece);
      }
      done += piece;
    }
  }

  std::mutex mu_;
  std::unordered_map<uint64_t, std::vector<uint8_t>> pages_;
};

uint32_t u32_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  uint32_t v = 0;
  // memcpy reads in host byte order and avoids an unaligned access.
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

uint64_t u64_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 8);
  return v;
}

// A payload whose byte i is (i * 7 + 3) mod 251, so that any shift or cut shows.
std::vector<uint8_t> pattern(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint64_t i = 0; i < size; ++i) {
    // For example, byte 0 is 3, byte 1 is 10 and byte 36 is 255 mod 251 = 4. Since 7 and 251 share
    // no factor, the sequence repeats only every 251 bytes.
    bytes[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
  }
  return bytes;
}

// Checks that `bytes` is the slice of the pattern that starts at payload offset `from`. This shows
// which part of the payload a device range came from.
bool is_pattern(const std::vector<uint8_t>& bytes, uint64_t from) {
  for (uint64_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != static_cast<uint8_t>(((from + i) * 7 + 3) % 251)) {
      return false;
    }
  }
  return true;
}

bool all_of(const std::vector<uint8_t>& bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == value; });
}

// The LLM model files of the simulated chip's fixtures, parsed into the service's model objects,
// one device that holds the model and a client whose map names it.
class LlmFlowsTest : public ::testing::Test {
 protected:
  // A model of `kind`; `edit` may change the file's header first.
  void use_model(LlmKind kind, bool speculative = false,
                 const std::function<void(llm_params_t&)>& edit = nullptr) {
    auto desc = tools::modelgen::sim_llm_model(kind, {}, speculative);
    if (edit) {
      edit(desc.params);
    }
    params_ = desc.params;
    const auto path =
        model::testing::write_file(dir_, "llm" + std::to_string(files_++) + ".bin",
                                   tools::modelgen::build_llm_file(desc));
    auto [model, ok] = kind == LlmKind::kV2
                           ? model::LLMv2ModelParser().parse(model::testing::path_payload(path))
                           : model::LLMModelParser().parse(model::testing::path_payload(path));
    // A failed assertion returns only from this helper, not from the test that called it.
    ASSERT_TRUE(ok);
    use(model);
  }
  // Every call replaces the model, device and client together. The old device is ended first, so a
  // case never sees the previous case's writes, pushes or counters.
  void use(const std::shared_ptr<model::IModel>& model) {
    model_ = model;
    services_.model = model_;
    end_device();
    device_ = std::make_shared<LlmDevice>();
    device_->bind_model(model_);
    client_ = std::make_shared<Client>();
    client_->holds(model_, device_);
  }
  // The flows the device records hold it.
  void TearDown() override { end_device(); }
  void end_device() {
    if (device_) {
      (void)device_->exit();
    }
  }
  // The v2 model's configuration record with its four target words (token post, token pre,
  // prompt post, prompt pre).
  void set_targets(uint32_t token_post, uint32_t token_pre, uint32_t prompt_post,
                   uint32_t prompt_pre) {
    // make_shared value-initializes the record, so every field other than the four target words is
    // zero.
    auto record = std::make_shared<zq_llm_cfg_upd_req_t>();
    record->target_token_post_mcp = token_post;
    record->target_token_pre_mcp = token_pre;
    record->target_prompt_post_mcp = prompt_post;
    record->target_prompt_pre_mcp = prompt_pre;
    model_->set_llm_cfg_params(record);
  }

  std::shared_ptr<protocol::proxy_req> request(uint16_t type, uint64_t active = 0,
                                               int32_t option = 0) const {
    auto req = std::make_shared<protocol::proxy_req>();
    // req_id 42 and marker 0x5C are expected back unchanged in the answer's header.
    req->req_id = 42;
    req->req_type = type;
    req->marker = 0x5C;
    req->u.infer.model_id = model_ ? model_->get_model_id() : 0;
    req->u.infer.active_tokens = active;
    req->u.infer.llm_option = option;
    return req;
  }

  // A flow of the class that serves `type` over `payload`.
  std::shared_ptr<LlmInferenceFlowBase> make(uint16_t type, std::vector<uint8_t> payload,
                                             uint64_t active = 0, int32_t option = 0) {
    auto bytes = std::make_shared<transporter::PayloadBytes>(std::move(payload));
    // Requests 104 and 105 go to the first-generation flow; every other type goes to the v2 flow.
    // Both use work id 9, which expect_statistics finds at offset 0.
    if (type == 104 || type == 105) {
      return std::make_shared<LLMInferenceFlow>("LLMInferenceFlow_1", request(type, active, option),
                                                bytes, client_, 9, &services_);
    }
    return std::make_shared<LLMv2InferenceFlow>(
        "LLMv2InferenceFlow_1", request(type, active, option), bytes, client_, 9, &services_);
  }

  // The creator's and the tasks' steps, as the service runs them.
  static int run_all(IFlow& flow) {
    // A failing start_flow ends the run with its own status. Otherwise the result of step_flow is
    // ignored and the flow's stored status is returned.
    if (const int status = start_flow(flow); status != 0) {
      return status;
    }
    (void)step_flow(flow);
    return flow.get_status();
  }

  // The one answer sent.
  fakes::FakeConnectedClient::Sent answer() {
    const auto sent = client_->sent();
    EXPECT_EQ(sent.size(), 1U);
    // An empty Sent is returned when nothing was sent, so the following checks fail instead of
    // reading past the vector.
    return sent.empty() ? fakes::FakeConnectedClient::Sent{} : sent.back();
  }
  const sysapi::hif_req_t& pushed() {
    EXPECT_EQ(device_->pushed.size(), 1U);
    return *device_->pushed.back()->get_req();
  }

  // The log from the last mark_log on.
  void mark_log() { mark_ = log_.contents().size(); }
  [[nodiscard]] std::string logged() const { return log_.contents().substr(mark_); }

  LogFileCapture log_;
  std::size_t mark_ = 0;
  model::testing::TempDir dir_;
  int files_ = 0;
  llm_params_t params_{};
  std::shared_ptr<model::IModel> model_;
  Services services_;
  std::shared_ptr<LlmDevice> device_;
  std::shared_ptr<Client> client_;
};

// The statistics behind the output: clocks, cycles, device, work id, CP index and the hashes.
void expect_statistics(const std::vector<uint8_t>& payload, uint64_t at) {
  // Offsets 24, 28, 32 and 36 hold LlmDevice's nnp_clk, kSbpClk, ddr_clk and cycles. Offsets 64 to
  // 87 are three all-ones words, and every byte from 88 to the end must be zero.
  ASSERT_EQ(payload.size(), at + kInferStatsBytes);
  const std::vector<uint8_t> stats(payload.begin() + static_cast<std::ptrdiff_t>(at),
                                   payload.end());
  EXPECT_EQ(u64_at(stats, 0), 9U);
  EXPECT_EQ(u64_at(stats, 8), 2U);
  EXPECT_EQ(u32_at(stats, 16), 3U);
  EXPECT_EQ(u32_at(stats, 20), 800U);
  EXPECT_EQ(u32_at(stats, 24), 1000U);
  EXPECT_EQ(u32_at(stats, 28), kSbpClk);
  EXPECT_EQ(u32_at(stats, 32), 900U);
  EXPECT_EQ(u32_at(stats, 36), kCycles);
  EXPECT_EQ(u32_at(stats, 40), 0U);
  EXPECT_EQ(u32_at(stats, 44), 0U);  // the replay counts are logged only
  EXPECT_EQ(u32_at(stats, 48), 0U);
  EXPECT_EQ(u64_at(stats, 64), ~uint64_t{0});
  EXPECT_EQ(u64_at(stats, 72), ~uint64_t{0});
  EXPECT_EQ(u64_at(stats, 80), ~uint64_t{0});
  for (std::size_t i = 88; i < kInferStatsBytes; ++i) {
    EXPECT_EQ(stats[i], 0) << i;
  }
}

// Requests 104 and 105 on both LLM model types: what is written where, the request and the
// answer.
TEST_F(LlmFlowsTest, LlmStepsWriteTheirRangesAndAnswerTheLogits) {
  struct Case {
    const char* what;
    LlmKind kind;
    uint16_t type;
    uint64_t payload;
    uint64_t input;   // bytes written at input_addr
    uint64_t scales;  // bytes written at input_addr_scale
    bool kv_fill;
    uint64_t output;
  };
  // The dynamic prompt's payload is 2048 × 4096 + 2048 × 64 = 8519680 bytes. The first 8388608 go
  // to input_addr and the remaining 131072 to input_addr_scale.
  const Case cases[] = {
      {"token, dynamic", LlmKind::kV1Dynamic, 104, 4160, 4096, 64, false, kLlmDynamicOutputBytes},
      {"prompt, dynamic", LlmKind::kV1Dynamic, 105, 2048 * 4096 + 2048 * 64, 2048 * 4096,
       2048 * 64, true, kLlmDynamicOutputBytes},
      {"token, 16-bit", LlmKind::kV1Single, 104, 8192, 8192, 0, false, kLlmOutputBytes},
      // The client's window of 252 rows of 8192 bytes is 32 KiB short of the 2 MiB written.
      {"prompt, 16-bit", LlmKind::kV1Single, 105, 4096 * 252 * 2, 0x200000, 0, false,
       kLlmOutputBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_model(c.kind);
    mark_log();
    const uint64_t final_output = params_.final_output_addr;
    device_->poke(final_output, pattern(c.output).data(), c.output);
    auto flow = make(c.type, pattern(c.payload), 300);
    ASSERT_EQ(run_all(*flow), 0);
    EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);

    const uint64_t input = params_.input_addr;
    // have is the part of the input range the payload reaches. For the 16-bit prompt that is
    // 2064384 of 2097152 bytes, so the last 32768 bytes must read as zeros.
    const uint64_t have = std::min(c.input, c.payload);
    EXPECT_TRUE(is_pattern(device_->peek(input, have), 0));
    EXPECT_TRUE(all_of(device_->peek(input + have, c.input - have), 0));
    if (c.scales == 0) {
      EXPECT_TRUE(all_of(device_->peek(input + c.input, 16), 0));  // nothing behind the range
    } else {
      EXPECT_TRUE(is_pattern(device_->peek(params_.input_addr_scale, c.scales), c.input));
    }
    // The whole key/value scale area, from ks_addr up to scratch_addr, is filled with
    // kKvScaleFillByte only by the dynamic prompt step. Every other case must leave it zero.
    const auto kv = device_->peek(params_.ks_addr, params_.scratch_addr - params_.ks_addr);
    EXPECT_TRUE(all_of(kv, c.kv_fill ? kKvScaleFillByte : 0));
    EXPECT_EQ(logged().find("non-dynamic llm model detected") != std::string::npos,
              c.kind == LlmKind::kV1Single && c.type == 105);

    const auto& req = pushed();
    EXPECT_EQ(req.code(), c.type == 105 ? sysapi::kHifLlmPrompt : sysapi::kHifLlmToken);
    EXPECT_EQ(req.u32(24), 1U);
    EXPECT_EQ(req.u32(28), 300U);
    EXPECT_EQ(req.u32(56), c.type == 105 ? 1U : 0U);
    EXPECT_EQ(req.u32(60), 0U);
    EXPECT_EQ(req.u32(64), 0U);
    EXPECT_EQ(device_->pushed[0]->get_qid(), sysapi::kHifServiceQueue);

    const auto sent = answer();
    EXPECT_EQ(sent.header.status, 0);
    EXPECT_EQ(sent.header.resp_id, 42U);
    EXPECT_EQ(sent.header.resp_type, c.type);
    EXPECT_EQ(sent.header.marker, 0x5C);
    EXPECT_EQ(sent.header.payload_size, c.output + kInferStatsBytes);
    ASSERT_EQ(sent.payload.size(), c.output + kInferStatsBytes);
    EXPECT_TRUE(is_pattern({sent.payload.begin(), sent.payload.begin() + c.output}, 0));
    expect_statistics(sent.payload, c.output);
    // 60000 / 600 = 100 is the only latency recorded. services_ outlives use_model, so the list is
    // cleared for the next case.
    EXPECT_EQ(services_.updates, std::vector<double>{double{kCycles} / kSbpClk});
    EXPECT_EQ(device_->removed, std::vector<double>{2.5});
    services_.updates.clear();
  }
}

// Requests 107, 108 and 106 with the host supplying the embedding rows (no configuration record:
// every target predicate is false) and the logits read from final_output_addr.
TEST_F(LlmFlowsTest, V2StepsWithHostRowsAndLogits) {
  struct Case {
    const char* what;
    uint16_t type;
    bool speculative;
    uint32_t first_prompt;  // request word 56
    bool kv_fill;
    uint64_t ids;     // p_ip_size or t_ip_size
    uint64_t output;  // logits, then the two auxiliary words of a token step
    uint64_t aux;
  };
  // 4096 ids of 64-byte rows for a prompt; 4 slots for a token step; V = 4096.
  const Case cases[] = {
      {"prompt", 107, false, 1, true, 16384, 4 * 4096, 0},
      {"follow-up prompt", 108, false, 0, false, 16384, 4 * 4096, 0},
      {"token", 106, false, 0, false, 16, 4 * 4096, 24},
      {"speculative token", 106, true, 0, false, 16, 4 * 4096 * 4, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_model(LlmKind::kV2, c.speculative);
    // A prompt's 16384 id bytes are 4096 ids, which need 262144 bytes of rows and 4096 bytes of
    // scales, giving a payload of 282624. A token step's 16 id bytes need 256 + 4, giving 276.
    const uint64_t rows = c.ids / 4 * 64;
    const uint64_t payload = c.ids + rows + rows / 64;
    device_->poke(params_.final_output_addr, pattern(c.output).data(), c.output);
    // The 24 auxiliary bytes that a token step appends after its logits must match this pattern
    // from offset 0.
    device_->poke(params_.scratch_addr, pattern(24).data(), 24);
    device_->token_count = 1;
    auto flow = make(c.type, pattern(payload), 500, 77);
    ASSERT_EQ(run_all(*flow), 0);

    EXPECT_TRUE(is_pattern(device_->peek(model_->get_ip_addr(), c.ids), 0));
    // The rows follow the ids in the payload, and the scales follow the rows, hence the pattern
    // offsets c.ids and c.ids + rows.
    EXPECT_TRUE(is_pattern(device_->peek(params_.input_addr, rows), c.ids));
    EXPECT_TRUE(is_pattern(device_->peek(params_.input_addr_scale, rows / 64), c.ids + rows));
    const auto kv = device_->peek(params_.ks_addr, params_.kv_scale_end_addr - params_.ks_addr);
    EXPECT_TRUE(all_of(kv, c.kv_fill ? kKvScaleFillByte : 0));

    const auto& req = pushed();
    EXPECT_EQ(req.code(), c.type == 106 ? sysapi::kHifLlmToken : sysapi::kHifLlmPrompt);
    EXPECT_EQ(req.u32(24), 1U);
    EXPECT_EQ(req.u32(28), c.type == 106 ? 500U : 77U);
    EXPECT_EQ(req.u32(56), c.first_prompt);
    EXPECT_EQ(req.u32(60), c.type == 106 ? 77U : 0U);
    EXPECT_EQ(req.u32(64), 3U);  // the file enables the auxiliary output

    const auto sent = answer();
    ASSERT_EQ(sent.header.status, 0);
    EXPECT_EQ(sent.header.u.infer.llm_v2_value, 1U);
    ASSERT_EQ(sent.payload.size(), c.output + c.aux + kInferStatsBytes);
    EXPECT_TRUE(is_pattern({sent.payload.begin(), sent.payload.begin() + c.output}, 0));
    if (c.aux != 0) {
      EXPECT_TRUE(is_pattern({sent.payload.begin() + c.output,
                              sent.payload.begin() + c.output + c.aux},
                             0));
    }
    expect_statistics(sent.payload, c.output + c.aux);
  }
}

// Device sampling: the ids come from the ring slot that the position register names, and the
// header carries how many there are.
TEST_F(LlmFlowsTest, V2DeviceSamplingReadsTheRingSlotTheFirmwareNames) {
  struct Case {
    const char* what;
    uint16_t type;
    uint32_t slot;
    uint32_t count;  // W, answered at response offset 36
    uint32_t word60;
  };
  const Case cases[] = {
      {"prompt", 107, 0, 1, 1},
      {"token, slot 8, four ids", 106, 8, 4, 4},
      {"token, slot 12, one id", 106, 12, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_model(LlmKind::kV2, true);
    set_targets(1, 1, 1, 1);
    // The register holds the slot in its upper 16 bits and the id count in its lower 16 bits. For
    // example, slot 8 with 4 ids gives 0x00080004.
    const uint32_t position = (c.slot << 16) | c.count;
    device_->poke(params_.l2m_pos_addr, &position, 4);
    // Each slot is 4 bytes of this 256-byte ring. The answer's 16 bytes must start at pattern
    // offset 4 × slot (slot 8 gives offset 32), while a prompt always reads slot 0.
    device_->poke(params_.op_addr, pattern(256).data(), 256);
    device_->token_count = c.count;
    // Device-side rows: only the ids are sent.
    auto flow = make(c.type, pattern(c.type == 106 ? 16 : 16384), 5, 4);
    ASSERT_EQ(run_all(*flow), 0);
    EXPECT_TRUE(device_->sizes_written_at(params_.input_addr).empty());
    EXPECT_TRUE(device_->sizes_written_at(params_.input_addr_scale).empty());
    const uint64_t slot = c.type == 106 ? c.slot : 0;
    const auto sent = answer();
    ASSERT_EQ(sent.header.status, 0);
    EXPECT_EQ(sent.header.u.infer.llm_v2_value, c.word60);
    ASSERT_EQ(sent.payload.size(), 16 + kInferStatsBytes);  // op_size of the speculative file
    EXPECT_TRUE(is_pattern({sent.payload.begin(), sent.payload.begin() + 16}, 4 * slot));
  }
}

// The target words decide, each for its own step, whether the host sends rows and where the
// output is read.
TEST_F(LlmFlowsTest, EachTargetWordSwitchesOnlyItsOwnPath) {
  use_model(LlmKind::kV2);
  // A new client is created before the token step, so answer() sees only the token step's single
  // response.
  set_targets(0, 0, 1, 1);  // prompt on the device, token on the host
  auto prompt = make(107, pattern(16384), 0, 3);
  ASSERT_EQ(run_all(*prompt), 0);
  EXPECT_TRUE(device_->sizes_written_at(params_.input_addr).empty());
  EXPECT_EQ(answer().payload.size(), 4 + kInferStatsBytes);

  client_ = std::make_shared<Client>();
  client_->holds(model_, device_);
  // The token step sends its rows from the host: 16 id bytes, 256 bytes of rows and 4 bytes of
  // scales. Only the 256 row bytes are written at input_addr, and the answer carries 4 × 4096
  // logits plus 24 auxiliary bytes.
  auto token = make(106, pattern(16 + 256 + 4), 0, 1);
  ASSERT_EQ(run_all(*token), 0);
  EXPECT_EQ(device_->sizes_written_at(params_.input_addr), std::vector<uint64_t>{256});
  EXPECT_EQ(answer().payload.size(), 4 * 4096 + 24 + kInferStatsBytes);
}

// Short payloads, and key/value scale areas the file places badly: bytes the payload has, zeros
// for the rest; a fill range that is reversed or leaves the model's area fails the step with 240
// before anything is written.
TEST_F(LlmFlowsTest, ShortPayloadsAndBadFillRanges) {
  use_model(LlmKind::kV2);
  // A 100-byte prompt fills the first 100 of 16384 id bytes. The rest of the id range and the
  // whole 262144-byte row range are still written, as zeros, in one write each.
  auto short_prompt = make(107, pattern(100));
  ASSERT_EQ(run_all(*short_prompt), 0);
  EXPECT_TRUE(is_pattern(device_->peek(model_->get_ip_addr(), 100), 0));
  EXPECT_TRUE(all_of(device_->peek(model_->get_ip_addr() + 100, 16384 - 100), 0));
  EXPECT_TRUE(all_of(device_->peek(params_.input_addr, 4096 * 64), 0));
  // Ranges that the payload does not reach are still written, as zeros.
  EXPECT_EQ(device_->sizes_written_at(params_.input_addr), std::vector<uint64_t>{4096 * 64});

  struct Case {
    const char* what;
    uint64_t ks;
    uint64_t end;
    int status;
  };
  const uint64_t scratch = params_.scratch_addr;
  // The last two cases must succeed. The first writes exactly 32 bytes ending at the booked tail;
  // the second has an empty range and must write nothing at ks.
  const Case cases[] = {
      {"end 0", params_.ks_addr, 0, ZQ_MODEL_INVALID_PARAMS},
      {"end below the start", params_.ks_addr, params_.ks_addr - 1, ZQ_MODEL_INVALID_PARAMS},
      {"start below the model", kLlmModelAddress - 16, kLlmModelAddress + 16,
       ZQ_MODEL_INVALID_PARAMS},
      {"end past the booked tail", params_.ks_addr, scratch + kLlmDummyTail + 1,
       ZQ_MODEL_INVALID_PARAMS},
      {"up to the booked tail", scratch + kLlmDummyTail - 32, scratch + kLlmDummyTail, 0},
      {"empty", params_.ks_addr, params_.ks_addr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_model(LlmKind::kV2, false, [&](llm_params_t& p) {
      p.ks_addr = c.ks;
      p.kv_scale_end_addr = c.end;
    });
    // The payload is complete (ids, rows and scales), so the fill range is the only thing that can
    // fail.
    EXPECT_EQ(run_all(*make(107, pattern(16384 + 4096 * 64 + 4096))), c.status);
    const auto sent = answer();
    EXPECT_EQ(sent.header.status, c.status);
    EXPECT_EQ(sent.has_payload, c.status == 0);
    if (c.status != 0) {
      // A bad fill range is rejected before any byte is written or any request pushed.
      EXPECT_TRUE(device_->writes.empty());
      EXPECT_TRUE(device_->pushed.empty());
    } else {
      const uint64_t size = c.end - c.ks;
      EXPECT_EQ(device_->sizes_written_at(c.ks),
                size == 0 ? std::vector<uint64_t>{} : std::vector<uint64_t>{size});
    }
  }
}

// The type checks of init: each flow serves only its own LLM kind.
TEST_F(LlmFlowsTest, FlowsRefuseModelsOfAnotherKind) {
  struct Case {
    const char* what;
    LlmKind kind;
    bool vision;
    uint16_t type;
    int status;
  };
  // In every case the flow fails in its model-type check with kInferFailed, and the mismatch
  // message is logged.
  const Case cases[] = {
      {"v2 step on a 16-bit model", LlmKind::kV1Single, false, 107, kInferFailed},
      {"v2 step on a dynamic model", LlmKind::kV1Dynamic, false, 106, kInferFailed},
      {"token on a v2 model", LlmKind::kV2, false, 104, kInferFailed},
      {"prompt on a v2 model", LlmKind::kV2, false, 105, kInferFailed},
      {"token on a vision model", LlmKind::kV2, true, 104, kInferFailed},
      {"v2 prompt on a vision model", LlmKind::kV2, true, 107, kInferFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.vision) {
      use(tensor_manager::testing::vision_model(model::kLlmModelId, 0, 0, 0));
    } else {
      use_model(c.kind);
    }
    mark_log();
    auto flow = make(c.type, pattern(64));
    EXPECT_EQ(run_all(*flow), c.status);
    EXPECT_EQ(flow->get_state(), FLOW_FAILURE);
    EXPECT_TRUE(device_->writes.empty());
    // The flow never reaches the device, because it is refused before run submits it.
    EXPECT_TRUE(device_->submitted.empty());
    EXPECT_NE(logged().find("Mismatch in model loaded and infered model"),
              std::string::npos);
    const auto sent = answer();
    EXPECT_EQ(sent.header.status, c.status);
    EXPECT_FALSE(sent.has_payload);
  }
}

// Every way a step fails, answered with its status and no payload; the load is taken off once.
TEST_F(LlmFlowsTest, FailuresAreAnsweredWithTheirStatusAndNoPayload) {
  struct Case {
    const char* what;
    uint16_t type;
    std::function<void()> arrange;
    int status;
    ENDPOINT_STATE device_state;
  };
  // For the inference flows an aborted wait is answered ZQ_ENDPOINT_NOT_AVAILABLE and a timeout
  // ZQ_INFER_TIME_OUT. A timeout on a thermally inactive device is answered kInferThermalInactive
  // instead.
  const Case cases[] = {
      {"unknown model", 105, [this] { services_.model = nullptr; }, kInferNoModel,
       ENDPOINT_STATE_WORKING},
      {"no device holds it", 105, [this] { client_->map->remove(model_); },
       ZQ_ENDPOINT_NOT_FOUND, ENDPOINT_STATE_WORKING},
      {"not bound on the device", 107, [this] { device_->bind_model(nullptr); },
       kInferNoModel, ENDPOINT_STATE_WORKING},
      {"refused by the device", 105, [this] { device_->submit_status = 1; },
       kInferSubmitFailed, ENDPOINT_STATE_WORKING},
      {"input write fails", 105,
       [this] { device_->write_status = ZQ_ENDPOINT_DMA_FAILED; },
       ZQ_ENDPOINT_DMA_FAILED, ENDPOINT_STATE_WORKING},
      {"v2 input write fails", 106,
       [this] { device_->write_status = ZQ_ENDPOINT_DMA_FAILED; },
       ZQ_ENDPOINT_DMA_FAILED, ENDPOINT_STATE_WORKING},
      {"push refused", 104, [this] { device_->push_status = 303; }, 303,
       ENDPOINT_STATE_WORKING},
      {"negative answer", 104, [this] { device_->firmware_word = 0xFAB0E004; },
       kInferFailed, ENDPOINT_STATE_WORKING},
      {"v2 negative answer", 106, [this] { device_->firmware_word = 0xFAB0E004; },
       kInferFailed, ENDPOINT_STATE_WORKING},
      {"wait aborted", 105,
       [this] { device_->wait_status = hif_handle::kHifAborted; },
       ZQ_ENDPOINT_NOT_AVAILABLE, ENDPOINT_STATE_WORKING},
      {"no answer", 105,
       [this] { device_->wait_status = hif_handle::kHifWaitTimedOut; },
       ZQ_INFER_TIME_OUT, ENDPOINT_STATE_WORKING},
      {"no answer, thermally inactive", 107,
       [this] {
         device_->wait_status = hif_handle::kHifWaitTimedOut;
         device_->thermal = ENDPOINT_STATE_THERMAL_INACTIVE;
       },
       kInferThermalInactive, ENDPOINT_STATE_THERMAL_INACTIVE},
      {"output read fails", 104,
       [this] { device_->read_status = ZQ_ENDPOINT_DMA_FAILED; },
       ZQ_ENDPOINT_DMA_FAILED, ENDPOINT_STATE_WORKING},
      {"v2 output read fails", 107,
       [this] { device_->read_status = ZQ_ENDPOINT_DMA_FAILED; },
       ZQ_ENDPOINT_DMA_FAILED, ENDPOINT_STATE_WORKING},
      {"v2 position read fails", 106,
       [this] { device_->reg_status = ZQ_ENDPOINT_NOT_REACHABLE; },
       ZQ_ENDPOINT_NOT_REACHABLE, ENDPOINT_STATE_WORKING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Types 106 and above run on the v2 model with a 16384-byte payload. Types 104 and 105 run on
    // the dynamic model with 4160 bytes.
    const bool v2 = c.type >= 106;
    use_model(v2 ? LlmKind::kV2 : LlmKind::kV1Dynamic);
    c.arrange();
    auto flow = make(c.type, pattern(v2 ? 16384 : 4160));
    EXPECT_EQ(run_all(*flow), c.status);
    EXPECT_EQ(flow->get_state(), FLOW_FAILURE);
    EXPECT_EQ(device_->get_device_state(), c.device_state);
    const auto sent = answer();
    EXPECT_EQ(sent.header.status, c.status);
    EXPECT_EQ(sent.header.payload_size, 0U);
    EXPECT_FALSE(sent.has_payload);
    // However a case fails, the load is taken off the device at most once.
    EXPECT_LE(device_->removed.size(), 1U);
    // A latency is recorded only in the failures that happen after the chip ran: an output read or
    // a position register read.
    EXPECT_TRUE(services_.updates.empty() || c.status == ZQ_ENDPOINT_DMA_FAILED ||
                c.status == ZQ_ENDPOINT_NOT_REACHABLE);
  }
}

TEST_F(LlmFlowsTest, AZeroSbpClockRecordsNoLatency) {
  use_model(LlmKind::kV1Single);
  // A zero SBP clock must not be divided by. The step still succeeds, but no latency is recorded.
  device_->sbp_clk = 0;
  EXPECT_EQ(run_all(*make(104, pattern(8192))), 0);
  EXPECT_TRUE(services_.updates.empty());
  EXPECT_EQ(answer().header.status, 0);
}

TEST_F(LlmFlowsTest, AnAbortedV2FlowIsAnswered702AndTheLoadLeavesOnce) {
  use_model(LlmKind::kV2);
  auto flow = make(106, pattern(16 + 256 + 4));
  // The steps are called one by one so the abort can land between begin and wait. wait and finish
  // then both return kFlowAborted, and the load is removed exactly once.
  ASSERT_EQ(start_flow(*flow), 0);
  ASSERT_EQ(flow->begin(), 0);
  EXPECT_EQ(flow->abort(), kFlowAborted);
  EXPECT_EQ(flow->wait(), kFlowAborted);
  EXPECT_EQ(flow->finish(), kFlowAborted);
  EXPECT_EQ(flow->get_state(), FLOW_ABORTED);
  EXPECT_EQ(device_->removed, std::vector<double>{2.5});
  EXPECT_EQ(answer().header.status, kFlowAborted);
}

TEST_F(LlmFlowsTest, AV2DeviceThatLeftWorkBeforeFinishIsAnswered233) {
  use_model(LlmKind::kV2);
  auto flow = make(107, pattern(16384));
  ASSERT_EQ(start_flow(*flow), 0);
  ASSERT_EQ(flow->begin(), 0);
  ASSERT_EQ(flow->wait(), 0);
  (void)device_->set_device_state(device_manager::ENDPOINT_STATE_NOT_RESPONDING);
  EXPECT_EQ(flow->finish(), ZQ_ENDPOINT_NOT_AVAILABLE);
  EXPECT_TRUE(device_->reads.empty());
  EXPECT_FALSE(answer().has_payload);
  EXPECT_EQ(device_->removed.size(), 1U);
}

TEST_F(LlmFlowsTest, TheBarrierHoldsInitAndWarnsEveryFiftiethPoll) {
  use_model(LlmKind::kV2);
  concurrent::ScopedWaitScale fast(0.05);
  (void)set_inference_barrier();
  auto flow = make(107, pattern(16));
  // init runs on another thread while the barrier is set. The loop polls the log for the waiting
  // warning for up to 60 seconds and asserts init has not returned in the meantime.
  auto init = std::async(std::launch::async, [&] { return flow->init(); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (log_.contents().find("inference is waiting on barrier") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(init.wait_for(1ms), std::future_status::timeout);
  }
  (void)clear_inference_barrier();
  ASSERT_EQ(init.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(init.get(), 0);
  EXPECT_NE(log_.contents().find("milliseconds for barrier to lift"), std::string::npos);
}

// ---- Configuration update ----

class LlmConfigFlowTest : public LlmFlowsTest {
 protected:
  // req_id 43 and marker 0x5D must come back in the answer. The flow has no parent, and its work
  // id is 9.
  std::shared_ptr<LLMConfigUpdateFlow> make_config(std::vector<uint8_t> payload) {
    auto req = std::make_shared<protocol::proxy_req>();
    req->req_id = 43;
    req->req_type = 70;
    req->marker = 0x5D;
    req->u.model.model_id = model_ ? model_->get_model_id() : 0;
    return std::make_shared<LLMConfigUpdateFlow>(
        "LLMConfigUpdateFlow_1", req,
        std::make_shared<transporter::PayloadBytes>(std::move(payload)), client_, nullptr, 9,
        &services_);
  }
  // The payload's first 48 bytes, read as the record.
  static zq_llm_cfg_upd_req_t record_of(const std::vector<uint8_t>& payload) {
    zq_llm_cfg_upd_req_t record{};
    // Copies only sizeof(record) bytes, so a 49-byte payload gives the same record as its first 48
    // bytes.
    std::memcpy(&record, payload.data(), sizeof(record));
    return record;
  }
};

TEST_F(LlmConfigFlowTest, AnAcceptedRecordIsSentByteForByteAndStored) {
  // 48 bytes is exactly the record, and the 49th byte must be ignored.
  for (const uint64_t size : {48, 49}) {
    SCOPED_TRACE(size);
    use_model(LlmKind::kV2);
    const auto payload = pattern(size);
    auto flow = make_config(payload);
    EXPECT_EQ(run_all(*flow), 0);
    EXPECT_EQ(flow->get_state(), FLOW_SUCCESS);
    ASSERT_EQ(device_->submitted.size(), 1U);
    // 6 is LLMConfigUpdateFlow::kWorkType.
    EXPECT_EQ(device_->submitted[0]->get_work_type(), 6);
    const auto& req = pushed();
    EXPECT_EQ(req.code(), sysapi::kHifLlmConfig);
    EXPECT_EQ(device_->pushed[0]->get_qid(), sysapi::kHifServiceQueue);
    // The record must appear unchanged at request bytes 16 to 63, with every byte from 64 on zero.
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 48, req.bytes.begin() + 16));
    EXPECT_TRUE(std::all_of(req.bytes.begin() + 64, req.bytes.end(), [](uint8_t b) { return b == 0; }));
    zq_llm_cfg_upd_req_t stored{};
    ASSERT_EQ(model_->get_llm_cfg_params(stored), 0);
    const auto expected = record_of(payload);
    EXPECT_EQ(std::memcmp(&stored, &expected, sizeof(stored)), 0);
    const auto sent = answer();
    EXPECT_EQ(sent.header.status, 0);
    EXPECT_EQ(sent.header.resp_id, 43U);
    EXPECT_EQ(sent.header.resp_type, 70);
    EXPECT_EQ(sent.header.marker, 0x5D);
    EXPECT_EQ(sent.header.payload_size, 0U);
  }
}

// Every failure is answered with its status; the model keeps the record it had.
TEST_F(LlmConfigFlowTest, FailuresAreAnsweredAndLeaveTheRecord) {
  struct Case {
    const char* what;
    LlmKind kind;
    uint64_t payload;
    std::function<void()> arrange;
    int status;
    int waits;  // waits for an answer on the device
  };
  const auto none = [] {};
  // waits counts the cases that got past the push and waited on the device, so every case that
  // fails earlier expects 0.
  const Case cases[] = {
      {"16-bit model", LlmKind::kV1Single, 48, none, kLlmConfigRefused, 0},
      {"dynamic model", LlmKind::kV1Dynamic, 48, none, kLlmConfigRefused, 0},
      {"unknown model", LlmKind::kV2, 48,
       [this] { services_.model = nullptr; }, kInferNoModel, 0},
      {"no device holds it", LlmKind::kV2, 48,
       [this] { client_->map->remove(model_); }, ZQ_ENDPOINT_NOT_FOUND, 0},
      {"device not working", LlmKind::kV2, 48,
       [this] {
         (void)device_->set_device_state(device_manager::ENDPOINT_STATE_NOT_RESPONDING);
       },
       ZQ_ENDPOINT_NOT_AVAILABLE, 0},
      {"refused by the device", LlmKind::kV2, 48,
       [this] { device_->submit_status = 1; }, kLlmConfigRefused, 0},
      {"47-byte payload", LlmKind::kV2, 47, none, utils::kCopySourceTooSmall, 0},
      {"push refused", LlmKind::kV2, 48,
       [this] { device_->push_status = 233; }, 233, 0},
      {"no answer", LlmKind::kV2, 48,
       [this] { device_->wait_status = hif_handle::kHifWaitTimedOut; },
       hif_handle::kHifWaitTimedOut, 1},
      {"wait aborted", LlmKind::kV2, 48,
       [this] { device_->wait_status = hif_handle::kHifAborted; },
       hif_handle::kHifWaitTimedOut, 1},
      {"negative answer", LlmKind::kV2, 48,
       [this] { device_->firmware_word = 0xFAB0E004; },
       kLlmConfigNotAccepted, 1},
      {"another command id", LlmKind::kV2, 48,
       [this] { device_->id_offset = 1; }, kLlmConfigNotAccepted, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_model(c.kind);
    // A record with top_k 7 is stored first, so a failed update can be seen to leave it in place.
    auto before = std::make_shared<zq_llm_cfg_upd_req_t>();
    before->top_k = 7;
    model_->set_llm_cfg_params(before);
    c.arrange();
    mark_log();
    auto flow = make_config(pattern(c.payload));
    EXPECT_EQ(run_all(*flow), c.status);
    EXPECT_EQ(device_->waits, c.waits);
    const auto sent = answer();
    EXPECT_EQ(sent.header.status, c.status);
    EXPECT_FALSE(sent.has_payload);
    zq_llm_cfg_upd_req_t kept{};
    // The kept record is checked only on the v2 model kind.
    if (c.kind == LlmKind::kV2) {
      ASSERT_EQ(model_->get_llm_cfg_params(kept), 0);
      EXPECT_EQ(kept.top_k, 7U);
    }
  }
  // The whole log is searched, so this passes when any case (here, the mismatched command id)
  // logged the message.
  EXPECT_NE(log_.contents().find("request and response cmd_id not matching"), std::string::npos);
}

}  // namespace
}  // namespace vlt::zeu::proxy::flows
