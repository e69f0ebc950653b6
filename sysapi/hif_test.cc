/*
 * Tests the host-interface helpers against fake register I/O and hand-built packets. Getters are
 * checked for the addresses they read and their masking, and the room and readiness rules at their
 * boundaries. Each encoder's 128 bytes are compared whole with a packet that packet_of assembles
 * byte by byte, so a stray or missing field fails. The LLM cases cover every listed model and
 * request type, and the verdict cases plant the status at its code's offset among wrong words.
 */
#include "sysapi/hif.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "oxadevice/fake_oxa_io.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::sysapi {
namespace {

using oxadevice::testing::FakeOxaIO;

// Counts overlapping occurrences too, since each search restarts one byte after the previous hit.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

using Getter = int (*)(const ChipHandle&, uint32_t, uint32_t*);

TEST(HifQueues, GettersReadTheirRegisterAndMaskIt) {
  struct Case {
    const char* name;
    Getter get;
    uint32_t base;
    uint32_t mask;
  };
  const Case cases[] = {
      {"request occupancy", hif_get_req_occupancy, 0x10001004, 0x3FFF},
      {"request depth", hif_get_req_depth, 0x10000A04, 0xFFF},
      {"response occupancy", hif_get_rsp_occupancy, 0x10001104, 0x3FFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = FakeOxaIO::make();
    // Queue 6 sits 24 bytes above the base and queue 63 sits 252 bytes above it. The planted high
    // bits show the mask: occupancy reads 0x25 and 0x1678, depth 0x25 and 0x678.
    io->set_word(c.base + 4 * 6, 0xFFFF0025);
    io->set_word(c.base + 4 * 63, 0x12345678);
    uint32_t out = 0;
    ASSERT_EQ(c.get(io, 6, &out), 0);
    EXPECT_EQ(out, 0xFFFF0025 & c.mask);
    ASSERT_EQ(c.get(io, 63, &out), 0);
    EXPECT_EQ(out, 0x12345678 & c.mask);
    const auto calls = io->take_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, FakeOxaIO::Op::kRegRead);
    EXPECT_EQ(calls[0].address, c.base + 24);
    EXPECT_EQ(calls[1].address, c.base + 252);

    // Queue 64 is refused with one line, nothing read and the output untouched.
    fakes::StdoutCapture out_capture;
    // The sentinel proves the refused call leaves *out alone. The capture starts before the call,
    // so the single error line is all that reaches stdout.
    out = 0xDEADBEEF;
    EXPECT_EQ(c.get(io, 64, &out), -3);
    EXPECT_EQ(out, 0xDEADBEEFu);
    EXPECT_TRUE(io->take_calls().empty());
    const std::string text = out_capture.text();
    EXPECT_EQ(text, "[SYSAPI_HIF] ERROR : Invalid Param\n");
    EXPECT_EQ(count_of(text, "\n"), 1u);
  }
}

TEST(HifQueues, RoomAndReadiness) {
  struct Case {
    uint32_t occupancy;
    uint32_t depth;
    bool fits;
  };
  // The limit is depth * 4 - 32 words: 0 at 8 rows, 32 at 16 rows and 224 at 64 rows, with cases
  // on each side of it.
  const Case room[] = {
      // Eight rows hold exactly one request: only an empty FIFO takes it.
      {0, 8, true},
      {1, 8, false},
      {32, 8, false},
      // Sixteen rows: room while at most 32 words wait.
      {0, 16, true},
      {32, 16, true},
      {33, 16, false},
      {64, 16, false},
      {224, 64, true},
      {225, 64, false},
  };
  for (const Case& c : room) {
    SCOPED_TRACE(testing::Message() << "occupancy " << c.occupancy << " depth " << c.depth);
    EXPECT_EQ(hif_request_fits(c.occupancy, c.depth), c.fits);
  }
  // A response is ready only once all 16 of its words wait, so 15 is not enough.
  EXPECT_FALSE(hif_response_ready(0));
  EXPECT_FALSE(hif_response_ready(15));
  EXPECT_TRUE(hif_response_ready(16));
  EXPECT_TRUE(hif_response_ready(32));
}

TEST(HifPackets, FieldsAreLittleEndianAndBounded) {
  hif_req_t req{};
  // Byte 20 holds the lowest byte 0xEF and byte 27 the highest, so word 6 (bytes 24..27) is the
  // upper half.
  req.set_u64(20, 0x0123456789ABCDEFull);
  EXPECT_EQ(req.bytes[20], 0xEF);
  EXPECT_EQ(req.bytes[27], 0x01);
  EXPECT_EQ(req.u32(20), 0x89ABCDEFu);
  EXPECT_EQ(req.word(6), 0x01234567u);
  req.set_code(0x0211);
  EXPECT_EQ(req.bytes[4], 0x11);
  EXPECT_EQ(req.bytes[5], 0x02);
  // A field reaching past the packet is neither written nor read.
  req.set_u32(126, 0xFFFFFFFF);
  EXPECT_EQ(req.bytes[126], 0);
  EXPECT_EQ(req.u64(124), 0u);
  req.set_u32(124, 0xA1B2C3D4);
  EXPECT_EQ(req.word(31), 0xA1B2C3D4u);

  hif_rsp_t rsp{};
  for (size_t i = 0; i < kHifResponseWords; ++i) {
    rsp.set_word(i, 0xFFFFFFFF);
  }
  EXPECT_EQ(rsp.u64(64), 0u);  // the record's last 8 bytes stay 0
  EXPECT_EQ(hif_rsp_t::kReadBytes, 64u);
}

struct Field {
  size_t offset;
  size_t width;
  uint64_t value;
};

// The packet that the fields describe: zero elsewhere.
hif_req_t packet_of(uint32_t cmd_id, uint16_t code, const std::vector<Field>& fields) {
  // Builds the expected bytes by shifting, without the PacketBytes setters, so a byte-order
  // mistake in the setters shows up as a mismatch.
  hif_req_t req{};
  for (size_t i = 0; i < 4; ++i) {
    req.bytes[i] = static_cast<uint8_t>(cmd_id >> (8 * i));
  }
  req.bytes[4] = static_cast<uint8_t>(code);
  req.bytes[5] = static_cast<uint8_t>(code >> 8);
  for (const Field& f : fields) {
    for (size_t i = 0; i < f.width; ++i) {
      req.bytes[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
    }
  }
  return req;
}

TEST(HifPackets, EncodersPutEachFieldAtItsOffset) {
  zq_llm_cfg_upd_req_t config{};
  config.top_k = 40;
  config.top_p = 0.9f;
  config.temperature = 0.7f;
  config.repeat_penalty = 1.1f;
  config.target_token_post_mcp = 1;
  config.target_token_pre_mcp = 2;
  config.target_prompt_post_mcp = 3;
  config.target_prompt_pre_mcp = 4;
  for (size_t i = 0; i < sizeof config.reserved; ++i) {
    config.reserved[i] = static_cast<uint8_t>(0xA0 + i);
  }
  // The floats are compared through the bit patterns the encoder sends. The 16 reserved bytes
  // follow at 48..63 as 0xA0..0xAF.
  std::vector<Field> config_fields = {
      {16, 4, 40},
      {20, 4, std::bit_cast<uint32_t>(0.9f)},
      {24, 4, std::bit_cast<uint32_t>(0.7f)},
      {28, 4, std::bit_cast<uint32_t>(1.1f)},
      {32, 4, 1},
      {36, 4, 2},
      {40, 4, 3},
      {44, 4, 4},
  };
  for (size_t i = 0; i < 16; ++i) {
    config_fields.push_back({48 + i, 1, 0xA0 + i});
  }

  struct Case {
    const char* name;
    hif_req_t actual;
    hif_req_t expected;
    int status_offset;
  };
  // Every expected packet has cmd_id 0 except the power state, whose state 2 is also its cmd_id.
  // Each case also pins its status offset of 40, 48 or 16.
  const Case cases[] = {
      {"vision load", hif_req_vision_load(7, 0x8E000000),
       packet_of(0, 0x100, {{16, 4, 7}, {20, 8, 0x8E000000}}), 40},
      {"vision unload", hif_req_vision_unload(7), packet_of(0, 0x101, {{16, 4, 7}}), 40},
      {"vision inference", hif_req_vision_infer(7, 2),
       packet_of(0, 0x102, {{16, 4, 7}, {20, 4, 2}, {24, 4, 1}}), 48},
      {"LLM load", hif_req_llm_load(),
       packet_of(0, 0x110, {{20, 8, 0x90000000}, {40, 4, 1860}, {44, 4, 140}}), 40},
      {"LLM unload", hif_req_llm_unload(), packet_of(0, 0x111, {{20, 8, 0x90000000}}), 40},
      {"LLM prompt", hif_req_llm_prompt(77, 1, 3),
       packet_of(0, 0x112, {{24, 4, 1}, {28, 4, 77}, {56, 4, 1}, {64, 4, 3}}), 48},
      {"LLM token", hif_req_llm_token(78, 5, 3),
       packet_of(0, 0x113, {{24, 4, 1}, {28, 4, 78}, {60, 4, 5}, {64, 4, 3}}), 48},
      {"LLM configuration", hif_req_llm_config(config), packet_of(0, 0x114, config_fields), 16},
      {"MCP throttle", hif_req_mcp_throttle(1, 1000000, 663, 225),
       packet_of(0, 0x120, {{16, 4, 1}, {20, 4, 1000000}, {24, 4, 663}, {28, 4, 225}}), 16},
      {"power state", hif_req_power_state(2), packet_of(2, 0x211, {{16, 4, 2}}), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual.bytes, c.expected.bytes);
    EXPECT_EQ(hif_status_offset(c.actual.code()), c.status_offset);
  }
  // 0x103 lies between the vision and LLM codes and has no status position.
  EXPECT_EQ(hif_status_offset(0x103), -1);
}

TEST(HifPackets, LlmInferenceCodeModeAndFields) {
  struct Case {
    uint32_t model_type;
    uint32_t request_type;
    uint16_t code;
  };
  // Models 2 and 3 prompt only for request 105, and model 4 only for 107 and 108; every other pair
  // is a token request.
  const Case cases[] = {
      {2, 104, 0x113}, {2, 105, 0x112}, {2, 106, 0x113}, {2, 107, 0x113}, {2, 108, 0x113},
      {3, 104, 0x113}, {3, 105, 0x112}, {3, 106, 0x113}, {3, 107, 0x113}, {3, 108, 0x113},
      {4, 104, 0x113}, {4, 105, 0x113}, {4, 106, 0x113}, {4, 107, 0x112}, {4, 108, 0x112},
  };
  constexpr uint32_t kActive = 21;
  constexpr uint32_t kOption = 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "model type " << c.model_type << " request " << c.request_type);
    EXPECT_EQ(hif_llm_infer_code(c.model_type, c.request_type), c.code);
    // A zero and a non-zero mode word show that mode 3 appears only for model 4. The expected
    // packet is rebuilt from the same rules, with option replacing active tokens in v2 prompts.
    for (const uint32_t mode_word : {0u, 0x10u}) {
      const hif_req_t req =
          hif_req_llm_infer(c.model_type, c.request_type, kActive, kOption, mode_word);
      const bool v2 = c.model_type == 4;
      const uint32_t mode = v2 && mode_word != 0 ? 3 : 0;
      hif_req_t expected{};
      if (c.code == 0x112) {
        const uint32_t first = v2 && c.request_type == 108 ? 0 : 1;
        expected = packet_of(
            0, 0x112, {{24, 4, 1}, {28, 4, v2 ? kOption : kActive}, {56, 4, first}, {64, 4, mode}});
      } else {
        expected = packet_of(
            0, 0x113, {{24, 4, 1}, {28, 4, kActive}, {60, 4, v2 ? kOption : 0}, {64, 4, mode}});
      }
      EXPECT_EQ(req.bytes, expected.bytes) << "mode word " << mode_word;
    }
  }
  EXPECT_EQ(hif_llm_mode(0), 0u);
  EXPECT_EQ(hif_llm_mode(1), 3u);
  // Any non-zero word, even one with only its top bit set, selects mode 3.
  EXPECT_EQ(hif_llm_mode(0x80000000), 3u);
}

