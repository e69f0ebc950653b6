/*
 * Turns the protocol's headers and payload records into bytes and back. Headers are copied whole
 * because their packed structs match the wire. Each payload record is written field by field at
 * fixed offsets through the local store and load helpers. Encoders first zero the record's full
 * wire size, so gaps and unused slots go out as zeros. Every decoder checks the input length
 * before reading, and the statistics and hardware decoders also check the counts inside the record
 * before touching the output, while the version list adds a leading count byte around the header's
 * list templates.
 */
#include "client_lib/protocol/wire_protocol.h"

#include <algorithm>
#include <cstring>

namespace vlt::zeu::protocol {
namespace {

// Field access at byte offsets; callers have checked the record's size first.
template <typename T>
T load(std::span<const uint8_t> in, std::size_t offset) {
  // memcpy rather than a pointer cast reads values at unaligned offsets such as 20 or 78 without
  // needing alignment.
  T value;
  std::memcpy(&value, in.data() + offset, sizeof(T));
  return value;
}

template <typename T>
void store(std::span<uint8_t> out, std::size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof(T));
}

// A zero-terminated, zero-padded text field; a field without a zero ends at its size.
std::string load_text(std::span<const uint8_t> in, std::size_t offset, std::size_t size) {
  // strnlen stops at the field's end, so a field with no zero byte yields exactly `size`
  // characters and reading never passes the field.
  const char* text = reinterpret_cast<const char*>(in.data() + offset);
  return std::string(text, strnlen(text, size));
}

// A text as long as its field or longer is not written: the field stays empty.
void store_text(std::span<uint8_t> out, std::size_t offset, std::size_t size,
                const std::string& text) {
  // Writing only texts shorter than the field keeps at least one zero from clear_record after the
  // text, so the decoded text ends there.
  if (text.size() < size) {
    std::memcpy(out.data() + offset, text.data(), text.size());
  }
}

// Checks the room for one record and zeroes it. False when `out` is too small.
bool clear_record(std::span<uint8_t> out, std::size_t size) {
  if (out.size() < size) {
    return false;
  }
  // Zeroing the whole record sets every byte that no field writes, such as padding between fields
  // and unused list slots.
  std::fill_n(out.begin(), size, uint8_t{0});
  return true;
}

}  // namespace

proxy_req make_request(uint64_t req_id, uint16_t req_type, uint64_t payload_size) {
  // Value-initialising zeroes the whole union, so per-type fields the caller does not set stay
  // zero.
  proxy_req h{};
  h.vermagic = kVerMagic;
  h.req_id = req_id;
  h.req_type = req_type;
  h.req_ret_type = kRetType;
  h.marker = kClientMarker;
  h.payload_size = payload_size;
  return h;
}

proxy_resp make_response(const proxy_req& req, int32_t status, uint64_t payload_size) {
  proxy_resp h{};
  h.vermagic = kVerMagic;
  h.resp_id = req.req_id;
  h.resp_type = req.req_type;
  h.resp_ret_type = kRetType;
  // Byte 19 comes back unchanged, so a response to a request sent with kClientMarker carries 0xFF
  // too.
  h.marker = req.marker;
  h.status = status;
  h.payload_size = payload_size;
  return h;
}

void encode(const proxy_req& header, std::span<uint8_t, kHeaderSize> out) {
  // A straight byte copy works because the struct is packed to exactly 64 bytes and the host is
  // little-endian, both asserted in the header.
  std::memcpy(out.data(), &header, kHeaderSize);
}

void encode(const proxy_resp& header, std::span<uint8_t, kHeaderSize> out) {
  std::memcpy(out.data(), &header, kHeaderSize);
}

int decode(std::span<const uint8_t> in, proxy_req* out) {
  if (in.size() < kHeaderSize) {
    return ZQ_INVALID_VALUE;
  }
  // Copies the first 64 bytes into the packed struct; longer input is accepted and the payload
  // after the header is not read.
  std::memcpy(out, in.data(), kHeaderSize);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, proxy_resp* out) {
  if (in.size() < kHeaderSize) {
    return ZQ_INVALID_VALUE;
  }
  std::memcpy(out, in.data(), kHeaderSize);
  return ZQ_SUCCESS;
}

