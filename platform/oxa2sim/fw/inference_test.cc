// The firmware's inference requests at register level: vision inference (0x102) on the slots'
// buffer sets, LLM prompt and token steps (0x112, 0x113) of every model type with their outputs,
// and the ref:: functions that predict them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "llm/token_sampler.h"
#include "platform/oxa2sim/fw/llm.h"
#include "platform/oxa2sim/fw/test_models.h"
#include "platform/oxa2sim/fw/vision.h"

namespace vlt::zeu::platform::oxa2sim {
namespace {

namespace gen = tools::modelgen;
using gen::LlmKind;

// Vision models go at this base plus 0x10000000 times the slot, so each slot gets its own model
// area.
constexpr uint64_t kModelBase = 0x100000000;
// Where the chip's LLM fixtures place their areas (tools/oxa-modelgen).
constexpr uint64_t kInputAddr = kLlmBase + 0x200000;
constexpr uint64_t kFinalOutput = kLlmBase + 0xC00000;
constexpr uint64_t kOpAddr = kLlmBase + 0xD00000;
constexpr uint64_t kIpAddr = kLlmBase + 0xD10000;
// The V2 step writes its position word here: the ring slot shifted left by 16, OR-ed with W.
constexpr uint64_t kL2mPos = kLlmBase + 0xD20000;
constexpr uint64_t kScratch = kLlmBase + 0x100000;

// Deterministic bytes that vary with the seed, so each buffer set and model kind sees a different
// input; i = 256 with seed 1 gives (1792 + 13 + 1) mod 256 = 14.
std::vector<uint8_t> bytes_of(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = static_cast<uint8_t>(i * 7 + seed * 13 + (i >> 8));
  }
  return b;
}

// An embedding row as the generated tables hold it: id, its complement, filler.
std::vector<uint8_t> table_row(uint32_t id, size_t size) {
  // This is the layout ref::row_id recognises: the word at 4 is the complement of the word at 0,
  // so the id comes back as is, even when it is above the id limit.
  std::vector<uint8_t> row(size, 0x5A);
  store_le<uint32_t>(row.data(), id);
  store_le<uint32_t>(row.data() + 4, ~id);
  return row;
}

class InferenceTest : public ::testing::Test {
 protected:
  // Every test starts from a booted chip, and it must end without the chip having counted an
  // error.
  void SetUp() override { t_.boot(); }
  void TearDown() override { EXPECT_EQ(t_->stats().errors(), 0u); }

  // Slot cp goes in word 4 and the buffer set in word 5; the firmware requires word 6 (byte 24) to
  // be 1.
  TestChip::Response infer_vision(uint32_t cp, uint32_t set, uint32_t one = 1) {
    return t_.call(
        TestChip::request(0xABCD0100, VisionSlots::kInferCode, {{4, cp}, {5, set}, {6, one}}));
  }
  std::vector<uint8_t> read(uint64_t addr, size_t n) {
    std::vector<uint8_t> b(n);
    t_->read(addr, b.data(), n);
    return b;
  }
  template <typename T>
  std::vector<T> read_as(uint64_t addr, size_t n) {
    std::vector<T> v(n);
    t_->read(addr, v.data(), n * sizeof(T));
    return v;
  }
  // An LLM step: prompt (0x112) or token (0x113) with the request words the service fills.
  TestChip::Response llm_step(bool prompt, uint32_t active, uint32_t option = 0, bool first = true,
                              bool aux = false) {
    // For a prompt, word 7 is the row or id count; for a token step it is the history length the
    // host expects. A token step carries its id count in word 15, a prompt its first flag in word
    // 14 (0 appends to the history), and a 3 in word 16 asks for the auxiliary proposal words.
    std::vector<std::pair<int, uint32_t>> w = {{6, 1}, {7, prompt ? option : active}};
    if (prompt) {
      w.push_back({14, first ? 1u : 0u});
    } else {
      w.push_back({15, option});
    }
    if (aux) {
      w.push_back({16, 3});
    }
    TestChip::Request req = TestChip::request(0xABCD0200, prompt ? 0x112 : 0x113);
    for (const auto& [i, v] : w) {
      req[static_cast<size_t>(i)] = v;
    }
    return t_.call(req);
  }
  // Code 0x114 copies request words 4 to 15 into the configuration. A 1 in a post word makes the
  // chip sample the next tokens; a pre word other than 1 makes it read and check the host's
  // embedding rows.
  void configure(uint32_t token_post, uint32_t token_pre, uint32_t prompt_post,
                 uint32_t prompt_pre) {
    const auto rsp = t_.call(TestChip::request(
        0xABCD0300, 0x114,
        {{4, 3}, {8, token_post}, {9, token_pre}, {10, prompt_post}, {11, prompt_pre}}));
    ASSERT_EQ(rsp[4], kHifPositive);
  }

