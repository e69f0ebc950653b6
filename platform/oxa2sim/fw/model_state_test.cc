// The firmware's model requests at register level: vision slots (0x100, 0x101), the LLM (0x110,
// 0x111) and its configuration (0x114), and what an MCP boot, an MCP stop and a power loss forget.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/oxa2sim/fw/llm.h"
#include "platform/oxa2sim/fw/test_models.h"
#include "platform/oxa2sim/fw/vision.h"
#include "platform/oxa2sim/registry.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

namespace gen = tools::modelgen;
using gen::LlmKind;

// Vision models are placed at 2^32, above the range a single 32-bit word can address.
constexpr uint64_t kModelBase = 0x100000000;

class ModelStateTest : public ::testing::Test {
 protected:
  // Each test starts from a booted chip, and any error the chip's stats count fails the test at
  // teardown.
  void SetUp() override { t_.boot(); }
  void TearDown() override { EXPECT_EQ(t_->stats().errors(), 0u); }

  PlacedVision vision(int32_t crc = 0x77, uint64_t base = kModelBase) {
    // Input size 300, outputs {100, 40} and sim options {0, 900, 5} are what the first test reads
    // back as in_size 300, cycles 900, seed 5, and output 1 at offset 100 with size 40.
    return place_vision(t_, {300}, {100, 40}, {gen::SimVisionOptions{0, 900, 5}}, crc, base);
  }
  std::optional<VisionSlot> slot(uint32_t cp) { return t_->blocks().vision().slot(cp); }
  LlmState::Snapshot llm() { return t_->blocks().llm().snapshot(); }

  TestChip t_;
};

TEST_F(ModelStateTest, VisionLoadChecksTheContextAgainstItsCommandStream) {
  const PlacedVision p = vision();
  namespace c = vision_context;
  struct Case {
    const char* name;
    size_t offset;  // u64 field changed
    uint64_t delta;
  };
  const Case broken[] = {
      {"last word address", c::kLastWordAddr, 4}, {"last command id", c::kLastCmdid, 1},
      {"last queue id", c::kLastQid, 1},          {"last packet id", c::kLastPktid, 1},
      {"stream length", c::kCmdLength, 4},        {"stream address", c::kCmdAddr, 0x10},
  };
  // Each case moves one u64 field of an otherwise valid context by its delta. The load must then
  // answer kHifBadContext at word 10, echo load_vision's id 0xABCD0001 in word 0, and leave slot 5
  // empty.
  for (const Case& k : broken) {
    SCOPED_TRACE(k.name);
    auto ctx = p.context;
    store_le<uint64_t>(ctx.data() + k.offset, load_le<uint64_t>(ctx.data() + k.offset) + k.delta);
    const auto rsp = load_vision(t_, ctx, 5);
    EXPECT_EQ(rsp[0], 0xABCD0001u);
    EXPECT_EQ(rsp[10], kHifBadContext);
    EXPECT_FALSE(slot(5));
  }
  // A stream the chip cannot read (unmapped, or longer than any stream) is a broken context too.
  for (const uint64_t length : {uint64_t{0}, uint64_t{3}, uint64_t{1} << 40}) {
    auto ctx = p.context;
    store_le<uint64_t>(ctx.data() + c::kCmdLength, length);
    EXPECT_EQ(load_vision(t_, ctx, 5)[10], kHifBadContext) << length;
  }
  auto unmapped = p.context;
  store_le<uint64_t>(unmapped.data() + c::kCmdAddr, 0x20000000);
  EXPECT_EQ(load_vision(t_, unmapped, 5)[10], kHifBadContext);

  // Slot indices outside 1..127 are refused whatever the context holds.
  auto bad = p.context;
  // Both the valid and the corrupted context give kHifSlotOutOfRange for these indices, so the
  // slot range is checked before the context is.
  bad[c::kLastCmdid] ^= 1;
  for (const uint32_t cp : {0u, 128u, 0xFFFFFFFFu}) {
    EXPECT_EQ(load_vision(t_, p.context, cp)[10], kHifSlotOutOfRange) << cp;
    EXPECT_EQ(load_vision(t_, bad, cp)[10], kHifSlotOutOfRange) << cp;
  }

  const auto rsp = load_vision(t_, p.context, 5);
  EXPECT_EQ(rsp[10], kHifPositive);
  // A successful load answers zero in every word after word 0 except the status word 10.
  for (size_t w = 1; w < rsp.size(); ++w) {
    EXPECT_EQ(rsp[w], w == 10 ? kHifPositive : 0u) << "word " << w;
  }
  const auto s = slot(5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->context, p.context);
  ASSERT_TRUE(s->model);
  EXPECT_EQ(s->model->header.in_size, 300u);
  EXPECT_EQ(s->model->header.cycles, 900u);
  EXPECT_EQ(s->model->header.seed, 5u);
  ASSERT_EQ(s->model->outputs.size(), 2u);
  EXPECT_EQ(s->model->outputs[1].offset, 100u);
  EXPECT_EQ(s->model->outputs[1].size, 40u);
}

