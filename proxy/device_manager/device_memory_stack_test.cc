// Model contexts, model loads, the LLM configuration, MCP stop and model reload, thermal
// readings and the transfer-engine dump through the whole stack: Oxa2PcieIO, the OxaLink driver in
// the driver host and the simulated chip with its MCP booted, with models made by oxa-modelgen.
#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "platform/oxa2sim/blocks.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/fw/llm.h"
#include "platform/oxa2sim/fw/vision.h"
#include "proxy/device_manager/bringup_test_util.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_memory_test_util.h"
#include "proxy/memory_manager/memory_manager.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/model/model_parser_factory.h"
#include "proxy/tensor_manager/i_tensor_manager.h"
#include "sysapi/hif.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"
#include "tools/oxa-modelgen/llm_file.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

namespace gen = tools::modelgen;
using fakes::SimChipStack;
using platform::oxa2sim::FaultArming;

constexpr uint64_t kVisionContext = 0x8E000000;
constexpr uint64_t kLlmArea = 0x90000000;

// One model loaded on the device as the load sub-flow leaves it.
struct Loaded {
  std::shared_ptr<model::IModel> model;
  std::shared_ptr<model::TensorList> sections;
  std::shared_ptr<model::model_context> record;
  uint32_t cp = 0;
  uint32_t length = 0;  // vision: the command stream's length
};

class DeviceMemoryStackTest : public ::testing::Test {
 protected:
  // Setup stops at the first failing ASSERT. The order matters: the stack must initialise, the MCP
  // must boot, and only then is the PCIe interface chosen on the stack's I/O. The device gets its
  // tensor and memory managers before its task threads start, and it is put in WORKING before
  // run(), so its pre-checks let the tests reach the chip.
  void SetUp() override {
    ASSERT_EQ(stack_.init_status(), 0);
    boot();
    ASSERT_EQ(stack_.io()->set_pcie_interface(), 0);
    device_ = std::make_shared<Device>("Device_0", 0, stack_.io(), false);
    auto memory = std::make_shared<memory_manager::MemoryManager>("MemoryManager_0");
    ASSERT_EQ(memory->init(conf_mgmnt::proxy::MemoryManager{}), 0);
    conf_mgmnt::proxy::TensorManager settings;
    tensors_ = tensor_manager::make_tensor_manager("TensorManager_0", settings, memory,
                                                   std::make_shared<tensor_manager::Stats>());
    tensors_->init();
    device_->set_managers(tensors_, memory);
    device_->initialize_task_threads();
    ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
    ASSERT_EQ(device_->run(), 0);
  }
  // Pending HIF requests are aborted before exit(), so no waiting request is left when the device
  // goes down. Every test must leave the simulated chip with no counted errors.
  void TearDown() override {
    (void)device_->abort_pending_hif_requests();
    (void)device_->exit();
    EXPECT_EQ(stack_.chip()->stats().errors(), 0u);
    std::filesystem::remove_all(dir_);
  }
  void boot() {
    // Swallows whatever the chip system API prints to stdout while the MCP boots.
    fakes::StdoutCapture quiet;  // the chip system API's lines
    ASSERT_EQ(stack_.boot_mcp(), 0);
  }

