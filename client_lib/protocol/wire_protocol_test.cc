/*
 * Pins the binary layout of the client's wire protocol. It covers the 64-byte request and response
 * headers, the fixed-size payload records, and the version and endpoint lists. Compile-time offset
 * checks hold the in-memory structs to the wire offsets. The tests then compare encoded bytes
 * against golden hex strings, read single fields back with a raw little helper, and decode the
 * bytes again. Every decoder is also fed short or inconsistent input and must refuse it with
 * ZQ_INVALID_VALUE instead of reading past the data.
 */
#include "client_lib/protocol/wire_protocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace vlt::zeu::protocol {
namespace {

// Every header field at its wire offset.
static_assert(offsetof(proxy_req, vermagic) == 0);
static_assert(offsetof(proxy_req, req_id) == 8);
static_assert(offsetof(proxy_req, req_type) == 16);
static_assert(offsetof(proxy_req, req_ret_type) == 18);
static_assert(offsetof(proxy_req, marker) == 19);
static_assert(offsetof(proxy_req, payload_size) == 20);
static_assert(offsetof(proxy_req, handle_count) == 28);
// The union starts at byte 32 for every request kind, so members whose first field is at 40 leave
// bytes 32..39 to the endpoint id slot shared with u.ep.
static_assert(offsetof(proxy_req, u.ep.ep_id) == 32);
static_assert(offsetof(proxy_req, u.echo.msg) == 32);
static_assert(offsetof(proxy_req, u.regshm.size) == 32);
static_assert(offsetof(proxy_req, u.regshm.offset) == 40);
static_assert(offsetof(proxy_req, u.unregshm.buf_id) == 32);
static_assert(offsetof(proxy_req, u.refcnt.model_id) == 32);
static_assert(offsetof(proxy_req, u.model_load.en_cache) == 40);
static_assert(offsetof(proxy_req, u.model.model_id) == 40);
static_assert(offsetof(proxy_req, u.power.pow_state) == 40);
static_assert(offsetof(proxy_req, u.infer.model_id) == 40);
static_assert(offsetof(proxy_req, u.infer.llm_phase) == 44);
static_assert(offsetof(proxy_req, u.infer.active_tokens) == 48);
static_assert(offsetof(proxy_req, u.infer.llm_option) == 56);
static_assert(offsetof(proxy_req, u.sondar.addr) == 40);
static_assert(offsetof(proxy_req, u.sondar.value) == 48);
static_assert(offsetof(proxy_req, u.blk.size) == 48);
static_assert(offsetof(proxy_req, u.blk.perf_mode) == 52);
static_assert(offsetof(proxy_req, u.l1.l1_addr) == 40);
static_assert(offsetof(proxy_req, u.l1.l2_addr) == 44);
static_assert(offsetof(proxy_req, u.l1.dlp_num) == 48);
static_assert(offsetof(proxy_req, u.l1.size) == 52);

// The response header's own fields stop at reserved (32..39), and every response union member
// starts at 40, eight bytes later than in the request.
static_assert(offsetof(proxy_resp, resp_id) == 8);
static_assert(offsetof(proxy_resp, resp_type) == 16);
static_assert(offsetof(proxy_resp, resp_ret_type) == 18);
static_assert(offsetof(proxy_resp, marker) == 19);
static_assert(offsetof(proxy_resp, status) == 20);
static_assert(offsetof(proxy_resp, payload_size) == 24);
static_assert(offsetof(proxy_resp, reserved) == 32);
static_assert(offsetof(proxy_resp, u.list.ep_count) == 40);
static_assert(offsetof(proxy_resp, u.ep_status.ep_mask) == 40);
static_assert(offsetof(proxy_resp, u.ep_status.ep_state) == 48);
static_assert(offsetof(proxy_resp, u.model_load.failed_mask) == 40);
static_assert(offsetof(proxy_resp, u.model_load.model_id_t) == 48);
static_assert(offsetof(proxy_resp, u.regshm.buf_id) == 40);
static_assert(offsetof(proxy_resp, u.read.value) == 40);
static_assert(offsetof(proxy_resp, u.read.time_in_ms) == 44);
static_assert(offsetof(proxy_resp, u.access.time_in_ms) == 40);
static_assert(offsetof(proxy_resp, u.infer.ep_id) == 40);
static_assert(offsetof(proxy_resp, u.infer.infer_req_id) == 48);
static_assert(offsetof(proxy_resp, u.infer.expected_wait_time) == 56);
static_assert(offsetof(proxy_resp, u.infer.llm_v2_value) == 60);

// Offsets inside the per-inference statistics block that follows the output data of an inference
// answer, as decoded in InferStats below.
static_assert(offsetof(infer_stats, ep_core_clk) == 20);
static_assert(offsetof(infer_stats, hw_total_cycles) == 36);
static_assert(offsetof(infer_stats, value44) == 44);
static_assert(offsetof(infer_stats, in_xfer_time) == 52);
static_assert(offsetof(infer_stats, queue_submission_time) == 60);
static_assert(offsetof(infer_stats, input_hostbuffer_hash) == 64);
static_assert(offsetof(infer_stats, output_device_hash) == 80);
static_assert(offsetof(infer_stats, value88) == 88);
static_assert(offsetof(infer_stats, bytes104) == 104);
static_assert(offsetof(infer_stats, start_sec) == 120);
static_assert(offsetof(infer_stats, start_nsec) == 128);
static_assert(offsetof(infer_stats, bytes132) == 132);

// Turns each pair of hex digits into one byte, so "0a10" gives {0x0a, 0x10}; a trailing odd digit
// is dropped, and a non-hex pair makes std::stoul throw and fails the test.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Reads a T at any byte offset in host byte order; memcpy avoids an unaligned access, and nothing
// checks that offset + sizeof(T) fits.
template <typename T>
T at(const std::vector<uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Encodes a request or response header into a fresh kHeaderSize buffer; encode's status is
// ignored, so a refused encode shows up as all-zero bytes.
template <typename Header>
std::vector<uint8_t> bytes_of(const Header& h) {
  std::vector<uint8_t> out(kHeaderSize);
  encode(h, std::span<uint8_t, kHeaderSize>(out.data(), kHeaderSize));
  return out;
}

const std::string kMagicHex = "d7d7d7d71015e7de";
// Forty hex digits, so twenty zero bytes: the unused tail of an inference request after model_id
// (44..63).
const std::string kZeros20 = std::string(40, '0');

// Golden layout: magic 0..7, request id little-endian at 8, type at 16, bytes 18 and 19 as
// make_request sets them (2 and 0xFF), payload size 272 = 0x110 at 20, handle count and padding
// 28..31, ep_id at 32, model_id at 40, zeros to 64.
TEST(RequestHeader, GoldenInferenceRequest) {
  proxy_req h = make_request(0x0102030405060708ULL, PROXY_REQ_INFER, 272);
  h.u.infer.ep_id = 1;
  h.u.infer.model_id = 5;
  EXPECT_EQ(bytes_of(h), from_hex(kMagicHex + "0807060504030201" + "6400" + "02" + "ff" +
                                  "1001000000000000" + "00" + "000000" + "0100000000000000" +
                                  "05000000" + kZeros20));
}

// Same layout for a registration: handle_count 1 at 28, size 4096 = 0x1000 at 32, offset 0x20 at
// 40, which shows that u.regshm overlays the endpoint slot instead of following it.
TEST(RequestHeader, GoldenSharedMemoryRegistration) {
  proxy_req h = make_request(3, PROXY_REQ_CLIENT_REGSHM, 16);
  h.handle_count = 1;
  h.u.regshm.size = 4096;
  h.u.regshm.offset = 0x20;
  EXPECT_EQ(bytes_of(h), from_hex(kMagicHex + "0300000000000000" + "1800" + "02" + "ff" +
                                  "1000000000000000" + "01" + "000000" + "0010000000000000" +
                                  "20000000" + kZeros20));
}

// Extreme values (all-ones id, top bit of ep_id, negative llm_option) catch truncation or sign
// mistakes, and the final memcmp shows that decode rebuilds every header byte, padding included.
TEST(RequestHeader, LlmFieldsRoundTripAtTheirOffsets) {
  proxy_req h = make_request(~0ULL, PROXY_REQ_LLM_V2_TOKEN_GEN, 0x1122334455667788ULL);
  h.u.infer.ep_id = 0x8000000000000001ULL;
  h.u.infer.model_id = 0xA1B2C3D4;
  h.u.infer.llm_phase = kLlmPhaseTokenGen;
  h.u.infer.active_tokens = 0x0102030405060708ULL;
  h.u.infer.llm_option = -7;
  const auto bytes = bytes_of(h);
  EXPECT_EQ(at<uint64_t>(bytes, 0), kVerMagic);
  EXPECT_EQ(at<uint64_t>(bytes, 8), ~0ULL);
  EXPECT_EQ(at<uint16_t>(bytes, 16), 106);
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[19], 0xFF);
  EXPECT_EQ(at<uint64_t>(bytes, 20), 0x1122334455667788ULL);
  EXPECT_EQ(at<uint64_t>(bytes, 32), 0x8000000000000001ULL);
  EXPECT_EQ(at<uint32_t>(bytes, 40), 0xA1B2C3D4);
  EXPECT_EQ(at<uint32_t>(bytes, 44), 2u);
  EXPECT_EQ(at<uint64_t>(bytes, 48), 0x0102030405060708ULL);
  EXPECT_EQ(at<int32_t>(bytes, 56), -7);
  // Bytes 60..63 follow the last LLM field and must stay zero.
  EXPECT_EQ(at<uint32_t>(bytes, 60), 0u);

  proxy_req back{};
  ASSERT_EQ(decode(bytes, &back), ZQ_SUCCESS);
  EXPECT_EQ(std::memcmp(&back, &h, kHeaderSize), 0);
}

// make_response copies the request id (9) and bytes 18..19, and writes status ZQ_SUCCESS as 0 and
// the payload size it was given (0 here). failed_mask is 8 bytes at 40, model_id_t is 4 bytes at
// 48, and 12 zero bytes fill up to 64.
TEST(ResponseHeader, AnswersItsRequest) {
  proxy_req req = make_request(9, PROXY_REQ_MODEL_LOAD, 100);
  proxy_resp resp = make_response(req, ZQ_SUCCESS, 0);
  resp.u.model_load.failed_mask = 2;
  resp.u.model_load.model_id_t = 7;
  EXPECT_EQ(bytes_of(resp), from_hex(kMagicHex + "0900000000000000" + "3c00" + "02" + "ff" +
                                     "00000000" + "0000000000000000" + "0000000000000000" +
                                     "0200000000000000" + "07000000" + std::string(24, '0')));
  // Byte 19 is copied whatever the request carried.
  req.marker = 0x5A;
  EXPECT_EQ(make_response(req, 0, 0).marker, 0x5A);
}

// The status goes out as the 4-byte value 402 = 0x192 at 20, and the response payload size is 272
// at 24, taken from make_response's third argument and not from the request's 64. llm_v2_value
// sits in the last four header bytes.
TEST(ResponseHeader, GoldenTimedOutInferenceAnswer) {
  const proxy_req req = make_request(0x10, PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 64);
  proxy_resp resp = make_response(req, ZQ_REQUEST_TIMEDOUT, 272);
  resp.u.infer.llm_v2_value = 1;
  const auto bytes = bytes_of(resp);
  EXPECT_EQ(bytes, from_hex(kMagicHex + "1000000000000000" + "6b00" + "02" + "ff" + "92010000" +
                            "1001000000000000" + std::string(16, '0') + std::string(40, '0') +
                            "01000000"));
  proxy_resp back{};
  ASSERT_EQ(decode(bytes, &back), ZQ_SUCCESS);
  EXPECT_EQ(back.status, 402);
  EXPECT_EQ(back.payload_size, 272u);
  EXPECT_EQ(back.u.infer.llm_v2_value, 1u);
}

// Every length below the header size is refused, from 0 up to 63, and the output structs keep
// their zero vermagic even though the input bytes are 0xAB, so a refused decode writes nothing.
TEST(HeaderDecoding, RefusesFewerThan64Bytes) {
  const std::vector<uint8_t> bytes(kHeaderSize, 0xAB);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{63}}) {
    SCOPED_TRACE(n);
    proxy_req req{};
    proxy_resp resp{};
    EXPECT_EQ(decode(std::span(bytes).first(n), &req), ZQ_INVALID_VALUE);
    EXPECT_EQ(decode(std::span(bytes).first(n), &resp), ZQ_INVALID_VALUE);
    EXPECT_EQ(req.vermagic, 0u);
    EXPECT_EQ(resp.vermagic, 0u);
  }
}