uint32_t product_id(std::string_view product_name) {
  static constexpr std::array<std::string_view, 7> kProducts = {
      "proxy", "pci_driver", "firmware", "cnn_model", "llm_model", "client_lib", "sysapi"};
  // The array index is the product id, so the order of the names fixes the ids; "llm_model" is
  // found at index 4 and returns 4. Matching is exact and case-sensitive.
  for (uint32_t id = 0; id < kProducts.size(); ++id) {
    if (kProducts[id] == product_name) {
      return id;
    }
  }
  return kUnknownProduct;
}

int encode(const VersionRecord& r, std::span<uint8_t> out) {
  // Fails before writing anything when `out` is shorter than 8304 bytes.
  if (!clear_record(out, VersionRecord::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  store(out, 0, r.product_id);
  // The four version bytes land at offsets 4 to 7 in the array's order.
  std::copy(r.version.begin(), r.version.end(), out.begin() + 4);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, VersionRecord* out) {
  if (in.size() < VersionRecord::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->product_id = load<uint32_t>(in, 0);
  std::copy_n(in.begin() + 4, out->version.size(), out->version.begin());
  return ZQ_SUCCESS;
}

int encode(const EndpointRecord& r, std::span<uint8_t> out) {
  if (!clear_record(out, EndpointRecord::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  store(out, 0, r.ep_bit);
  store(out, 8, r.word8);
  store(out, 12, r.word12);
  store(out, 16, r.word16);
  store(out, 20, r.word20);
  store(out, 24, r.word24);
  store(out, 28, r.word28);
  // Chip id fills bytes 32 to 41 and revision 42 to 51; a 9-character text is written with byte 41
  // keeping its zero, while a 10-character text leaves the field empty.
  store_text(out, 32, EndpointRecord::kChipTextSize, r.chip_id);
  store_text(out, 42, EndpointRecord::kChipTextSize, r.chip_rev);
  store(out, 52, r.word52);
  store(out, 56, r.word56);
  store(out, 60, r.word60);
  store(out, 64, r.word64);
  store_text(out, 68, EndpointRecord::kVendorTextSize, r.vendor_name);
  // The 8-byte value sits at unaligned offset 78 and ends at 85; bytes 90 and 91 between byte89
  // and interface_kind stay zero.
  store(out, 78, r.qword78);
  store(out, 86, r.byte86);
  store(out, 87, r.byte87);
  store(out, 88, r.byte88);
  store(out, 89, r.byte89);
  store(out, 92, r.interface_kind);
  store(out, 96, r.word96);
  store(out, 100, r.word100);
  store(out, 104, r.word104);
  // The path field runs from 108 to 8299, so state sits right after it at 8300 and the record ends
  // at 8304.
  store_text(out, 108, EndpointRecord::kPathTextSize, r.sysfs_path);
  store(out, 8300, r.state);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, EndpointRecord* out) {
  if (in.size() < EndpointRecord::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->ep_bit = load<uint64_t>(in, 0);
  out->word8 = load<uint32_t>(in, 8);
  out->word12 = load<uint32_t>(in, 12);
  out->word16 = load<uint32_t>(in, 16);
  out->word20 = load<uint32_t>(in, 20);
  out->word24 = load<uint32_t>(in, 24);
  out->word28 = load<uint32_t>(in, 28);
  out->chip_id = load_text(in, 32, EndpointRecord::kChipTextSize);
  out->chip_rev = load_text(in, 42, EndpointRecord::kChipTextSize);
  out->word52 = load<uint32_t>(in, 52);
  out->word56 = load<uint32_t>(in, 56);
  out->word60 = load<uint32_t>(in, 60);
  out->word64 = load<uint32_t>(in, 64);
  out->vendor_name = load_text(in, 68, EndpointRecord::kVendorTextSize);
  out->qword78 = load<uint64_t>(in, 78);
  // Single bytes are read by index; the size check above covers them.
  out->byte86 = in[86];
  out->byte87 = in[87];
  out->byte88 = in[88];
  out->byte89 = in[89];
  out->interface_kind = load<uint32_t>(in, 92);
  out->word96 = load<uint32_t>(in, 96);
  out->word100 = load<uint32_t>(in, 100);
  out->word104 = load<uint32_t>(in, 104);
  out->sysfs_path = load_text(in, 108, EndpointRecord::kPathTextSize);
  out->state = load<uint32_t>(in, 8300);
  return ZQ_SUCCESS;
}

int encode(const BusyRecord& r, std::span<uint8_t> out) {
  if (!clear_record(out, BusyRecord::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  store(out, 0, r.ep_bit);
  // Only one byte is written at 8; bytes 9 to 11 stay zero from clearing.
  store(out, 8, r.busy);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, BusyRecord* out) {
  if (in.size() < BusyRecord::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->ep_bit = load<uint64_t>(in, 0);
  out->busy = in[8];
  return ZQ_SUCCESS;
}

int encode(const DramRecord& r, std::span<uint8_t> out) {
  if (!clear_record(out, DramRecord::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  store(out, 0, r.ep_bit);
  // Six values at 8, 16, ..., 48, filling the record up to 56.
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    store(out, 8 + 8 * i, r.values[i]);
  }
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, DramRecord* out) {
  if (in.size() < DramRecord::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->ep_bit = load<uint64_t>(in, 0);
  for (std::size_t i = 0; i < out->values.size(); ++i) {
    out->values[i] = load<uint64_t>(in, 8 + 8 * i);
  }
  return ZQ_SUCCESS;
}

int encode(const EndpointStatsRecord& r, std::span<uint8_t> out) {
  // The counts are tested before clear_record in this expression, so a refused record leaves `out`
  // untouched; clearing happens only once the counts are valid.
  if (r.models.size() > EndpointStatsRecord::kMaxModels || r.entry_count < 0 ||
      r.entry_count > 1 || !clear_record(out, EndpointStatsRecord::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  store(out, 0, r.ep_bit);
  store(out, 8, r.state);
  store(out, 12, r.sys_clk);
  store(out, 16, r.value16);
  // value20 is 8 bytes wide, taking offsets 20 to 27, which is why temp_code0 starts at 28.
  store(out, 20, r.value20);
  store(out, 28, r.temp_code0);
  store(out, 32, r.temp_code1);
  store(out, 36, r.entry_count);
  store(out, 40, r.entry.value0);
  store(out, 44, r.entry.value4);
  // The model count at 52 is the vector's length, at most 128 after the check above.
  store(out, 52, static_cast<uint32_t>(r.models.size()));
  for (std::size_t i = 0; i < r.models.size(); ++i) {
    // Entries are 40 bytes apart from 56; the 128th starts at 56 + 127 * 40 = 5136 and ends at
    // 5176, where the second ep_bit follows.
    const std::size_t at = 56 + i * StatsModelEntry::kWireSize;
    const StatsModelEntry& m = r.models[i];
    store(out, at, m.model_id);
    store(out, at + 4, m.value4);
    store(out, at + 12, m.value12);
    store(out, at + 16, m.value16);
    store(out, at + 24, m.input_size);
    store(out, at + 32, m.output_size);
  }
  store(out, 5176, r.ep_bit_again);
  for (std::size_t i = 0; i < r.dram.size(); ++i) {
    store(out, 5184 + 8 * i, r.dram[i]);
  }
  store(out, 5232, r.value5232);
  store(out, 5236, r.aux_value);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, EndpointStatsRecord* out) {
  if (in.size() < EndpointStatsRecord::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  // The record holds one entry and 128 model entries; larger counts would index past it.
  const int32_t entry_count = load<int32_t>(in, 36);
  const uint32_t model_count = load<uint32_t>(in, 52);
  // Both counts are checked before any field of `*out` is written, so a refused record leaves it
  // as it was.
  if (entry_count < 0 || entry_count > 1 || model_count > EndpointStatsRecord::kMaxModels) {
    return ZQ_INVALID_VALUE;
  }
  out->ep_bit = load<uint64_t>(in, 0);
  out->state = load<uint32_t>(in, 8);
  out->sys_clk = load<uint32_t>(in, 12);
  out->value16 = load<uint32_t>(in, 16);
  out->value20 = load<uint64_t>(in, 20);
  out->temp_code0 = load<uint32_t>(in, 28);
  out->temp_code1 = load<uint32_t>(in, 32);
  out->entry_count = entry_count;
  out->entry.value0 = load<uint32_t>(in, 40);
  out->entry.value4 = load<uint64_t>(in, 44);
  // The vector is sized to the announced count and only those entries are read; slots after them
  // are ignored.
  out->models.resize(model_count);
  for (std::size_t i = 0; i < model_count; ++i) {
    const std::size_t at = 56 + i * StatsModelEntry::kWireSize;
    StatsModelEntry& m = out->models[i];
    m.model_id = load<uint32_t>(in, at);
    m.value4 = load<uint64_t>(in, at + 4);
    m.value12 = load<uint32_t>(in, at + 12);
    m.value16 = load<uint64_t>(in, at + 16);
    m.input_size = load<uint64_t>(in, at + 24);
    m.output_size = load<uint64_t>(in, at + 32);
  }
  out->ep_bit_again = load<uint64_t>(in, 5176);
  for (std::size_t i = 0; i < out->dram.size(); ++i) {
    out->dram[i] = load<uint64_t>(in, 5184 + 8 * i);
  }
  out->value5232 = load<int32_t>(in, 5232);
  out->aux_value = load<uint32_t>(in, 5236);
  return ZQ_SUCCESS;
}

int encode(const HwRecord& r, std::span<uint8_t> out) {
  if (r.first.size() > HwRecord::kMaxReadings || r.second.size() > HwRecord::kMaxReadings ||
      !clear_record(out, HwRecord::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  store(out, 0, r.ep_bit);
  // Three 4-byte values at 8, 12 and 16; bytes 20 to 23 stay zero before the first count at 24.
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    store(out, 8 + 4 * i, r.values[i]);
  }
  // Each list is a count followed by two slots; first = {7} stores count 1 at 24 and 7 at 28,
  // leaving 32 to 35 zero.
  store(out, 24, static_cast<int32_t>(r.first.size()));
  for (std::size_t i = 0; i < r.first.size(); ++i) {
    store(out, 28 + 4 * i, r.first[i]);
  }
  store(out, 36, static_cast<int32_t>(r.second.size()));
  for (std::size_t i = 0; i < r.second.size(); ++i) {
    store(out, 40 + 4 * i, r.second[i]);
  }
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, HwRecord* out) {
  if (in.size() < HwRecord::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  // Each reading list has room for two values in the record.
  const int32_t first_count = load<int32_t>(in, 24);
  const int32_t second_count = load<int32_t>(in, 36);
  constexpr auto kMax = static_cast<int32_t>(HwRecord::kMaxReadings);
  if (first_count < 0 || first_count > kMax || second_count < 0 || second_count > kMax) {
    return ZQ_INVALID_VALUE;
  }
  out->ep_bit = load<uint64_t>(in, 0);
  for (std::size_t i = 0; i < out->values.size(); ++i) {
    out->values[i] = load<int32_t>(in, 8 + 4 * i);
  }
  // The cast cannot wrap because the check above keeps each count in 0..2; only that many readings
  // are read.
  out->first.resize(static_cast<std::size_t>(first_count));
  for (std::size_t i = 0; i < out->first.size(); ++i) {
    out->first[i] = load<uint32_t>(in, 28 + 4 * i);
  }
  out->second.resize(static_cast<std::size_t>(second_count));
  for (std::size_t i = 0; i < out->second.size(); ++i) {
    out->second[i] = load<uint32_t>(in, 40 + 4 * i);
  }
  return ZQ_SUCCESS;
}

int encode(const ShmTriple& r, std::span<uint8_t> out) {
  if (!clear_record(out, ShmTriple::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  // Three 4-byte fields fill the 12-byte record with no gaps.
  store(out, 0, r.buf_id);
  store(out, 4, r.offset);
  store(out, 8, r.size);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, ShmTriple* out) {
  if (in.size() < ShmTriple::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->buf_id = load<uint32_t>(in, 0);
  out->offset = load<uint32_t>(in, 4);
  out->size = load<uint32_t>(in, 8);
  return ZQ_SUCCESS;
}

int encode(const LlmCfgUpdate& r, std::span<uint8_t> out) {
  if (!clear_record(out, LlmCfgUpdate::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  // The eight fields take bytes 0 to 31; bytes 32 to 47 of the 48-byte record are sent as zero.
  store(out, 0, r.top_k);
  store(out, 4, r.top_p);
  store(out, 8, r.temperature);
  store(out, 12, r.repeat_penalty);
  store(out, 16, r.target_token_post_mcp);
  store(out, 20, r.target_token_pre_mcp);
  store(out, 24, r.target_prompt_post_mcp);
  store(out, 28, r.target_prompt_pre_mcp);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, LlmCfgUpdate* out) {
  if (in.size() < LlmCfgUpdate::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->top_k = load<uint32_t>(in, 0);
  out->top_p = load<float>(in, 4);
  out->temperature = load<float>(in, 8);
  out->repeat_penalty = load<float>(in, 12);
  out->target_token_post_mcp = load<uint32_t>(in, 16);
  out->target_token_pre_mcp = load<uint32_t>(in, 20);
  out->target_prompt_post_mcp = load<uint32_t>(in, 24);
  out->target_prompt_pre_mcp = load<uint32_t>(in, 28);
  return ZQ_SUCCESS;
}

int encode(const HandleRecord& r, std::span<uint8_t> out) {
  if (!clear_record(out, HandleRecord::kWireSize)) {
    return ZQ_INVALID_VALUE;
  }
  // Two 8-byte fields fill the 16-byte record.
  store(out, 0, r.offset);
  store(out, 8, r.size);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, HandleRecord* out) {
  if (in.size() < HandleRecord::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->offset = load<uint64_t>(in, 0);
  out->size = load<uint64_t>(in, 8);
  return ZQ_SUCCESS;
}

int encode(const infer_stats& r, std::span<uint8_t> out) {
  // No clearing is needed: the fields sum to the asserted 152 bytes with no padding, so the copy
  // writes every byte.
  if (out.size() < infer_stats::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  std::memcpy(out.data(), &r, infer_stats::kWireSize);
  return ZQ_SUCCESS;
}

int decode(std::span<const uint8_t> in, infer_stats* out) {
  if (in.size() < infer_stats::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  // The copy overwrites all 152 bytes of `*out`.
  std::memcpy(out, in.data(), infer_stats::kWireSize);
  return ZQ_SUCCESS;
}

void encode_client_version(uint32_t version, std::span<uint8_t, kClientVersionSize> out) {
  // The fixed-extent span guarantees four bytes, so no size check precedes the store.
  store(out, 0, version);
}

int decode_client_version(std::span<const uint8_t> in, uint32_t* out) {
  if (in.size() < kClientVersionSize) {
    return ZQ_INVALID_VALUE;
  }
  *out = load<uint32_t>(in, 0);
  return ZQ_SUCCESS;
}

int encode_version_list(std::span<const VersionRecord> records, std::vector<uint8_t>* out) {
  // The count travels in one byte, so 256 or more records cannot be described.
  if (records.size() > UINT8_MAX) {
    return ZQ_INVALID_VALUE;
  }
  std::vector<uint8_t> bytes;
  if (const int rc = encode_list(records, &bytes); rc != ZQ_SUCCESS) {
    return rc;
  }
  // The count goes in front after encoding; two records give 17 bytes starting with 2. `*out` is
  // replaced only on success.
  bytes.insert(bytes.begin(), static_cast<uint8_t>(records.size()));
  *out = std::move(bytes);
  return ZQ_SUCCESS;
}

int decode_version_list(std::span<const uint8_t> in, std::vector<VersionRecord>* out) {
  // An empty input has no count byte; `*out` is cleared so the caller sees no earlier records.
  if (in.empty()) {
    out->clear();
    return ZQ_INVALID_VALUE;
  }
  // The first byte is the count and the records follow it; decode_list refuses count 2 with 9
  // bytes after it, since only one 8-byte record fits, and ignores bytes past the last record.
  return decode_list(in.subspan(1), in[0], out);
}

}  // namespace vlt::zeu::protocol