  TestChip t_;
};

TEST(VisionRefTest, HashAndOutputsOfKnownInputs) {
  const std::string foobar = "foobar";
  EXPECT_EQ(ref::fnv1a32({}), 0x811C9DC5u);
  EXPECT_EQ(ref::fnv1a32({reinterpret_cast<const uint8_t*>("a"), 1}), 0xE40C292Cu);
  EXPECT_EQ(ref::fnv1a32({reinterpret_cast<const uint8_t*>(foobar.data()), foobar.size()}),
            0xBF9CF968u);

  VisionModel pattern;
  pattern.header.in_size = 6;
  pattern.header.seed = 1;
  pattern.outputs = {{0, 5}, {8, 2}};
  const std::vector<uint8_t> in(foobar.begin(), foobar.end());
  const auto outs = ref::vision_outputs(pattern, in);
  ASSERT_EQ(outs.size(), 2u);
  // Hash 0xBF9CF968: bytes 68 F9 9C BF; output 0 XORs with j + 1, output 1 with j + 32.
  EXPECT_EQ(outs[0], (std::vector<uint8_t>{0x68 ^ 1, 0xF9 ^ 2, 0x9C ^ 3, 0xBF ^ 4, 0x68 ^ 5}));
  EXPECT_EQ(outs[1], (std::vector<uint8_t>{0x68 ^ 32, 0xF9 ^ 33}));

  VisionModel echo = pattern;
  echo.header.kind = kSimVisionEcho;
  echo.header.in_size = 4;
  const auto echoed = ref::vision_outputs(echo, in);
  EXPECT_EQ(echoed[0], (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'f'}));
  EXPECT_EQ(echoed[1], (std::vector<uint8_t>{'o', 'o'}));  // continues after output 0's 5 bytes
  // A short input reads as zeros past its end; an output longer than the input repeats it from
  // where the outputs before it stopped; no input gives zeros.
  echo.header.in_size = 3;
  // The input x y is padded with a zero to in_size 3, giving the run x y 0. Output 0 takes x y;
  // output 1 continues with 0 and then repeats the run: 0 x y 0 x y 0 x.
  echo.outputs = {{0, 2}, {8, 8}};
  const std::vector<uint8_t> short_in = {'x', 'y'};
  const auto wrapped = ref::vision_outputs(echo, short_in);
  EXPECT_EQ(wrapped[0], (std::vector<uint8_t>{'x', 'y'}));
  EXPECT_EQ(wrapped[1], (std::vector<uint8_t>{0, 'x', 'y', 0, 'x', 'y', 0, 'x'}));
  echo.header.in_size = 0;
  EXPECT_EQ(ref::vision_outputs(echo, in)[1], std::vector<uint8_t>(8, 0));
  // A model without a descriptor takes 1 cycle; the opaque vision model test relies on this.
  EXPECT_EQ(ref::vision_cycles(pattern), kSimVisionDefaultCycles);
  EXPECT_EQ(ref::vision_cycles(std::nullopt), 1u);
}