// Each record is written into and read from exactly its wire size, and one byte less is refused.
// The decoder gets heap blocks of exactly the given size, so a read past them shows under ASan.
template <typename Record>
void expect_size_checked(const Record& sample) {
  // One more byte than the record needs, all 0xEE, so that the last byte works as a sentinel for
  // writes past the record.
  std::vector<uint8_t> bytes(Record::kWireSize + 1, 0xEE);
  ASSERT_EQ(encode(sample, std::span<uint8_t>(bytes).first(Record::kWireSize - 1)),
            ZQ_INVALID_VALUE);
  // A refused encode must fail before writing anything, so even the first byte keeps its fill.
  EXPECT_EQ(bytes[0], 0xEE) << "nothing written on refusal";
  ASSERT_EQ(encode(sample, std::span<uint8_t>(bytes).first(Record::kWireSize)), ZQ_SUCCESS);
  EXPECT_EQ(bytes[Record::kWireSize], 0xEE) << "nothing written past the record";
  std::vector<uint8_t> shorter(bytes.begin(), bytes.begin() + Record::kWireSize - 1);
  Record out{};
  EXPECT_EQ(decode(shorter, &out), ZQ_INVALID_VALUE);
  std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + Record::kWireSize);
  EXPECT_EQ(decode(exact, &out), ZQ_SUCCESS);
}