  // A vision model for the simulated chip, its sections written, its buffer sets made, its
  // context written and its load sent on the matched path.
  Loaded load_vision(int32_t crc) {
    Loaded loaded;
    auto desc = gen::simple_vision_model({300}, {100, 40});
    gen::add_sim_sections(desc, gen::SimVisionOptions{}, crc);
    auto blob = std::make_shared<model::ByteBuffer>(gen::build_vision_blob(desc));
    const auto parsed =
        model::get_model_parder()->get_model_parser(model::kParserTypeOxa2)->parse(blob);
    EXPECT_TRUE(parsed.second);
    loaded.model = parsed.first;
    loaded.sections = std::make_shared<model::TensorList>();
    // Each section gets its own tensor sized to its data. The section is written with a null I/O
    // object, so the device's own pre-checks apply.
    for (const auto& bin : *loaded.model->get_model_bins()) {
      const auto tensor = tensors_->allocate_tensor(bin->get_data()->size());
      EXPECT_TRUE(tensor.has_value());
      loaded.sections->push_back(*tensor);
      EXPECT_EQ(device_->write_model_bin_to_tensor(*tensor, bin, nullptr), 0);
    }
    // The first section is the command stream. Its 4-byte length at byte 20 is what the context is
    // expected to carry, and expected_context() uses it.
    const auto& stream = *loaded.model->get_model_bins()->front()->get_data();
    std::memcpy(&loaded.length, stream.data() + 20, 4);
    EXPECT_TRUE(tensors_->allocate_ios_buffer(loaded.model));
    loaded.record = std::make_shared<model::model_context>();
    // The context index is taken from the device. bind() keys the binding by this index.
    loaded.cp = device_->alloc_cp_idx().value_or(0);
    EXPECT_EQ(device_->prepare_and_write_model_context(loaded.record, loaded.cp, loaded.model,
                                                       loaded.sections, nullptr),
              0);
    // Binding the model puts it in the device's map, which is where reload_models() looks for the
    // models to load again.
    bind(loaded);
    return loaded;
  }
  // An LLM v2 model for the simulated chip, its file written at 0x90000000 and its load sent.
  Loaded load_llm_v2() {
    Loaded loaded;
    // The temporary directory is made once, so a test that loads more than one model keeps all its
    // files in one place. TearDown removes it.
    if (dir_.empty()) {
      dir_ = logger::testing::make_temp_dir();
    }
    const auto path = dir_ / "llm_v2.bin";
    // The file is built in memory and written to disk. The LLM v2 parser is then given its path as
    // a NUL-terminated string, not the file's bytes, which is why a 0 byte is appended below.
    const std::vector<uint8_t> file =
        gen::build_llm_file(gen::sim_llm_model(gen::LlmKind::kV2, gen::SimLlmOptions{}));
    logger::testing::write_text(path, std::string(file.begin(), file.end()));
    const std::string text = path.string();
    auto payload = std::make_shared<model::ByteBuffer>(text.begin(), text.end());
    payload->push_back(0);
    const auto parsed =
        model::get_model_parder()->get_model_parser(model::kParserTypeLlmV2)->parse(payload);
    EXPECT_TRUE(parsed.second);
    loaded.model = parsed.first;
    // The tensor is pinned at kLlmArea because the firmware's snapshot must report the model's
    // base at exactly that address.
    const auto tensor = tensors_->allocate_tensor_at_address(file.size(), kLlmArea);
    EXPECT_TRUE(tensor.has_value());
    loaded.sections = std::make_shared<model::TensorList>(model::TensorList{*tensor});
    EXPECT_EQ(device_->write_model_bin_to_tensor(*tensor, loaded.model->get_model_bins()->front(),
                                                 nullptr),
              0);
    // An LLM's context record is the model's own metadata. Its load is sent with context index 0.
    loaded.record = loaded.model->get_proxy_model_metadata_ptr();
    EXPECT_EQ(device_->prepare_and_write_model_context(loaded.record, 0, loaded.model,
                                                       loaded.sections, nullptr),
              0);
    bind(loaded);
    return loaded;
  }
  void bind(const Loaded& loaded) {
    // A vision model is keyed by its context index. An LLM has index 0 and is keyed by kLlmModelId
    // instead.
    EXPECT_TRUE(device_->insert_in_model_device_bind_map(
        loaded.cp != 0 ? loaded.cp : model::kLlmModelId,
        std::make_shared<model::ModelDeviceBinding>(loaded.model, nullptr, loaded.sections,
                                                    tensors_, loaded.record, loaded.cp)));
  }
  // The 204 bytes a vision context must hold. They are computed from the index, the section
  // tensors, the model's buffer sets and the command-stream length.
  std::array<uint8_t, 204> expected_context(const Loaded& loaded) {
    return testing::vision_context_bytes(loaded.cp, *loaded.sections,
                                         *tensors_->get_ios_buffers(loaded.model), *loaded.model,
                                         loaded.length);
  }
  // Empty when the simulated vision block holds no context for that index, as after stop_mcp().
  std::optional<platform::oxa2sim::VisionSlot> slot(uint32_t cp) {
    return stack_.chip()->blocks().vision().slot(cp);
  }
  platform::oxa2sim::LlmState::Snapshot llm() { return stack_.chip()->blocks().llm().snapshot(); }
  // A substring search over everything logged since the fixture was built.
  bool logged(const std::string& part) const {
    return log_.contents().find(part) != std::string::npos;
  }

  // Declared before the stack and the device, so the capture is built before them and outlives
  // them.
  logger::testing::LogFileCapture log_;
  SimChipStack stack_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<tensor_manager::ITensorManager> tensors_;
  std::filesystem::path dir_;
};

// Every field is set to a non-default value, and so is one reserved byte. A comparison of the
// bytes then catches any field lost on the way to the firmware.
zq_llm_cfg_upd_req_t config_record() {
  zq_llm_cfg_upd_req_t config{};
  config.top_k = 3;
  config.top_p = 0.9f;
  config.temperature = 0.7f;
  config.repeat_penalty = 1.1f;
  config.target_token_post_mcp = 1;
  config.target_prompt_pre_mcp = 1;
  config.reserved[0] = 0x5A;
  return config;
}