TEST_F(ModelStateTest, VisionSlotIsKeptForItsContextReplacedByAnotherAndFreedByUnload) {
  const PlacedVision a = vision(0x77);
  const PlacedVision b = vision(0x78, kModelBase + 0x10000000);
  ASSERT_EQ(load_vision(t_, a.context, 9)[10], kHifPositive);
  // The same context in the same slot answers kHifAlreadyHeld rather than loading again.
  EXPECT_EQ(load_vision(t_, a.context, 9)[10], kHifAlreadyHeld);
  EXPECT_EQ(slot(9)->context, a.context);
  EXPECT_EQ(load_vision(t_, b.context, 9)[10], kHifPositive);  // replaced
  EXPECT_EQ(slot(9)->context, b.context);
  EXPECT_EQ(load_vision(t_, a.context, 10)[10], kHifPositive);  // slots are independent

  // The unload request names its slot in word 4. Freeing slot 9 leaves slot 10 loaded.
  EXPECT_EQ(t_.call(TestChip::request(0xABCD0003, 0x101, {{4, 9}}))[10], kHifPositive);
  EXPECT_FALSE(slot(9));
  EXPECT_TRUE(slot(10));
  EXPECT_EQ(load_vision(t_, b.context, 9)[10], kHifPositive);  // a fresh load again
  // Unloading a free slot is harmless; an index outside 1..127 is refused.
  EXPECT_EQ(t_.call(TestChip::request(1, 0x101, {{4, 11}}))[10], kHifPositive);
  // The refused unload of slot 128 leaves the reloaded slot 9 in place.
  EXPECT_EQ(t_.call(TestChip::request(1, 0x101, {{4, 128}}))[10], kHifSlotOutOfRange);
  EXPECT_TRUE(slot(9));
}

TEST_F(ModelStateTest, VisionModelWithoutDescriptorIsOpaque) {
  // The load succeeds, yet the slot holds no decoded model.
  const PlacedVision p = place_vision(t_, {16}, {16}, {}, 5, kModelBase, false);
  ASSERT_EQ(load_vision(t_, p.context, 1)[10], kHifPositive);
  ASSERT_TRUE(slot(1));
  EXPECT_FALSE(slot(1)->model);
}