// Runs the four-way size check over each fixed-size payload record, including infer_stats.
TEST(PayloadRecords, SizesAreCheckedBothWays) {
  expect_size_checked(VersionRecord{5, {1, 1, 0, 1}});
  expect_size_checked(EndpointRecord{});
  expect_size_checked(BusyRecord{1, 3});
  expect_size_checked(DramRecord{});
  expect_size_checked(EndpointStatsRecord{});
  expect_size_checked(HwRecord{});
  expect_size_checked(ShmTriple{1, 2, 3});
  expect_size_checked(LlmCfgUpdate{});
  expect_size_checked(HandleRecord{4, 5});
  expect_size_checked(infer_stats{});
  uint32_t version = 0;
  // Three bytes are one fewer than the 4-byte client version and must be refused.
  EXPECT_EQ(decode_client_version(std::vector<uint8_t>{1, 1, 0}, &version), ZQ_INVALID_VALUE);
}

// Bytes 1,1,0,1 decode to 0x01000101, which means byte 0 is the lowest byte: 1 + 1·0x100 +
// 0·0x10000 + 1·0x1000000.
TEST(PayloadRecords, ClientVersionIsOneOneZeroOne) {
  std::array<uint8_t, kClientVersionSize> bytes{};
  encode_client_version(kClientLibVersion, bytes);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{1, 1, 0, 1}));
  uint32_t back = 0;
  ASSERT_EQ(decode_client_version(bytes, &back), ZQ_SUCCESS);
  EXPECT_EQ(back, 0x01000101u);
}