TEST(LlmRefTest, TargetsChainsAndLogitRows) {
  SimLlmDescriptor succ;
  const std::vector<uint32_t> h = {10, 20};
  EXPECT_EQ(ref::llm_target(h, succ, 1000), 52u);  // 1*10 + 2*20 + 2
  // Then 1*10 + 2*20 + 3*52 + 3 = 209, 1*10 + 2*20 + 3*52 + 4*209 + 4 = 1046 mod 1000 = 46.
  EXPECT_EQ(ref::greedy_chain(h, succ, 1000, 2, 999, 3), (std::vector<uint32_t>{52, 209, 46}));
  // The chain includes eos and stops after it, so eos 209 ends it after two tokens even though the
  // budget is 10.
  EXPECT_EQ(ref::greedy_chain(h, succ, 1000, 2, 209, 10), (std::vector<uint32_t>{52, 209}));

  SimLlmDescriptor script;
  script.rule = kSimLlmScript;
  script.script_len = 3;
  script.script[0] = 7;
  script.script[1] = 8;
  script.script[2] = 2;
  // With prompt_len 2, the script index is the number of tokens generated so far. The chain reads
  // 7, 8, 2 and stops at eos 2; with eos 99 it stays on the last entry, 2.
  EXPECT_EQ(ref::greedy_chain(h, script, 1000, 2, 2, 10), (std::vector<uint32_t>{7, 8, 2}));
  EXPECT_EQ(ref::greedy_chain(h, script, 1000, 2, 99, 5), (std::vector<uint32_t>{7, 8, 2, 2, 2}));

  // Proposals: the chain, replaced by its successor from spec_accept on.
  SimLlmDescriptor one = succ;
  one.spec_accept = 1;
  // The default descriptor accepts all three proposals, so they equal the greedy chain.
  EXPECT_EQ(ref::proposals(h, succ, 1000, 2), (std::array<uint32_t, 3>{52, 209, 46}));
  const auto d = ref::proposals(h, one, 1000, 2);
  EXPECT_EQ(d[0], 52u);
  // 209 + 1: from index 1 on, each proposal is its target plus one, and later targets use the
  // altered history: (10 + 40 + 156 + 840 + 4) mod 1000 = 50, plus 1.
  EXPECT_EQ(d[1], 210u);
  EXPECT_EQ(d[2], (10 + 40 + 3 * 52 + 4 * 210 + 4 + 1) % 1000u);

  // For target 998 and limit 1000, entries 998, 999, 0 and 1 get 1000000, 900000, 800000 and
  // 700000. Entries past the vocabulary of 1000 keep the floor; the rest get the floor plus 0 to 7
  // from their index.
  const auto row = ref::logit_row_i32(998, 1000, 1000, 1010);
  EXPECT_EQ(row[998], 1000000);
  EXPECT_EQ(row[999], 900000);
  EXPECT_EQ(row[0], 800000);  // wraps at the id limit
  EXPECT_EQ(row[1], 700000);
  EXPECT_EQ(row[1005], -1000000);  // beyond the vocabulary
  EXPECT_EQ(row[5], -1000000 + static_cast<int32_t>((5u * 2654435761u) >> 29));
  // 16-bit rows use a top of 8000 and a step of 1000, so target 3 fills entries 3 to 6 with 8000
  // down to 5000.
  const auto row16 = ref::logit_row_i16(3, 1000, 1000, 1000);
  EXPECT_EQ(row16[3], 8000);
  EXPECT_EQ(row16[6], 5000);
  EXPECT_EQ(row16[7], -8000 + static_cast<int32_t>((7u * 2654435761u) >> 29));

  // The host's sampler sees three clear candidates.
  const std::vector<float> values(row.begin(), row.end());
  std::vector<float> kept;
  std::vector<uint32_t> positions;
  llm::top_k_filter(values, 3, &kept, &positions);
  EXPECT_EQ(positions, (std::vector<uint32_t>{998, 999, 0}));
  const auto p = llm::softmax(kept);
  ASSERT_EQ(p.size(), 3u);
  // e^(±1.2247) normalised: 0.72455, 0.21290, 0.06256.
  EXPECT_NEAR(p[0], 0.7246, 1e-4);
  EXPECT_NEAR(p[1], 0.2129, 1e-4);
  EXPECT_NEAR(p[2], 0.0626, 1e-4);

  const std::vector<uint8_t> generated = table_row(151643, 64);
  // A table row yields its own id even above the limit of 1000; any other row yields its hash
  // modulo the limit.
  EXPECT_EQ(ref::row_id(generated, 1000), 151643u);
  const std::vector<uint8_t> other(64, 1);
  EXPECT_EQ(ref::row_id(other, 1000), ref::fnv1a32(other) % 1000);
}