TEST(HifPackets, VerdictAtTheCodesStatusPosition) {
  struct Case {
    uint16_t code;
    uint32_t status;
    bool ok;
  };
  // Rows pit the already-loaded word on loads against unload, inference and configuration. They
  // also cover a wrong inference word, 0 versus the FAB0 word for power and throttle, and the
  // unknown code 0x103.
  const Case cases[] = {
      {0x100, 0xFAB0FAB0, true},  {0x100, 0xFAB0FAB1, true},  {0x110, 0xFAB0FAB1, true},
      {0x101, 0xFAB0FAB1, false}, {0x102, 0xFAB0FAB1, false}, {0x114, 0xFAB0FAB1, false},
      {0x102, 0xFAB0E004, false}, {0x120, 0xFAB0FAB0, true},  {0x120, 0, false},
      {0x211, 0, true},           {0x211, 0xFAB0FAB0, false}, {0x112, 0xFAB0FAB0, true},
      {0x103, 0xFAB0FAB0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code << " status 0x" << c.status);
    EXPECT_EQ(hif_status_ok(c.code, c.status), c.ok);
    const int offset = hif_status_offset(c.code);
    hif_rsp_t rsp{};
    for (size_t i = 0; i < kHifResponseWords; ++i) {
      rsp.set_word(i, 0x5A5A5A5A);  // any other position holds a wrong word
    }
    // 0x103 has no status position, so nothing is planted and hif_response_ok must still give
    // false.
    if (offset >= 0) {
      rsp.set_u32(static_cast<size_t>(offset), c.status);
    }
    EXPECT_EQ(hif_response_ok(c.code, rsp), c.ok);
  }
}

}  // namespace
}  // namespace vlt::zeu::sysapi