// Copies the record's raw bytes into the firmware's configuration words. LlmConfig must be at
// least sizeof(zq_llm_cfg_upd_req_t) bytes.
platform::oxa2sim::LlmConfig words_of(const zq_llm_cfg_upd_req_t& config) {
  platform::oxa2sim::LlmConfig words{};
  std::memcpy(words.data(), &config, sizeof config);
  return words;
}

TEST_F(DeviceMemoryStackTest, VisionContextIsReadBackByteForByteAndLoadsOnce) {
  const Loaded loaded = load_vision(0x77);
  const auto expected = expected_context(loaded);
  std::array<uint8_t, 204> back{};
  // Read back through the device, so the bytes pass the same pre-checks as any client access.
  ASSERT_EQ(device_->buf_read(kVisionContext, back.data(), back.size(), nullptr), 0);
  EXPECT_EQ(back, expected);
  // The context record keeps the command-stream length at byte 28.
  EXPECT_EQ(loaded.record->read<uint32_t>(28), loaded.length);
  const auto held = slot(loaded.cp);
  ASSERT_TRUE(held.has_value());
  // The simulated firmware holds the same 204 bytes that were read back from device memory.
  EXPECT_EQ(held->context, expected);

  // The same context again: already held, still loaded.
  EXPECT_EQ(device_->prepare_and_write_model_context(loaded.record, loaded.cp, loaded.model,
                                                     loaded.sections, nullptr),
            0);
  // The firmware answers "already loaded", and the device treats that as success.
  EXPECT_TRUE(logged("model with id " + std::to_string(loaded.cp) + " already loaded"));
  // A refusal.
  FaultArming refuse;
  // Arms the chip to answer exactly one vision-load request with the given status word instead of
  // its usual verdict.
  refuse.code = sysapi::kHifVisionLoad;
  refuse.count = 1;
  refuse.args = {0xFAB0E0F0};
  stack_.chip()->faults().arm("hif.status", refuse);
  EXPECT_EQ(device_->prepare_and_write_model_context(loaded.record, loaded.cp, loaded.model,
                                                     loaded.sections, nullptr),
            ZQ_MODEL_LOAD_FAILURE);
  // Three vision loads reached the chip: the first load, the repeat and the refused one. A refusal
  // is therefore not retried.
  EXPECT_EQ(stack_.chip()->stats().requests_by_code[sysapi::kHifVisionLoad], 3u);
}

TEST_F(DeviceMemoryStackTest, LlmLoadAndItsConfigurationReachTheFirmware) {
  const Loaded loaded = load_llm_v2();
  ASSERT_TRUE(llm().model.has_value());
  EXPECT_EQ(llm().model->type, platform::oxa2sim::kLlmTypeV2);
  EXPECT_EQ(llm().model->base, kLlmArea);
  // No configuration exists in the firmware until send_config_request() delivers one.
  EXPECT_FALSE(llm().config.has_value());
  const zq_llm_cfg_upd_req_t config = config_record();
  // A null I/O object sends the request on the device's matched path and waits for its answer.
  EXPECT_EQ(device_->send_config_request(config, nullptr), 0);
  ASSERT_TRUE(llm().config.has_value());
  EXPECT_EQ(*llm().config, words_of(config));
  EXPECT_TRUE(logged("Received positive response"));
}