TEST_F(InferenceTest, VisionInferenceWritesThePredictedOutputsOfEachBufferSet) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t cp;
  };
  const Case cases[] = {{"pattern", kSimVisionPattern, 5}, {"echo", kSimVisionEcho, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each kind gets its own slot and model area, with a 300-byte input and outputs of 100 and 40
    // bytes.
    const PlacedVision p = place_vision(t_, {300}, {100, 40}, {c.kind, 900, 5}, 0x70 + c.cp,
                                        kModelBase + 0x10000000 * c.cp);
    ASSERT_EQ(load_vision(t_, p.context, c.cp)[10], kHifPositive);
    // The expectations come from the model as the firmware parsed it, so they follow whatever was
    // loaded.
    const VisionModel model = *t_->blocks().vision().slot(c.cp)->model;
    for (uint32_t set = 0; set < 3; ++set) {
      // The seed also depends on the kind, so the two models see different inputs.
      const auto in = bytes_of(300, set + c.kind * 10);
      t_->write(p.inputs[set], in.data(), in.size());
      const auto rsp = infer_vision(c.cp, set);
      EXPECT_EQ(rsp[0], 0xABCD0100u);
      EXPECT_EQ(rsp[7], 900u);
      EXPECT_EQ(rsp[10], set + 1);  // inferences of the slot so far
      EXPECT_EQ(rsp[11], 0u);
      EXPECT_EQ(rsp[12], kHifPositive);
      const auto expected = ref::vision_outputs(model, in);
      EXPECT_EQ(read(p.outputs[set], 100), expected[0]);
      EXPECT_EQ(read(p.outputs[set] + 100, 40), expected[1]);
    }
  }
  // A load of the same context keeps the count; another context starts it again.
  const PlacedVision p =
      place_vision(t_, {300}, {100, 40}, {0, 900, 5}, 0x75, kModelBase + 0x50000000);
  EXPECT_EQ(load_vision(t_, p.context, 5)[10], kHifAlreadyHeld);
  // Slot 5 served its three buffer sets, so this inference is its fourth.
  EXPECT_EQ(infer_vision(5, 0)[10], 4u);
  const PlacedVision q =
      place_vision(t_, {300}, {100, 40}, {0, 900, 6}, 0x79, kModelBase + 0x70000000);
  ASSERT_EQ(load_vision(t_, q.context, 5)[10], kHifPositive);
  EXPECT_EQ(infer_vision(5, 0)[10], 1u);
}

// Echo outputs are the input's runs, however the output area lies: big outputs (copied within
// chip memory in pieces, one wrapping round the input), and output areas overlapping the input
// from above and from below (read whole before any output is written).
TEST_F(InferenceTest, EchoOutputsAreTheInputWhereverTheOutputAreaLies) {
  struct Case {
    const char* name;
    std::vector<int32_t> in;
    std::vector<int32_t> out;
    int64_t output_at;  // from the input; 0 for the set's own output area
  };
  const Case cases[] = {{"apart, big", {200000}, {150000, 180000}, 0},
                        {"overlapping from above", {200000}, {150000, 100000}, 16},
                        {"overlapping from below", {200000}, {150000, 100000}, -16}};
  uint32_t cp = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacedVision p = place_vision(t_, c.in, c.out, {kSimVisionEcho, 900, 5}, 0x60 + cp,
                                  kModelBase + 0x10000000 * cp);
    // A nonzero offset puts output 0 16 bytes above or below the input's start, so the outputs
    // overlap the input.
    const uint64_t out_addr =
        c.output_at == 0 ? p.outputs[0] : p.inputs[0] + static_cast<uint64_t>(c.output_at);
    // The output address is rewritten in the context before the load, so buffer set 0's outputs
    // start there.
    store_le<uint64_t>(p.context.data() + vision_context::kOutputs, out_addr);
    ASSERT_EQ(load_vision(t_, p.context, cp)[10], kHifPositive);
    const VisionModel model = *t_->blocks().vision().slot(cp)->model;
    const auto in = bytes_of(static_cast<size_t>(c.in[0]), cp);
    t_->write(p.inputs[0], in.data(), in.size());
    ASSERT_EQ(infer_vision(cp, 0)[12], kHifPositive);
    const auto expected = ref::vision_outputs(model, in);
    uint64_t at = out_addr;
    // The outputs lie back to back from out_addr, so each is checked where the previous one ended.
    for (size_t k = 0; k < expected.size(); ++k) {
      EXPECT_EQ(read(at, expected[k].size()), expected[k]) << "output " << k;
      at += expected[k].size();
    }
    ++cp;
  }
}