TEST_F(ModelStateTest, LlmLoadTakesItsTypeFromTheParameterRecord) {
  struct Case {
    const char* name;
    LlmKind kind;
    uint32_t type;
  };
  const Case cases[] = {{"v1", LlmKind::kV1Single, kLlmTypeV1},
                        {"v1 dynamic", LlmKind::kV1Dynamic, kLlmTypeV1Dynamic},
                        {"v2", LlmKind::kV2, kLlmTypeV2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gen::SimLlmOptions sim;
    // Rule 1 with script {7, 8, 9} must appear in the snapshot's sim fields as script_len 3 and
    // script[2] 9.
    sim.rule = 1;
    sim.script = {7, 8, 9};
    const auto desc = gen::sim_llm_model(c.kind, sim);
    const auto rsp = load_llm(t_, desc);
    EXPECT_EQ(rsp[0], 0xABCD0002u);
    EXPECT_EQ(rsp[10], kHifPositive);
    const auto s = llm();
    ASSERT_TRUE(s.model);
    EXPECT_EQ(s.model->type, c.type);
    EXPECT_EQ(s.model->base, kLlmBase);
    EXPECT_EQ(s.model->sim.rule, 1u);
    ASSERT_EQ(s.model->sim.script_len, 3u);
    EXPECT_EQ(s.model->sim.script[2], 9u);
    // Loading the same file a second time answers kHifAlreadyHeld.
    EXPECT_EQ(load_llm(t_, desc)[10], kHifAlreadyHeld);
  }
  // Another model replaces the one held; a file without descriptor computes with the defaults.
  const auto plain = gen::sim_llm_model(LlmKind::kV1Single, {});
  auto without = plain;
  // Clearing the regions removes the descriptor. The snapshot then shows the default sim, with
  // spec_accept 3 and an empty script.
  without.regions.clear();
  ASSERT_EQ(load_llm(t_, without)[10], kHifPositive);
  EXPECT_EQ(llm().model->type, kLlmTypeV1);
  EXPECT_EQ(llm().model->sim.spec_accept, 3u);
  EXPECT_EQ(llm().model->sim.script_len, 0u);
}

TEST_F(ModelStateTest, LlmLoadRefusesARecordWithoutVocabularyOrOutput) {
  const auto good = gen::sim_llm_model(LlmKind::kV2, {});
  // The first llm_record::kSize bytes of the built file are the parameter record the held model
  // must keep after each refused load.
  std::vector<uint8_t> record = gen::build_llm_file(good);
  record.resize(llm_record::kSize);
  ASSERT_EQ(load_llm(t_, good)[10], kHifPositive);
  const std::function<void(gen::LlmFileDesc&)> breaks[] = {
      [](gen::LlmFileDesc& d) { d.params.vocab_size = 0; },
      [](gen::LlmFileDesc& d) { d.params.final_output_addr = 0; },
  };
  for (const auto& brk : breaks) {
    auto d = good;
    brk(d);
    EXPECT_EQ(load_llm(t_, d)[10], kHifBadLlmParameters);
    ASSERT_TRUE(llm().model);  // refused: the model held stays
    EXPECT_EQ(llm().model->record, record);
  }
  // Word 5 carries the low 32 bits of kLlmBase. After this unload, a refused load must leave no
  // model at all.
  ASSERT_EQ(t_.call(TestChip::request(1, 0x111, {{5, static_cast<uint32_t>(kLlmBase)}}))[10],
            kHifPositive);
  auto d = good;
  d.params.vocab_size = 0;
  EXPECT_EQ(load_llm(t_, d)[10], kHifBadLlmParameters);
  EXPECT_FALSE(llm().model);
}

// The load's and the unload's fixed words are checked: one that differs refuses the request as
// malformed, and the LLM held stays.
TEST_F(ModelStateTest, LlmLoadAndUnloadRefuseAWrongFixedWord) {
  const auto desc = gen::sim_llm_model(LlmKind::kV2, {});
  ASSERT_EQ(load_llm(t_, desc)[10], kHifPositive);
  // Word 5 holds the base, and words 10 and 11 hold fixed values. Each case changes one word of a
  // valid load or unload.
  const TestChip::Request load =
      TestChip::request(1, 0x110, {{5, static_cast<uint32_t>(kLlmBase)}, {10, 1860}, {11, 140}});
  const TestChip::Request unload =
      TestChip::request(2, 0x111, {{5, static_cast<uint32_t>(kLlmBase)}});
  struct Case {
    const char* what;
    const TestChip::Request* request;
    size_t word;
    uint32_t value;
  };
  const Case cases[] = {
      {"load @16", &load, 4, 1},
      {"load @20", &load, 5, 0x90010000},
      {"load @24", &load, 6, 1},
      {"load @40", &load, 10, 1861},
      {"load @44", &load, 11, 0},
      {"unload @16", &unload, 4, 3},
      {"unload @20", &unload, 5, 0x91000000},
      {"unload @24", &unload, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestChip::Request req = *c.request;
    req[c.word] = c.value;
    const auto rsp = t_.call(req);
    // A malformed request still echoes word 0, reports the status at word 10, and keeps the loaded
    // LLM.
    EXPECT_EQ(rsp[0], req[0]);
    EXPECT_EQ(rsp[10], kHifMalformed);
    EXPECT_TRUE(llm().model);
  }
  // The right words still unload it.
  EXPECT_EQ(t_.call(unload)[10], kHifPositive);
  EXPECT_FALSE(llm().model);
}

TEST_F(ModelStateTest, ConfigurationNeedsAnLlmAndGoesWithIt) {
  TestChip::Request cfg = TestChip::request(0xABCD0010, 0x114);
  // Request words 4..15 carry 0x1000..0x100B, and the stored configuration must equal exactly
  // these twelve words.
  for (size_t i = 0; i < 12; ++i) {
    cfg[4 + i] = 0x1000 + static_cast<uint32_t>(i);
  }
  LlmConfig expected;
  std::copy(cfg.begin() + 4, cfg.begin() + 16, expected.begin());

  auto rsp = t_.call(cfg);
  EXPECT_EQ(rsp[0], 0xABCD0010u);
  // The configuration request answers its status in word 4, not word 10.
  EXPECT_EQ(rsp[4], kHifNotLoaded);
  EXPECT_FALSE(llm().config);

  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, {}))[10], kHifPositive);
  rsp = t_.call(cfg);
  EXPECT_EQ(rsp[4], kHifPositive);
  for (size_t w = 5; w < rsp.size(); ++w) {
    EXPECT_EQ(rsp[w], 0u) << "word " << w;
  }
  ASSERT_TRUE(llm().config);
  EXPECT_EQ(*llm().config, expected);
  // Loading the same model again keeps it configured.
  EXPECT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, {}))[10], kHifAlreadyHeld);
  EXPECT_TRUE(llm().config);

  // Unloading drops the configuration together with the model, so a later configuration answers
  // kHifNotLoaded again.
  rsp = t_.call(TestChip::request(0xABCD0011, 0x111, {{5, static_cast<uint32_t>(kLlmBase)}}));
  EXPECT_EQ(rsp[0], 0xABCD0011u);
  EXPECT_EQ(rsp[10], kHifPositive);
  EXPECT_FALSE(llm().model);
  EXPECT_FALSE(llm().config);
  EXPECT_EQ(t_.call(cfg)[4], kHifNotLoaded);
}