// Wire form: a one-byte count, then per record a 4-byte little-endian product_id and four version
// bytes, here 1 + 2·8 = 17 bytes.
TEST(VersionList, GoldenBytesAndRoundTrip) {
  const std::vector<VersionRecord> records = {{5, {1, 1, 0, 1}}, {2, {3, 4, 5, 6}}};
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encode_version_list(records, &bytes), ZQ_SUCCESS);
  EXPECT_EQ(bytes, from_hex("02" "0500000001010001" "0200000003040506"));
  std::vector<VersionRecord> back;
  ASSERT_EQ(decode_version_list(bytes, &back), ZQ_SUCCESS);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].product_id, 2u);
  EXPECT_EQ(back[1].version, (std::array<uint8_t, 4>{3, 4, 5, 6}));
}

// An empty list encodes as the single count byte 0, and decoding it clears the stale entry the
// output held beforehand.
TEST(VersionList, EdgeCases) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encode_version_list({}, &bytes), ZQ_SUCCESS);
  EXPECT_EQ(bytes, std::vector<uint8_t>{0});
  std::vector<VersionRecord> back{{1, {}}};
  ASSERT_EQ(decode_version_list(bytes, &back), ZQ_SUCCESS);
  EXPECT_TRUE(back.empty());

  // A count the bytes do not hold, and no bytes at all, are refused.
  EXPECT_EQ(decode_version_list(from_hex("03" "0500000001010001" "0200000003040506"), &back),
            ZQ_INVALID_VALUE);
  // A refused decode also leaves the output empty rather than partly filled.
  EXPECT_TRUE(back.empty());
  // No bytes at all means no count byte, so there is nothing to decode.
  EXPECT_EQ(decode_version_list({}, &back), ZQ_INVALID_VALUE);
  // 256 records cannot be counted in one byte (255 at most), so encoding is refused.
  EXPECT_EQ(encode_version_list(std::vector<VersionRecord>(256), &bytes), ZQ_INVALID_VALUE);
}