TEST_F(InferenceTest, OpaqueVisionModelAnswersWithoutWriting) {
  // An opaque model still answers positively, with 1 cycle and a served count of 1, and leaves the
  // marked output area unchanged.
  const PlacedVision p = place_vision(t_, {16}, {16}, {}, 5, kModelBase, false);
  ASSERT_EQ(load_vision(t_, p.context, 1)[10], kHifPositive);
  const std::vector<uint8_t> marks(16, 0xEE);
  t_->write(p.outputs[2], marks.data(), marks.size());
  const auto rsp = infer_vision(1, 2);
  EXPECT_EQ(rsp[12], kHifPositive);
  EXPECT_EQ(rsp[7], 1u);
  EXPECT_EQ(rsp[10], 1u);
  EXPECT_EQ(read(p.outputs[2], 16), marks);
}

TEST_F(InferenceTest, VisionInferenceRefusals) {
  const PlacedVision p = place_vision(t_, {32}, {32}, {}, 5, kModelBase);
  ASSERT_EQ(load_vision(t_, p.context, 2)[10], kHifPositive);
  struct Case {
    const char* name;
    uint32_t cp, set, one;
    uint32_t status;
  };
  const Case cases[] = {
      {"empty slot", 3, 0, 1, kHifNotLoaded},      {"slot 0", 0, 0, 1, kHifSlotOutOfRange},
      {"slot 128", 128, 0, 1, kHifSlotOutOfRange}, {"buffer set 3", 2, 3, 1, kHifBadBufferSet},
      {"word 24 not 1", 2, 0, 0, kHifMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rsp = infer_vision(c.cp, c.set, c.one);
    EXPECT_EQ(rsp[0], 0xABCD0100u);
    // A refusal leaves every response word zero except the status in word 12.
    for (size_t w = 1; w < rsp.size(); ++w) {
      EXPECT_EQ(rsp[w], w == 12 ? c.status : 0u) << "word " << w;
    }
  }
  // One armed fault for code 0x102 replaces the status with its argument and runs nothing; the
  // next request is then served as the slot's first.
  FaultArming arming = FaultArming::times(1);
  arming.code = 0x102;
  arming.args = {0xFAB0DEAD};
  t_->faults().arm("hif.status", arming);
  const auto rsp = infer_vision(2, 0);
  EXPECT_EQ(rsp[12], 0xFAB0DEADu);
  EXPECT_EQ(rsp[10], 0u);
  EXPECT_EQ(t_->blocks().vision().slot(2)->served, 0u);  // nothing was run
  EXPECT_EQ(infer_vision(2, 0)[10], 1u);
}

TEST_F(InferenceTest, V1PromptAndTokenWriteTheTargetsLogitRow) {
  // Type 2 (16-bit rows of 8192 bytes): ids 10 and 20 give S = 50, n = 2, target 52.
  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV1Single, {}))[10], kHifPositive);
  for (const auto& [i, id] : {std::pair{0, 10u}, std::pair{1, 20u}}) {
    const auto row = table_row(id, kV1RowBytes);
    t_->write(kInputAddr + i * kV1RowBytes, row.data(), row.size());
  }
  // Option 2 is the row count in word 7.
  auto rsp = llm_step(true, 0, 2);
  EXPECT_EQ(rsp[0], 0xABCD0200u);
  EXPECT_EQ(rsp[12], kHifPositive);
  // Word 7 carries the model's prompt cycle count and word 10 its served steps.
  EXPECT_EQ(rsp[7], 500000u);
  EXPECT_EQ(rsp[10], 1u);
  auto out = read_as<int16_t>(kFinalOutput, kV1LogitEntries);
  EXPECT_EQ(out[52], 8000);
  EXPECT_EQ(out[53], 7000);
  EXPECT_EQ(out, ref::logit_row_i16(52, 151936, 151936, kV1LogitEntries));

  // The token step's row is the drawn token: history 10, 20, 52.
  const auto row = table_row(52, kV1RowBytes);
  t_->write(kInputAddr, row.data(), row.size());
  rsp = llm_step(false, 3);
  EXPECT_EQ(rsp[7], 50000u);
  EXPECT_EQ(rsp[10], 2u);
  out = read_as<int16_t>(kFinalOutput, kV1LogitEntries);
  // (10 + 40 + 3 * 52 + 3) mod 151936 = 209.
  EXPECT_EQ(out[209], 8000);
  EXPECT_EQ(t_->blocks().llm().snapshot().model->history, (std::vector<uint32_t>{10, 20, 52}));
}