TEST_F(DeviceMemoryStackTest, StoppedMcpForgetsAndReloadRestoresEveryModel) {
  const Loaded first = load_vision(0x101);
  const Loaded second = load_vision(0x202);
  const Loaded llm_model = load_llm_v2();
  const zq_llm_cfg_upd_req_t config = config_record();
  // The configuration is stored on the model, so a reload can send it again after the MCP is
  // booted anew.
  auto stored = std::make_shared<zq_llm_cfg_upd_req_t>(config);
  llm_model.model->set_llm_cfg_params(stored);
  ASSERT_EQ(device_->send_config_request(config, nullptr), 0);

  // The recovery's order: the device out of work, the MCP stopped, then booted again.
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_NOT_READY), 0);
  // Stopping the MCP makes the firmware forget every vision context and the LLM model.
  ASSERT_EQ(device_->stop_mcp(), 0);
  EXPECT_FALSE(slot(first.cp).has_value());
  EXPECT_FALSE(llm().model.has_value());
  // A halted MCP takes no request.
  ASSERT_EQ(device_->write_hif_req_direct(stack_.io(), sysapi::kHifServiceQueue,
                                          sysapi::hif_req_mcp_throttle(1, 1, 663, 225)),
            0);
  // Waits up to 30 s for the chip to go quiet. The request must still be queued afterwards, not
  // consumed.
  ASSERT_TRUE(stack_.chip()->settle(std::chrono::seconds(30)));
  uint32_t waiting = 0;
  ASSERT_EQ(sysapi::hif_get_req_occupancy(stack_.io(), sysapi::kHifServiceQueue, &waiting), 0);
  // The queue still holds exactly one request's words, so the halted MCP took nothing.
  EXPECT_EQ(waiting, sysapi::kHifRequestWords);
  boot();

  // Reload restores both vision contexts byte for byte, and it restores the LLM model together
  // with the configuration stored on it.
  ASSERT_EQ(device_->reload_models(stack_.io()), 0);
  for (const Loaded* loaded : {&first, &second}) {
    const auto held = slot(loaded->cp);
    ASSERT_TRUE(held.has_value()) << loaded->cp;
    EXPECT_EQ(held->context, expected_context(*loaded));
  }
  ASSERT_TRUE(llm().model.has_value());
  EXPECT_EQ(llm().model->type, platform::oxa2sim::kLlmTypeV2);
  ASSERT_TRUE(llm().config.has_value());
  EXPECT_EQ(*llm().config, words_of(config));

  // Once more, with the first vision model the reload meets refused: the others still return.
  ASSERT_EQ(device_->stop_mcp(), 0);
  boot();
  FaultArming refuse;
  refuse.code = sysapi::kHifVisionLoad;
  refuse.count = 1;
  refuse.args = {0xFAB0E0F0};
  stack_.chip()->faults().arm("hif.status", refuse);
  // The reload reports the refusal but still tries the other models.
  EXPECT_EQ(device_->reload_models(stack_.io()), ZQ_MODEL_LOAD_FAILURE);
  EXPECT_TRUE(logged("Reload model failed."));
  // Exactly one of the two vision slots is present. Which one was refused depends on the order of
  // the binding map, so only the exclusive-or is checked.
  EXPECT_NE(slot(first.cp).has_value(), slot(second.cp).has_value());
  EXPECT_TRUE(llm().model.has_value());
  EXPECT_TRUE(llm().config.has_value());
}

// The device's thermal state follows the chip's level: 1 and 3 map to their own states, 2 to
// WORKING, 4 and 5 to INACTIVE, and 0 and 7 to UNKNOWN.
TEST_F(DeviceMemoryStackTest, ThermalReadingsFollowTheChip) {
  testing::ScopedProxyConfig config;
  struct Case {
    uint32_t level;
    ENDPOINT_STATE state;
  };
  const Case cases[] = {
      {1, ENDPOINT_STATE_THERMAL_LEVEL_1},  {2, ENDPOINT_STATE_WORKING},
      {3, ENDPOINT_STATE_THERMAL_LEVEL_3},  {4, ENDPOINT_STATE_THERMAL_INACTIVE},
      {5, ENDPOINT_STATE_THERMAL_INACTIVE}, {0, ENDPOINT_STATE_THERMAL_UNKNOWN},
      {7, ENDPOINT_STATE_THERMAL_UNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    stack_.chip()->blocks().set_thermal_level(c.level);
    EXPECT_EQ(device_->get_device_thermal_state(), c.state);
  }
  stack_.chip()->blocks().set_temperature_code(663);
  // The temperature is returned as the chip's raw code, 663, unchanged, and the register value is
  // logged in hex.
  EXPECT_EQ(device_->get_device_temp(0), 663);
  EXPECT_TRUE(logged("Temperature reg value: 0x"));
}

TEST_F(DeviceMemoryStackTest, TseDumpOfAnEngineThatIsNeverReadyEnds) {
  dir_ = logger::testing::make_temp_dir();
  // The dump is written into the working directory, so the directory is switched to the temporary
  // one for the test.
  testing::ScopedWorkingDirectory here(dir_);
  fakes::StdoutCapture quiet;  // the dump's lines
  stack_.chip()->faults().arm("tse.not_ready");
  {
    concurrent::ScopedWaitScale fast(0.001);  // the wait is expected to run out
    device_->write_tse_debug_info("VisionFlow_1");
  }
  // The engine never became ready, so no file was written.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  stack_.chip()->faults().disarm("tse.not_ready");
  device_->write_tse_debug_info("VisionFlow_2");
  ASSERT_FALSE(std::filesystem::is_empty(dir_));
  const auto entry = *std::filesystem::directory_iterator(dir_);
  // The file's name starts with the device index 0, PCIE and the flow's name.
  EXPECT_EQ(entry.path().filename().string().rfind("debug_info_0_PCIE_VisionFlow_2_", 0), 0u);
  EXPECT_GT(entry.file_size(), 0u);
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