// Names match exactly and are case-sensitive: "Proxy" and the empty string both map to
// kUnknownProduct.
TEST(ProductIds, NamesAndUnknown) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"proxy", 0},     {"pci_driver", 1}, {"firmware", 2}, {"cnn_model", 3},
      {"llm_model", 4}, {"client_lib", 5}, {"sysapi", 6},   {"Proxy", kUnknownProduct},
      {"", kUnknownProduct}};
  for (const auto& [name, id] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(product_id(name), id);
  }
}

// Only the fields checked below are fixed by this test. ep_bit 1<<3 goes out as 8 at 0. Text
// fields are read back with std::string up to their zero, so a missing terminator would run into
// the next field.
TEST(EndpointRecord, FieldsAtTheirOffsets) {
  EndpointRecord r;
  r.ep_bit = 1ULL << 3;
  r.word8 = 8;
  r.word20 = 20;
  r.word24 = 2;
  r.word28 = 12685;
  r.chip_id = "ZQ-OXA-2";
  r.chip_rev = "1234";
  r.word52 = 2;
  r.word56 = 8;
  r.word60 = 0x800000;
  r.word64 = 64;
  r.vendor_name = "NANYA";
  r.qword78 = 256;
  r.byte86 = 0x86;
  r.byte89 = 0x89;
  r.interface_kind = 1;
  r.word104 = 5000;
  r.sysfs_path = "/sys/bus/pci/devices/0000:01:00.0";
  r.state = 4;
  std::vector<uint8_t> bytes(EndpointRecord::kWireSize);
  ASSERT_EQ(encode(r, bytes), ZQ_SUCCESS);
  EXPECT_EQ(at<uint64_t>(bytes, 0), 8u);
  EXPECT_EQ(at<uint32_t>(bytes, 8), 8u);
  EXPECT_EQ(at<uint32_t>(bytes, 20), 20u);
  EXPECT_EQ(at<uint32_t>(bytes, 24), 2u);
  EXPECT_EQ(at<uint32_t>(bytes, 28), 12685u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[32])), "ZQ-OXA-2");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[42])), "1234");
  EXPECT_EQ(at<uint32_t>(bytes, 60), 0x800000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[68])), "NANYA");
  EXPECT_EQ(at<uint64_t>(bytes, 78), 256u);
  EXPECT_EQ(bytes[86], 0x86);
  EXPECT_EQ(bytes[89], 0x89);
  // Bytes 90..91 sit between byte89 and interface_kind at 92 and are written as zero.
  EXPECT_EQ(at<uint16_t>(bytes, 90), 0);
  EXPECT_EQ(at<uint32_t>(bytes, 92), 1u);
  EXPECT_EQ(at<uint32_t>(bytes, 104), 5000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[108])), r.sysfs_path);
  // state lies far out at 8300, past the text field that starts at sysfs_path's offset 108.
  EXPECT_EQ(at<uint32_t>(bytes, 8300), 4u);

  EndpointRecord back;
  ASSERT_EQ(decode(bytes, &back), ZQ_SUCCESS);
  EXPECT_EQ(back.chip_id, "ZQ-OXA-2");
  EXPECT_EQ(back.vendor_name, "NANYA");
  EXPECT_EQ(back.sysfs_path, r.sysfs_path);
  EXPECT_EQ(back.word28, 12685u);
  EXPECT_EQ(back.qword78, 256u);
  EXPECT_EQ(back.state, 4u);
}