TEST_F(InferenceTest, V1DynamicPromptReadsItsTokenWindowAndChecksTheScaleFill) {
  gen::SimLlmOptions sim;
  sim.rule = 1;
  sim.script = {77, 151643};
  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV1Dynamic, sim))[10], kHifPositive);
  // Three rows; the third is not a table row and is taken by its hash.
  for (uint32_t i = 0; i < 3; ++i) {
    const auto row = i < 2 ? table_row(100 + i, kV1DynamicRowBytes) : bytes_of(4096, 3);
    t_->write(kInputAddr + i * kV1DynamicRowBytes, row.data(), row.size());
  }
  // Three rows are read; the script rule gives 77 as the first generated token.
  auto rsp = llm_step(true, 0, 3);
  ASSERT_EQ(rsp[12], kHifPositive);
  EXPECT_EQ(t_->stats().soft_kv_fill, 1u);  // the host did not fill the scale area
  const auto h = t_->blocks().llm().snapshot().model->history;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2], ref::fnv1a32(bytes_of(4096, 3)) % 151936);
  auto out = read_as<int32_t>(kFinalOutput, kV1LogitEntries);
  EXPECT_EQ(out, ref::logit_row_i32(77, 151936, 151936, kV1LogitEntries));

  const std::vector<uint8_t> fill(0x10000, 0x14);  // [ks_addr, scratch_addr)
  t_->write(kLlmBase + 0xF0000, fill.data(), fill.size());
  // Only the first and last byte of the area are checked; both are now 0x14, so the count stays at
  // 1.
  ASSERT_EQ(llm_step(true, 0, 3)[12], kHifPositive);
  EXPECT_EQ(t_->stats().soft_kv_fill, 1u);
  const auto row = table_row(77, kV1DynamicRowBytes);
  t_->write(kInputAddr, row.data(), row.size());
  // After the token step the history has four entries against a prompt of three, so the script
  // index is 1, which is 151643.
  ASSERT_EQ(llm_step(false, 3)[12], kHifPositive);
  out = read_as<int32_t>(kFinalOutput, kV1LogitEntries);
  EXPECT_EQ(out[151643], 1000000);  // the script's end
}