TEST_F(ModelStateTest, DirectFormsEchoTheirFirstWord) {
  // Recovery writes its requests directly: the vision load carries the slot index in word 0, the
  // LLM load the fixed id of a direct request, the configuration 0xABCA0000.
  const PlacedVision p = vision();
  EXPECT_EQ(load_vision(t_, p.context, 7, 7)[0], 7u);
  EXPECT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, {}), 0xABCD0000)[0], 0xABCD0000u);
  // Request word 8 is configuration entry 4, because the record starts at request word 4.
  const auto rsp = t_.call(TestChip::request(0xABCA0000, 0x114, {{8, 1}}));
  EXPECT_EQ(rsp[0], 0xABCA0000u);
  EXPECT_EQ(rsp[4], kHifPositive);
  EXPECT_EQ((*llm().config)[4], 1u);
}

TEST_F(ModelStateTest, InjectedStatusLandsAtTheStatusWordAndChangesNothing) {
  const PlacedVision p = vision();
  ASSERT_EQ(load_vision(t_, p.context, 3)[10], kHifPositive);
  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, {}))[10], kHifPositive);
  const auto other = vision(0x99, kModelBase + 0x10000000);
  // The context address now holds a different valid context, so a 0x100 request that was really
  // served would replace slot 3.
  t_->write(kVisionContextAddr, other.context.data(), other.context.size());
  struct Case {
    uint32_t code;
    std::vector<std::pair<int, uint32_t>> words;
    size_t status_word;
  };
  const Case cases[] = {
      {0x100, {{4, 3}, {5, static_cast<uint32_t>(kVisionContextAddr)}}, 10},
      {0x101, {{4, 3}}, 10},
      {0x110, {{5, static_cast<uint32_t>(kLlmBase)}}, 10},
      {0x111, {{5, static_cast<uint32_t>(kLlmBase)}}, 10},
      {0x114, {{4, 1}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code));
    FaultArming arming = FaultArming::times(1);
    arming.code = c.code;
    arming.args = {0xFAB0DEAD};
    // Armed once for this request code, the fault puts 0xFAB0DEAD at the status word. Every other
    // word stays zero, and the slot, the LLM and the absent configuration are unchanged.
    t_->faults().arm("hif.status", arming);
    TestChip::Request req = TestChip::request(0xABCD0020, c.code);
    for (const auto& [i, v] : c.words) {
      req[static_cast<size_t>(i)] = v;
    }
    const auto rsp = t_.call(req);
    EXPECT_EQ(rsp[0], 0xABCD0020u);
    for (size_t w = 1; w < rsp.size(); ++w) {
      EXPECT_EQ(rsp[w], w == c.status_word ? 0xFAB0DEADu : 0u) << "word " << w;
    }
    ASSERT_TRUE(slot(3));
    EXPECT_EQ(slot(3)->context, p.context);
    ASSERT_TRUE(llm().model);
    EXPECT_FALSE(llm().config);
  }
}