// chip_id and chip_rev are 10-byte fields at 32 and 42. A text needs room for its zero, so 10
// characters are dropped, leaving the field zero, and 9 characters fit.
TEST(EndpointRecord, TextsAreBoundedByTheirFields) {
  EndpointRecord r;
  r.chip_id = "0123456789";  // as long as the field: not written
  r.chip_rev = "012345678";  // one shorter: written with its zero
  std::vector<uint8_t> bytes(EndpointRecord::kWireSize);
  ASSERT_EQ(encode(r, bytes), ZQ_SUCCESS);
  EXPECT_EQ(bytes[32], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[42])), "012345678");

  // A field without a zero from the wire ends at the field's end, not in the next field.
  std::memset(&bytes[32], 'A', 10);
  std::memset(&bytes[42], 'B', 10);
  EndpointRecord back;
  ASSERT_EQ(decode(bytes, &back), ZQ_SUCCESS);
  EXPECT_EQ(back.chip_id, std::string(10, 'A'));
  EXPECT_EQ(back.chip_rev, std::string(10, 'B'));
}

// encode_list writes the records back to back with no count. The caller passes the count to
// decode_list, which refuses bytes that fall short of count whole records and clears its output on
// refusal.
TEST(EndpointList, CountMustFitThePayload) {
  std::vector<EndpointRecord> records(2);
  records[0].ep_bit = 1;
  records[1].ep_bit = 2;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(encode_list(std::span<const EndpointRecord>(records), &bytes), ZQ_SUCCESS);
  ASSERT_EQ(bytes.size(), 2 * EndpointRecord::kWireSize);
  std::vector<EndpointRecord> back;
  ASSERT_EQ(decode_list(bytes, 2, &back), ZQ_SUCCESS);
  EXPECT_EQ(back[1].ep_bit, 2u);
  EXPECT_EQ(decode_list(std::span(bytes).first(bytes.size() - 1), 2, &back), ZQ_INVALID_VALUE);
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(decode_list(bytes, 3, &back), ZQ_INVALID_VALUE);
  // Zero records from zero bytes is accepted.
  EXPECT_EQ(decode_list(std::span<const uint8_t>(), 0, &back), ZQ_SUCCESS);
  // A count near the top of the range must not overflow the size check.
  EXPECT_EQ(decode_list(bytes, SIZE_MAX, &back), ZQ_INVALID_VALUE);
}

// Models start at 56, 40 bytes each: id at +0, a 64-bit value at +16, input_size at +24 and the
// last field at +32, with the count written at 52. The room for 128 models ends at 56 + 128·40 =
// 5176, where ep_bit_again sits, followed by dram from 5184 and aux_value at 5236.
TEST(StatisticsRecord, FieldsAtTheirOffsets) {
  EndpointStatsRecord r;
  r.ep_bit = 4;
  r.state = 4;
  r.sys_clk = 800;
  r.value16 = 600;
  r.temp_code0 = 0x155;
  r.temp_code1 = 0x2AA;
  r.entry_count = 1;
  r.entry = {0, 1024};
  r.models = {{11, 0, 0, 1000000, 300, 40}, {12, 0, 0, 1000000, 500, 60}};
  r.ep_bit_again = 4;
  r.dram = {1, 2, 3, 4, 5, 6};
  r.aux_value = 9;
  std::vector<uint8_t> bytes(EndpointStatsRecord::kWireSize);
  ASSERT_EQ(encode(r, bytes), ZQ_SUCCESS);
  EXPECT_EQ(at<uint32_t>(bytes, 12), 800u);
  EXPECT_EQ(at<uint32_t>(bytes, 16), 600u);
  EXPECT_EQ(at<uint32_t>(bytes, 28), 0x155u);
  EXPECT_EQ(at<uint32_t>(bytes, 32), 0x2AAu);
  EXPECT_EQ(at<int32_t>(bytes, 36), 1);
  EXPECT_EQ(at<uint64_t>(bytes, 44), 1024u);
  EXPECT_EQ(at<uint32_t>(bytes, 52), 2u);
  EXPECT_EQ(at<uint32_t>(bytes, 56), 11u);
  EXPECT_EQ(at<uint64_t>(bytes, 56 + 16), 1000000u);
  EXPECT_EQ(at<uint64_t>(bytes, 56 + 40 + 24), 500u);
  EXPECT_EQ(at<uint64_t>(bytes, 56 + 40 + 32), 60u);
  EXPECT_EQ(at<uint32_t>(bytes, 56 + 80), 0u) << "unused model entries stay zero";
  EXPECT_EQ(at<uint64_t>(bytes, 5176), 4u);
  EXPECT_EQ(at<uint64_t>(bytes, 5184 + 40), 6u);
  EXPECT_EQ(at<uint32_t>(bytes, 5236), 9u);

  EndpointStatsRecord back;
  ASSERT_EQ(decode(bytes, &back), ZQ_SUCCESS);
  ASSERT_EQ(back.models.size(), 2u);
  EXPECT_EQ(back.models[1].input_size, 500u);
  EXPECT_EQ(back.entry.value4, 1024u);
  EXPECT_EQ(back.dram[5], 6u);
}