TEST_F(InferenceTest, V2LogitsPathWritesRowsAuxWordsAndPosition) {
  gen::SimLlmOptions sim;
  sim.spec_accept = 1;
  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, sim, /*speculative=*/true))[10],
            kHifPositive);
  const std::vector<uint32_t> ids = {5, 6, 7};
  t_->write(kIpAddr, ids.data(), 12);
  // Three ids in word 7, a first prompt, and the auxiliary words asked for.
  auto rsp = llm_step(true, 0, 3, true, true);
  ASSERT_EQ(rsp[12], kHifPositive);
  EXPECT_EQ(rsp[9], 1u);  // W
  SimLlmDescriptor d;
  d.spec_accept = 1;
  // The same spec_accept as the model's options, so the proposals match the firmware's.
  const auto props = ref::proposals(ids, d, 4096, 3);
  std::vector<uint32_t> with = ids;
  // Row r holds the logits for the target after the prompt and the first r proposals; the fourth
  // row has no proposal after it.
  for (uint32_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    const uint32_t target = ref::llm_target(with, d, 4096, 3);
    EXPECT_EQ(read_as<int32_t>(kFinalOutput + 4ull * 4096 * r, 4096),
              ref::logit_row_i32(target, 4096, 4096, 4096));
    if (r < 3) {
      with.push_back(props[r]);
    }
  }
  // The three proposals, then the descriptor's proposal_q three times.
  EXPECT_EQ(read_as<uint32_t>(kScratch, 6),
            (std::vector<uint32_t>{props[0], props[1], props[2], 500, 500, 500}));
  EXPECT_EQ(read_as<uint32_t>(kL2mPos, 1)[0], 1u);

  // A host drawing greedily accepts spec_accept proposals and takes one token more.
  std::vector<uint32_t> drawn;
  for (uint32_t r = 0; r < 4; ++r) {
    const auto row = read_as<int32_t>(kFinalOutput + 4ull * 4096 * r, 4096);
    drawn.push_back(static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin()));
    // Drawing stops at the first token that differs from its proposal. With spec_accept 1, row 1's
    // target differs from d[1], which is that target plus one, so two tokens are drawn.
    if (r == 3 || drawn.back() != props[r]) {
      break;
    }
  }
  EXPECT_EQ(drawn, ref::greedy_chain(ids, d, 4096, 3, UINT32_MAX, 2));

  // The token step sends the drawn tokens back: the history grows by them.
  t_->write(kIpAddr, drawn.data(), drawn.size() * 4);
  // Word 7 is 3, the history length after the prompt, so soft_position stays at 0.
  rsp = llm_step(false, 3, static_cast<uint32_t>(drawn.size()));
  ASSERT_EQ(rsp[12], kHifPositive);
  EXPECT_EQ(t_->stats().soft_position, 0u);
  with = ids;
  with.insert(with.end(), drawn.begin(), drawn.end());
  EXPECT_EQ(read_as<int32_t>(kFinalOutput, 4096),
            ref::logit_row_i32(ref::llm_target(with, d, 4096, 3), 4096, 4096, 4096));
  EXPECT_EQ(read_as<uint32_t>(kL2mPos, 1)[0], 1u);  // slot 0 of the first token step, W 1
  // An active-token word that is not the history length is counted, not refused.
  ASSERT_EQ(llm_step(false, 3, 1)[12], kHifPositive);
  EXPECT_EQ(t_->stats().soft_position, 1u);
}

TEST_F(InferenceTest, V2DeviceSamplingPlacesTheChainInTheRing) {
  gen::SimLlmOptions sim;
  // A ring of two puts successive token steps at slots 0, 4, 0.
  sim.spec_accept = 2;
  sim.ring_len = 2;
  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, sim, /*speculative=*/true))[10],
            kHifPositive);
  // All four words are 1: the chip samples and looks up the rows itself on both steps.
  configure(1, 1, 1, 1);
  SimLlmDescriptor d;
  d.spec_accept = 2;
  std::vector<uint32_t> h = {40, 41};
  t_->write(kIpAddr, h.data(), 8);
  auto rsp = llm_step(true, 0, 2);
  ASSERT_EQ(rsp[12], kHifPositive);
  EXPECT_EQ(rsp[9], 1u);
  // The prompt writes a chain of one token, zero-padded over the 16-byte area.
  EXPECT_EQ(read_as<uint32_t>(kOpAddr, 4),
            (std::vector<uint32_t>{ref::llm_target(h, d, 4096, 2), 0, 0, 0}));
  std::vector<uint32_t> last = {ref::llm_target(h, d, 4096, 2)};
  for (uint32_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    std::vector<uint32_t> slots(4, 0);
    std::copy(last.begin(), last.end(), slots.begin());
    t_->write(kIpAddr, slots.data(), 16);
    // Word 7 is the history length before these ids, and word 15 is how many there are.
    rsp = llm_step(false, static_cast<uint32_t>(h.size()), static_cast<uint32_t>(last.size()));
    ASSERT_EQ(rsp[12], kHifPositive);
    h.insert(h.end(), last.begin(), last.end());
    const uint32_t w = rsp[9];
    EXPECT_EQ(w, 3u);  // spec_accept + 1
    const uint32_t r = read_as<uint32_t>(kL2mPos, 1)[0];
    // Step 0 uses slot 0, step 1 slot 4, and step 2 wraps back to 0; W is in the low 16 bits.
    EXPECT_EQ(r, (4 * (step % 2)) << 16 | w);
    // Where the service reads them: op_addr + 4 * ((R - W) >> 16).
    const auto chain = ref::greedy_chain(h, d, 4096, 2, UINT32_MAX, w);
    const auto got = read_as<uint32_t>(kOpAddr + 4ull * ((r - w) >> 16), w);
    EXPECT_EQ(got, chain);
    last = got;
  }
  EXPECT_EQ(t_->stats().soft_position, 0u);
  EXPECT_EQ(t_->stats().soft_host_rows, 0u);  // the chip looked the rows up itself
}

