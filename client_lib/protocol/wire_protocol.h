// The byte protocol between the client library and the service: the 64-byte request and response
// headers, the request types and every payload record (packed, little-endian). Both ends include
// this one definition. Plain data and pure functions: safe to use from any thread.
//
// Framing: a message is one 64-byte header followed at once by `payload_size` payload bytes.
// A response repeats its request's id and type and carries a zq_status_code number.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <oxa/zq_status.h>

namespace vlt::zeu::protocol {

// The headers are laid out exactly as on the wire, so a header is written from where it lies.
static_assert(std::endian::native == std::endian::little, "the wire is little-endian");

inline constexpr uint64_t kVerMagic = 0xDEE71510D7D7D7D7ULL;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr uint8_t kRetType = 2;        // req_ret_type / resp_ret_type, always 2
inline constexpr uint8_t kClientMarker = 0xFF;  // byte 19 of every request of this client
// The most payload bytes any response carries (what a 32-bit size describes). A response that
// announces more for a request nobody waits for can only come from a stream out of step.
inline constexpr uint64_t kMaxResponsePayload = uint64_t{1} << 32;
// Version 1.1.0.1 of the client library: the payload of types 11 and 26.
inline constexpr uint32_t kClientLibVersion = 0x01000101;
inline constexpr std::size_t kClientVersionSize = 4;
// How long the sending functions wait for a response.
inline constexpr uint32_t kResponseWaitMs = 180000;
inline constexpr uint32_t kModelLoadWaitMs = 900000;
// Shared-memory buffer ids are 0 to 127; 128 comes with status 403 when none is free.
inline constexpr uint32_t kShmBufferIds = 128;
// The largest block one block read (124) fetches: the service refuses a larger one without data;
// a client reads more in pieces.
inline constexpr uint32_t kMaxBlockReadSize = 64u << 20;

enum proxy_req_type : uint16_t {
  PROXY_REQ_VERSION_GET = 10,
  PROXY_REQ_VERSION_EXCHANGE = 11,
  PROXY_REQ_CLIENT_REGISTER = 20,
  PROXY_REQ_CLIENT_CLOSE = 21,
  PROXY_REQ_CLIENT_REGSHM = 24,
  PROXY_REQ_CLIENT_VERSION_VALIDATE = 26,
  PROXY_REQ_EP_LIST = 40,
  PROXY_REQ_EP_BRING_UP = 41,
  PROXY_REQ_EP_STATS = 43,
  PROXY_REQ_EP_DRAM_STATS = 44,
  PROXY_REQ_EP_POWER_STATE_SWITCH = 46,
  PROXY_REQ_EP_STATUS = 47,
  PROXY_REQ_EP_BSY_STATS = 48,
  PROXY_REQ_MODEL_LOAD = 60,
  PROXY_REQ_MODEL_REMOVE = 61,
  PROXY_REQ_MODEL_REFCNT = 62,
  PROXY_REQ_INFER = 100,
  PROXY_REQ_LLM_TOKEN_GEN = 104,
  PROXY_REQ_LLM_PROMPT_PROCESSING = 105,
  PROXY_REQ_LLM_V2_TOKEN_GEN = 106,
  PROXY_REQ_LLM_V2_PROMPT_PROCESSING = 107,
  PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING = 108,
  PROXY_REQ_SONDAR_REGREAD = 120,
  PROXY_REQ_SONDAR_MEMREAD = 121,
  PROXY_REQ_SONDAR_REGWRITE = 122,
  PROXY_REQ_SONDAR_MEMWRITE = 123,
  PROXY_REQ_SONDAR_BLKREAD = 124,
  PROXY_REQ_SONDAR_BLKWRITE = 125,
  PROXY_REQ_SONDAR_L1_READ = 126,
  PROXY_REQ_SONDAR_L1_WRITE = 127,
  PROXY_REQ_UTILS_ECHO = 150,
};

// Request types that carry no trace name.
inline constexpr uint16_t kReqShmUnregister = 25;
inline constexpr uint16_t kReqEpHwStats = 45;
inline constexpr uint16_t kReqLlmModelLoad = 63;
inline constexpr uint16_t kReqLlmV2ModelLoad = 64;
inline constexpr uint16_t kReqLlmCfgUpdate = 70;
inline constexpr uint16_t kReqInferShm = 102;
inline constexpr uint16_t kReqInferFd = 103;

// Value at offset 44 of an LLM inference request.
inline constexpr uint32_t kLlmPhasePrompt = 0;
inline constexpr uint32_t kLlmPhaseTokenGen = 2;

#pragma pack(push, 1)

// The request header. Views of the per-type fields (offsets 32 to 63) are named after the
// types that use them; bytes a type does not use stay zero.
struct proxy_req {
  uint64_t vermagic;      // 0
  uint64_t req_id;        // 8
  uint16_t req_type;      // 16
  uint8_t req_ret_type;   // 18
  uint8_t marker;         // 19: kClientMarker from this client; copied into the response
  uint64_t payload_size;  // 20 (unaligned)
  uint8_t handle_count;   // 28: handles passed out of band (types 24 and 103)
  uint8_t reserved[3];    // 29
  union {
    uint8_t raw[32];
    struct {  // 41, 43, 44, 45, 47, 48
      uint64_t ep_id;
    } ep;
    struct {  // 20, 150
      uint64_t msg;
    } echo;
    struct {  // 24
      uint64_t size;
      uint32_t offset;
    } regshm;
    struct {  // 25
      uint64_t buf_id;
    } unregshm;
    struct {  // 62
      uint32_t model_id;
    } refcnt;
    struct {  // 60, 63, 64
      uint64_t ep_id;
      uint8_t en_cache;
    } model_load;
    struct {  // 61, 70
      uint64_t ep_id;
      uint32_t model_id;
    } model;
    struct {  // 46
      uint64_t ep_id;
      int32_t pow_state;
    } power;
    struct {  // 100 to 108
      uint64_t ep_id;
      uint32_t model_id;
      uint32_t llm_phase;  // kLlmPhasePrompt or kLlmPhaseTokenGen
      uint64_t active_tokens;
      int32_t llm_option;
    } infer;
    struct {  // 120 to 123
      uint64_t ep_id;
      uint64_t addr;
      uint32_t value;
    } sondar;
    struct {  // 124, 125
      uint64_t ep_id;
      uint64_t addr;
      uint32_t size;
      uint8_t perf_mode;
    } blk;
    struct {  // 126, 127
      uint64_t ep_id;
      uint32_t l1_addr;
      uint32_t l2_addr;
      int32_t dlp_num;
      uint32_t size;
    } l1;
  } u;
};

// The response header.
struct proxy_resp {
  uint64_t vermagic;      // 0
  uint64_t resp_id;       // 8: the req_id answered
  uint16_t resp_type;     // 16: the req_type answered
  uint8_t resp_ret_type;  // 18
  uint8_t marker;         // 19: the request's byte 19
  int32_t status;         // 20: zq_status_code
  uint64_t payload_size;  // 24
  uint64_t reserved;      // 32
  union {
    uint8_t raw[24];
    struct {  // 40, 43, 44, 45, 48: number of records in the payload
      uint16_t ep_count;
    } list;
    struct {  // 47
      uint64_t ep_mask;
      uint32_t ep_state;
    } ep_status;
    struct {  // 60, 63, 64
      uint64_t failed_mask;  // endpoints on which the load could not be started
      uint32_t model_id_t;
    } model_load;
    struct {  // 20, 150
      uint64_t msg;
    } echo;
    struct {  // 24
      uint32_t buf_id;
    } regshm;
    struct {  // 62
      uint32_t ref_count;
    } refcnt;
    struct {  // 120, 121
      uint32_t value;
      float time_in_ms;
    } read;
    struct {  // 122 to 127
      float time_in_ms;
    } access;
    struct {  // 100 to 108
      uint64_t ep_id;
      uint64_t infer_req_id;
      float expected_wait_time;
      uint32_t llm_v2_value;  // 106 to 108
    } infer;
  } u;
};

#pragma pack(pop)

static_assert(sizeof(proxy_req) == kHeaderSize);
static_assert(sizeof(proxy_resp) == kHeaderSize);

// A zeroed request header with vermagic, id, type, return type 2, marker 0xFF and payload size.
[[nodiscard]] proxy_req make_request(uint64_t req_id, uint16_t req_type, uint64_t payload_size);
// The response header that answers `req` (zeroed; id, type, return type 2, byte 19 copied).
[[nodiscard]] proxy_resp make_response(const proxy_req& req, int32_t status,
                                       uint64_t payload_size);

void encode(const proxy_req& header, std::span<uint8_t, kHeaderSize> out);
void encode(const proxy_resp& header, std::span<uint8_t, kHeaderSize> out);
// ZQ_INVALID_VALUE when fewer than 64 bytes are given (nothing is read).
[[nodiscard]] int decode(std::span<const uint8_t> in, proxy_req* out);
[[nodiscard]] int decode(std::span<const uint8_t> in, proxy_resp* out);

// ---------------------------------------------------------------------------------------------
// Payload records. Each has its wire size as kWireSize and overloads of
//   int encode(const Record&, std::span<uint8_t> out)   // ZQ_INVALID_VALUE: `out` too small or a
//                                                       // count out of range; nothing written
//   int decode(std::span<const uint8_t> in, Record* out) // ZQ_INVALID_VALUE: `in` too short or a
//                                                        // count out of range
// Decoding never reads past `in`; counts inside a record are checked against the room it has.
// ---------------------------------------------------------------------------------------------

// Product ids of version records.
inline constexpr uint32_t kUnknownProduct = 0xFFFFFFFF;
// 0 "proxy", 1 "pci_driver", 2 "firmware", 3 "cnn_model", 4 "llm_model", 5 "client_lib",
// 6 "sysapi"; kUnknownProduct for any other name.
[[nodiscard]] uint32_t product_id(std::string_view product_name);

struct VersionRecord {
  static constexpr std::size_t kWireSize = 8;
  uint32_t product_id = 0;
  std::array<uint8_t, 4> version{};  // major, minor, patch, build
};

// One endpoint of the endpoint list (response to type 40). Unnamed fields carry their offset.
// Texts longer than or as long as their field are not written (the field stays empty).
struct EndpointRecord {
  static constexpr std::size_t kWireSize = 8304;
  static constexpr std::size_t kChipTextSize = 10;
  static constexpr std::size_t kVendorTextSize = 10;
  static constexpr std::size_t kPathTextSize = 8192;
  uint64_t ep_bit = 0;
  uint32_t word8 = 0;
  uint32_t word12 = 0;
  uint32_t word16 = 0;
  uint32_t word20 = 0;
  uint32_t word24 = 0;
  uint32_t word28 = 0;
  std::string chip_id;   // 32
  std::string chip_rev;  // 42
  uint32_t word52 = 0;
  uint32_t word56 = 0;
  uint32_t word60 = 0;
  uint32_t word64 = 0;
  std::string vendor_name;  // 68
  uint64_t qword78 = 0;
  uint8_t byte86 = 0;
  uint8_t byte87 = 0;
  uint8_t byte88 = 0;
  uint8_t byte89 = 0;
  uint32_t interface_kind = 0;  // 92: 1 PCIe, 2 USB, 0 not set
  uint32_t word96 = 0;
  uint32_t word100 = 0;
  uint32_t word104 = 0;
  std::string sysfs_path;  // 108
  uint32_t state = 0;      // 8300: ENDPOINT_STATE
};

// Response to type 48, per endpoint.
struct BusyRecord {
  static constexpr std::size_t kWireSize = 12;
  uint64_t ep_bit = 0;
  uint8_t busy = 0;  // low 8 bits of the requests the endpoint is executing
};

// Response to type 44, per endpoint.
struct DramRecord {
  static constexpr std::size_t kWireSize = 56;
  uint64_t ep_bit = 0;
  std::array<uint64_t, 6> values{};
};

// The single 12-byte entry at offset 40 of a statistics record.
struct StatsEntry {
  uint32_t value0 = 0;
  uint64_t value4 = 0;
};

// A model entry of a statistics record (40 bytes).
struct StatsModelEntry {
  static constexpr std::size_t kWireSize = 40;
  uint32_t model_id = 0;
  uint64_t value4 = 0;
  uint32_t value12 = 0;
  uint64_t value16 = 0;
  uint64_t input_size = 0;
  uint64_t output_size = 0;
};

// Response to type 43, per endpoint. The record has room for one entry and 128 model entries;
// decoding refuses an entry count outside 0..1 or a model count above 128.
struct EndpointStatsRecord {
  static constexpr std::size_t kWireSize = 5240;
  static constexpr std::size_t kMaxModels = 128;
  uint64_t ep_bit = 0;
  uint32_t state = 0;
  uint32_t sys_clk = 0;
  uint32_t value16 = 0;
  uint64_t value20 = 0;
  uint32_t temp_code0 = 0;
  uint32_t temp_code1 = 0;
  int32_t entry_count = 0;
  StatsEntry entry;
  std::vector<StatsModelEntry> models;  // the used entries; their number is the model count
  uint64_t ep_bit_again = 0;
  std::array<uint64_t, 6> dram{};
  int32_t value5232 = 0;
  uint32_t aux_value = 0;
};

// Response to type 45, per endpoint. Decoding refuses reading counts outside 0..2.
struct HwRecord {
  static constexpr std::size_t kWireSize = 48;
  static constexpr std::size_t kMaxReadings = 2;
  uint64_t ep_bit = 0;
  std::array<int32_t, 3> values{};
  std::vector<uint32_t> first;
  std::vector<uint32_t> second;
};

// Payload of type 102, one per input and then one per output.
struct ShmTriple {
  static constexpr std::size_t kWireSize = 12;
  uint32_t buf_id = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Payload of type 70 (the caller's zq_llm_cfg_upd_req_t).
struct LlmCfgUpdate {
  static constexpr std::size_t kWireSize = 48;
  uint32_t top_k = 0;
  float top_p = 0;
  float temperature = 0;
  float repeat_penalty = 0;
  uint32_t target_token_post_mcp = 0;
  uint32_t target_token_pre_mcp = 0;
  uint32_t target_prompt_post_mcp = 0;
  uint32_t target_prompt_pre_mcp = 0;
};

// The message that travels with each handle passed out of band: where in the shared buffer.
struct HandleRecord {
  static constexpr std::size_t kWireSize = 16;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Most descriptors one request may pass: the kernel's limit for one SCM_RIGHTS message (the
// handle count byte could say 255).
inline constexpr std::size_t kMaxPassedHandles = 253;

// Descriptor-carrying requests describe each passed descriptor with a HandleRecord. A
// registration (type 24) carries its record as the payload (payload_size 16 per handle). An
// inference on passed handles (type 103) keeps the header's payload_size at 16 (zero bytes) and
// sends its records, inputs then outputs, after the payload: this many bytes follow it.
[[nodiscard]] inline uint64_t trailing_record_bytes(const proxy_req& header) {
  return header.req_type == kReqInferFd
             ? uint64_t{header.handle_count} * HandleRecord::kWireSize
             : 0;
}
// The payload_size of a type-103 request.
inline constexpr uint64_t kPassedHandlesPayloadSize = 16;

// The statistics block after the outputs of every inference response. Its fields sit at their
// natural alignment, so the record has the wire layout; unnamed fields carry their offset.
struct infer_stats {
  static constexpr std::size_t kWireSize = 152;
  uint64_t inf_id;
  uint64_t ep_id;
  uint32_t model_id;
  uint32_t ep_core_clk;
  uint32_t ep_nnp_clk;
  uint32_t ep_sbp_clk;
  uint32_t ep_dram_clk;
  uint32_t hw_total_cycles;
  uint32_t hw_fp_computation_cycles;
  uint32_t value44;
  uint32_t value48;
  float in_xfer_time;           // ms
  float out_xfer_time;          // ms
  float queue_submission_time;  // ms; -1 when not measured
  uint64_t input_hostbuffer_hash;  // all bits set when not computed
  uint64_t input_device_hash;
  uint64_t output_device_hash;
  uint64_t value88;
  uint64_t value96;
  uint8_t bytes104[16];
  uint64_t start_sec;   // 120: start of the inference, whole seconds
  uint32_t start_nsec;  // 128
  uint8_t bytes132[20];
};
static_assert(sizeof(infer_stats) == infer_stats::kWireSize);

[[nodiscard]] int encode(const VersionRecord& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, VersionRecord* out);
[[nodiscard]] int encode(const EndpointRecord& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, EndpointRecord* out);
[[nodiscard]] int encode(const BusyRecord& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, BusyRecord* out);
[[nodiscard]] int encode(const DramRecord& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, DramRecord* out);
[[nodiscard]] int encode(const EndpointStatsRecord& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, EndpointStatsRecord* out);
[[nodiscard]] int encode(const HwRecord& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, HwRecord* out);
[[nodiscard]] int encode(const ShmTriple& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, ShmTriple* out);
[[nodiscard]] int encode(const LlmCfgUpdate& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, LlmCfgUpdate* out);
[[nodiscard]] int encode(const HandleRecord& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, HandleRecord* out);
[[nodiscard]] int encode(const infer_stats& r, std::span<uint8_t> out);
[[nodiscard]] int decode(std::span<const uint8_t> in, infer_stats* out);

// The client version payload (4 bytes).
void encode_client_version(uint32_t version, std::span<uint8_t, kClientVersionSize> out);
[[nodiscard]] int decode_client_version(std::span<const uint8_t> in, uint32_t* out);

// The version list (responses to types 10 and 11): a count byte N, then N version records.
// Encoding refuses more than 255 records; decoding refuses a count the bytes do not hold.
[[nodiscard]] int encode_version_list(std::span<const VersionRecord> records,
                                      std::vector<uint8_t>* out);
[[nodiscard]] int decode_version_list(std::span<const uint8_t> in,
                                      std::vector<VersionRecord>* out);

// `count` records laid one after another (endpoint lists, statistics, triples).
// Decoding refuses a count whose records do not fit in `in`; `*out` is then left empty.
template <typename Record>
[[nodiscard]] int decode_list(std::span<const uint8_t> in, std::size_t count,
                              std::vector<Record>* out) {
  out->clear();
  if (count > in.size() / Record::kWireSize) {
    return ZQ_INVALID_VALUE;
  }
  out->resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (const int rc = decode(in.subspan(i * Record::kWireSize, Record::kWireSize), &(*out)[i]);
        rc != ZQ_SUCCESS) {
      out->clear();
      return rc;
    }
  }
  return ZQ_SUCCESS;
}

template <typename Record>
[[nodiscard]] int encode_list(std::span<const Record> records, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes(records.size() * Record::kWireSize);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto piece = std::span<uint8_t>(bytes).subspan(i * Record::kWireSize, Record::kWireSize);
    if (const int rc = encode(records[i], piece); rc != ZQ_SUCCESS) {
      return rc;
    }
  }
  *out = std::move(bytes);
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::protocol