// The count fields are read as signed: the model count at 52 accepts 0..128 and the entry count at
// 36 accepts 0..1, and negative or larger values are refused on decode. More than 128 models are
// refused on encode.
TEST(StatisticsRecord, RefusesCountsBeyondItsRoom) {
  std::vector<uint8_t> bytes(EndpointStatsRecord::kWireSize);
  ASSERT_EQ(encode(EndpointStatsRecord{}, bytes), ZQ_SUCCESS);
  EndpointStatsRecord back;
  struct Case {
    std::size_t offset;
    int32_t value;
    int expected;
  };
  const Case cases[] = {{52, 128, ZQ_SUCCESS}, {52, 129, ZQ_INVALID_VALUE},
                        {52, -1, ZQ_INVALID_VALUE}, {36, 1, ZQ_SUCCESS},
                        {36, 2, ZQ_INVALID_VALUE},  {36, -1, ZQ_INVALID_VALUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " value " << c.value);
    std::vector<uint8_t> edited = bytes;
    std::memcpy(&edited[c.offset], &c.value, sizeof(c.value));
    EXPECT_EQ(decode(edited, &back), c.expected);
  }
  EndpointStatsRecord too_many;
  too_many.models.resize(129);
  EXPECT_EQ(encode(too_many, bytes), ZQ_INVALID_VALUE);
}

// values take three 4-byte slots from 8 (-1 at 8, 2 at 12, -3 at 16). first's count is at 24 with
// its values from 28, and second's count is at 36 with its values from 40, so each list has room
// for two readings.
TEST(HardwareRecord, ReadingCountsAreChecked) {
  HwRecord r;
  r.ep_bit = 1;
  r.values = {-1, 2, -3};
  r.first = {10, 20};
  r.second = {30};
  std::vector<uint8_t> bytes(HwRecord::kWireSize);
  ASSERT_EQ(encode(r, bytes), ZQ_SUCCESS);
  EXPECT_EQ(at<int32_t>(bytes, 8), -1);
  EXPECT_EQ(at<int32_t>(bytes, 16), -3);
  EXPECT_EQ(at<int32_t>(bytes, 24), 2);
  EXPECT_EQ(at<uint32_t>(bytes, 32), 20u);
  EXPECT_EQ(at<int32_t>(bytes, 36), 1);
  EXPECT_EQ(at<uint32_t>(bytes, 40), 30u);
  HwRecord back;
  ASSERT_EQ(decode(bytes, &back), ZQ_SUCCESS);
  EXPECT_EQ(back.first, (std::vector<uint32_t>{10, 20}));
  EXPECT_EQ(back.second, (std::vector<uint32_t>{30}));

  // A count of 3 would overrun the two slots and -1 is negative, and both count fields must refuse
  // both values.
  for (const std::size_t offset : {std::size_t{24}, std::size_t{36}}) {
    for (const int32_t count : {3, -1}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " count " << count);
      std::vector<uint8_t> edited = bytes;
      std::memcpy(&edited[offset], &count, sizeof(count));
      EXPECT_EQ(decode(edited, &back), ZQ_INVALID_VALUE);
    }
  }
}