TEST_F(InferenceTest, V2HostRowsThatDoNotMatchTheIdsAreCounted) {
  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, {}))[10], kHifPositive);
  // All zeros: the host supplies the rows and does its own drawing.
  configure(0, 0, 0, 0);
  const std::vector<uint32_t> ids = {9, 10};
  t_->write(kIpAddr, ids.data(), 8);
  for (uint32_t i = 0; i < 2; ++i) {
    const auto row = table_row(ids[i], 64);
    t_->write(kInputAddr + 64 * i, row.data(), row.size());
  }
  ASSERT_EQ(llm_step(true, 0, 2)[12], kHifPositive);
  EXPECT_EQ(t_->stats().soft_host_rows, 0u);
  const auto wrong = table_row(11, 64);
  t_->write(kInputAddr + 64, wrong.data(), wrong.size());
  // One mismatching row makes the step count once.
  ASSERT_EQ(llm_step(true, 0, 2)[12], kHifPositive);
  EXPECT_EQ(t_->stats().soft_host_rows, 1u);
  // A follow-up prompt appends to the history.
  ASSERT_EQ(llm_step(true, 0, 2, /*first=*/false)[12], kHifPositive);
  EXPECT_EQ(t_->blocks().llm().snapshot().model->history, (std::vector<uint32_t>{9, 10, 9, 10}));
}

TEST_F(InferenceTest, LlmStepRefusals) {
  EXPECT_EQ(llm_step(true, 0, 1)[12], kHifNotLoaded);
  EXPECT_EQ(llm_step(false, 1, 1)[12], kHifNotLoaded);
  ASSERT_EQ(load_llm(t_, gen::sim_llm_model(LlmKind::kV2, {}))[10], kHifPositive);
  EXPECT_EQ(llm_step(false, 0, 0)[12], kHifMalformed);  // no ids
  EXPECT_EQ(llm_step(false, 0, 5)[12], kHifMalformed);  // more than four
  // 4097 ids are more than the model's prompt id area holds.
  EXPECT_EQ(llm_step(true, 0, 4097)[12], kHifMalformed);
  for (const uint32_t code : {0x112u, 0x113u}) {
    SCOPED_TRACE(code);
    // Each code is armed once; without an argument the status becomes kHifInjected.
    FaultArming arming = FaultArming::times(1);
    arming.code = code;
    t_->faults().arm("hif.status", arming);
    const auto rsp = llm_step(code == 0x112, 0, 1);
    for (size_t w = 1; w < rsp.size(); ++w) {
      EXPECT_EQ(rsp[w], w == 12 ? kHifInjected : 0u) << "word " << w;
    }
  }
  // None of the refused or injected steps counts as served.
  EXPECT_EQ(t_->blocks().llm().snapshot().model->served, 0u);
}

}  // namespace
}  // namespace vlt::zeu::platform::oxa2sim