// Loads a vision model into slot 4, an LLM and its configuration.
void load_all(TestChip& t) {
  const PlacedVision p = place_vision(t, {32}, {32}, {}, 0x44, kModelBase, true);
  ASSERT_EQ(load_vision(t, p.context, 4)[10], kHifPositive);
  ASSERT_EQ(load_llm(t, gen::sim_llm_model(LlmKind::kV1Dynamic, {}))[10], kHifPositive);
  // Configuration word 4 is set to 3, which is enough for the snapshot to hold a configuration.
  ASSERT_EQ(t.call(TestChip::request(1, 0x114, {{4, 3}}))[4], kHifPositive);
}

bool holds_all(TestChip& t) {
  const auto llm = t->blocks().llm().snapshot();
  // holds_all and holds_nothing check the same three things: slot 4, the LLM model and its
  // configuration.
  return t->blocks().vision().slot(4) && llm.model && llm.config;
}

bool holds_nothing(TestChip& t) {
  const auto llm = t->blocks().llm().snapshot();
  return !t->blocks().vision().slot(4) && !llm.model && !llm.config;
}

TEST(ModelStateForgetTest, BootStopAndPowerLossForgetOnlyTheirChip) {
  // Three registered chips are created so that forgetting on chip 1 can be checked against its
  // neighbours 0 and 2.
  Registry::instance().reset(3);
  std::vector<TestChip> chips;
  for (const auto& c : Registry::instance().chips()) {
    chips.emplace_back(c);
  }
  ASSERT_EQ(chips.size(), 3u);
  const std::pair<const char*, std::function<void(TestChip&)>> ways[] = {
      {"MCP boot", [](TestChip& t) { t.boot(); }},
      {"MCP stop", [](TestChip& t) { t.mcp_power(false); }},
      {"power loss", [](TestChip& t) { t->power_loss(); }},
  };
  for (const auto& [name, forget] : ways) {
    SCOPED_TRACE(name);
    for (TestChip& t : chips) {
      // Every chip is rebooted and reloaded before each way, so each way starts with all three
      // chips holding everything.
      t.boot();
      load_all(t);
    }
    forget(chips[1]);
    // The state checks run only once settle() returns true.
    ASSERT_TRUE(chips[1]->settle());
    EXPECT_TRUE(holds_nothing(chips[1]));
    EXPECT_TRUE(holds_all(chips[0]));
    EXPECT_TRUE(holds_all(chips[2]));
  }
  for (TestChip& t : chips) {
    // Errors are checked on every chip here, because this test has no fixture teardown.
    EXPECT_EQ(t->stats().errors(), 0u);
  }
  // The registry is reset again at the end so that later tests do not see the three chips.
  Registry::instance().reset();
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