// The buffer starts as 0xFF and is reused across records, so each check covers only the bytes its
// record owns. BusyRecord is an 8-byte mask then a 4-byte value, ShmTriple is three 4-byte values,
// and HandleRecord is two 8-byte values.
TEST(SmallRecords, FieldsAtTheirOffsets) {
  std::vector<uint8_t> bytes(56, 0xFF);
  ASSERT_EQ(encode(BusyRecord{1ULL << 5, 3}, bytes), ZQ_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            from_hex("2000000000000000" "03000000"));
  ASSERT_EQ(encode(ShmTriple{7, 0x100, 0x40}, bytes), ZQ_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
            from_hex("07000000" "00010000" "40000000"));
  ASSERT_EQ(encode(HandleRecord{0x10, 0x2000}, bytes), ZQ_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16),
            from_hex("1000000000000000" "0020000000000000"));
  // DramRecord's sixth value lands at 48, and the record fits the 56-byte buffer.
  DramRecord dram{2, {10, 20, 30, 40, 50, 60}};
  ASSERT_EQ(encode(dram, bytes), ZQ_SUCCESS);
  EXPECT_EQ(at<uint64_t>(bytes, 48), 60u);
  DramRecord dram_back;
  ASSERT_EQ(decode(bytes, &dram_back), ZQ_SUCCESS);
  EXPECT_EQ(dram_back.values, dram.values);

  // Fields go out in order: 40 at 0, the three floats at 4, 8 and 12, the four flags at 16..28.
  // The last 16 bytes must come out zero even over the 0xFF fill, so encode writes its reserved
  // bytes.
  LlmCfgUpdate cfg{40, 0.9f, 0.7f, 1.1f, 1, 0, 1, 0};
  std::vector<uint8_t> cfg_bytes(LlmCfgUpdate::kWireSize, 0xFF);
  ASSERT_EQ(encode(cfg, cfg_bytes), ZQ_SUCCESS);
  EXPECT_EQ(at<uint32_t>(cfg_bytes, 0), 40u);
  EXPECT_EQ(at<float>(cfg_bytes, 8), 0.7f);
  EXPECT_EQ(at<uint32_t>(cfg_bytes, 24), 1u);
  EXPECT_EQ(std::vector<uint8_t>(cfg_bytes.begin() + 32, cfg_bytes.end()), std::vector<uint8_t>(16))
      << "reserved bytes are zero";
}

// 272 payload bytes minus 120 output bytes leaves the 152-byte block at offset 120. Its fields are
// planted by hand at 8, 28, 36, 60 and 64, and a 151-byte block is refused.
TEST(InferStats, DecodesTheBlockAfterTheOutputs) {
  // An inference answer for outputs of 100 and 20 bytes carries 272 payload bytes.
  std::vector<uint8_t> payload(100 + 20 + infer_stats::kWireSize);
  auto block = std::span<uint8_t>(payload).subspan(120);
  const uint32_t sbp_clk = 500;
  const uint32_t cycles = 1000;
  const float minus_one = -1.0f;
  std::memcpy(&block[28], &sbp_clk, 4);
  std::memcpy(&block[36], &cycles, 4);
  std::memcpy(&block[60], &minus_one, 4);
  block[8] = 3;  // ep_id
  std::memset(&block[64], 0xFF, 8);
  infer_stats stats{};
  ASSERT_EQ(decode(block, &stats), ZQ_SUCCESS);
  EXPECT_EQ(stats.ep_id, 3u);
  EXPECT_EQ(stats.ep_sbp_clk, 500u);
  EXPECT_EQ(stats.hw_total_cycles, 1000u);
  EXPECT_EQ(stats.queue_submission_time, -1.0f);
  EXPECT_EQ(stats.input_hostbuffer_hash, ~0ULL);
  EXPECT_EQ(decode(block.first(151), &stats), ZQ_INVALID_VALUE);
}

}  // namespace
}  // namespace vlt::zeu::protocol
