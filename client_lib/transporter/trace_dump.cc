/*
 * Renders a request or response header as one log line. The fields common to every header are
 * printed by name, then the type is looked up in a table of layouts that gives a label and the
 * extra fields to read at fixed byte offsets from the start of the header. The tables are built
 * anew in each call and searched in order, and a type not in them is printed as a number.
 */
#include "client_lib/transporter/trace_dump.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <sstream>

namespace vlt::zeu::client_lib {
namespace {

// Sets how many bytes a field spans and how it is printed.
enum class Width : uint8_t { kBool, kU16, kU32, kI32, kU64, kF32 };

struct Field {
  // Each name carries its own leading space and '=' so that fields print back to back.
  const char* name;
  // Bytes from the start of the header struct; uint8_t keeps it under 256.
  uint8_t offset;
  Width width;
};

struct Layout {
  uint16_t type;
  const char* label;
  std::initializer_list<Field> fields;
};

template <typename T>
T read_at(const uint8_t* header, uint8_t offset) {
  T value;
  // memcpy reads the value whatever the alignment of offset, in host byte order.
  std::memcpy(&value, header + offset, sizeof(value));
  return value;
}

void write_field(std::ostream& os, const uint8_t* header, const Field& field) {
  os << field.name;
  switch (field.width) {
    case Width::kBool:
      // Any non-zero byte prints as 1 and zero as 0, so a bool field never prints as a raw
      // character.
      os << (header[field.offset] != 0 ? 1 : 0);
      break;
    case Width::kU16:
      os << read_at<uint16_t>(header, field.offset);
      break;
    case Width::kU32:
      os << read_at<uint32_t>(header, field.offset);
      break;
    case Width::kI32:
      os << read_at<int32_t>(header, field.offset);
      break;
    case Width::kU64:
      os << read_at<uint64_t>(header, field.offset);
      break;
    case Width::kF32:
      os << read_at<float>(header, field.offset);
      break;
  }
}

// The type's label and fields, or the type number and " is unknown".
void write_type(std::ostream& os, const uint8_t* header, uint16_t type,
                std::initializer_list<Layout> layouts) {
  for (const Layout& layout : layouts) {
    // The first layout with the type wins; each table holds each type once, so the order of
    // entries does not matter.
    if (layout.type == type) {
      os << layout.label;
      for (const Field& field : layout.fields) {
        write_field(os, header, field);
      }
      return;
    }
  }
  os << type << " is unknown";
}

constexpr Field kEpId{" ep_id=", 32, Width::kU64};
// Same offset as kEpId, printed under a different name.
constexpr Field kEpIdBlank{" epid=", 32, Width::kU64};
constexpr Field kAddr{" addr=", 40, Width::kU64};

}  // namespace

std::string request_dump(const protocol::proxy_req& header, std::string_view client_id) {
  // The raw bytes of the header, from which every Field offset is counted.
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  std::ostringstream os;
  os << " client on req:   "
     << " req_id=" << header.req_id << " vermagic=" << header.vermagic << " client_id=" << client_id
     << " req_ret_type=" << static_cast<uint32_t>(header.req_ret_type)
     << " payload_size=" << header.payload_size << " req_type=";
  // Layouts shared by two request types each: l1 for 126 and 127, blk for 124 and 125, and write
  // for 122 and 123.
  const std::initializer_list<Field> l1{kEpId,
                                        {" l1_addr=", 40, Width::kU32},
                                        {" l2_addr=", 44, Width::kU32},
                                        {" dlp_num=", 48, Width::kI32},
                                        {" size=", 52, Width::kU32}};
  const std::initializer_list<Field> blk{
      kEpId, kAddr, {" size=", 48, Width::kU32}, {" perf_mode=", 52, Width::kBool}};
  const std::initializer_list<Field> write{kEpIdBlank, kAddr, {" value=", 48, Width::kU32}};
  // For example, a req_type of 61 appends its label, then ' ep_id=' with the uint64 at byte 32 and
  // ' model_id=' with the uint32 at byte 40; a req_type of 999 appends '999 is unknown'.
  write_type(os, raw, header.req_type,
             {{10, "PROXY_REQ_VERSION_GET ", {}},
              {11, "PROXY_REQ_VERSION_EXCHANGE ", {}},
              {20, "PROXY_REQ_CLIENT_REGISTER ", {}},
              {21, "PROXY_REQ_CLIENT_CLOSE ", {}},
              {24,
               "PPROXY_REQ_CLIENT_REGSHM ",
               {{" size=", 32, Width::kU64}, {" offset=", 40, Width::kU32}}},
              {26, "PROXY_REQ_CLIENT_VERSION_VALIDATE ", {}},
              {40, "PROXY_REQ_EP_LIST ", {}},
              {41, "PROXY_REQ_EP_BRING_UP ", {kEpId}},
              {43, "PROXY_REQ_EP_STATS ", {kEpId}},
              {44, "PROXY_REQ_EP_DRAM_STATS ", {{" epdramstat=", 32, Width::kU64}}},
              {46, "PROXY_REQ_EP_POWER_STATE_SWITCH ", {kEpId, {" pow_state=", 40, Width::kI32}}},
              {47, "PROXY_REQ_EP_STATUS ", {}},
              {48, "PROXY_REQ_EP_BSY_STATS ", {kEpId}},
              {60, "PROXY_REQ_MODEL_LOAD ", {kEpId, {" en_cache=", 40, Width::kBool}}},
              {61, "PROXY_REQ_MODEL_REMOVE ", {kEpId, {" model_id=", 40, Width::kU32}}},
              {62, "PROXY_REQ_MODEL_REFCNT ", {{" model_id=", 32, Width::kU32}}},
              {100, "PROXY_REQ_INFER ", {{" model_id=", 40, Width::kU32}, kEpId}},
              {120,
               "PROXY_REQ_SONDAR_REGREAD ",
               {{" ep_id = ", 32, Width::kU64}, {" addr = ", 40, Width::kU64}}},
              {121, " PROXY_REQ_SONDAR_MEMREAD ", {kEpIdBlank, kAddr}},
              {122, "PROXY_REQ_SONDAR_REGWRITE ", write},
              {123, "PROXY_REQ_SONDAR_MEMWRITE ", write},
              {124, "PROXY_REQ_SONDAR_BLKREAD ", blk},
              {125, "PROXY_REQ_SONDAR_BLKWRITE ", blk},
              {126, "PROXY_REQ_SONDAR_L1_READ ", l1},
              {127, "PROXY_REQ_SONDAR_L1_WRITE ", l1},
              {150, "PROXY_REQ_UTILS_ECHO ", {{" msg=", 32, Width::kU64}}}});
  return os.str();
}

std::string response_dump(const protocol::proxy_resp& header, std::string_view client_id) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  std::ostringstream os;
  os << " client on response: "
     << " resp_id=" << header.resp_id << " vermagic=" << header.vermagic
     << " client_id=" << client_id
     << " resp_ret_type=" << static_cast<uint32_t>(header.resp_ret_type)
     << " payload_size=" << header.payload_size << " status=" << header.status << " resp_type=";
  // Shared by the response types that report only an elapsed time or a count at byte 40.
  constexpr Field kTime{" time_in_ms=", 40, Width::kF32};
  constexpr Field kCount{" ep_count=", 40, Width::kU16};
  // Response fields start at byte 40 where request fields start at 32, and a type number maps to a
  // different field list here than in request_dump; for example, a resp_type of 100 prints ep_id,
  // the request id and expected_wait_time from bytes 40, 48 and 56.
  write_type(os, raw, header.resp_type,
             {{10, "PROXY_REQ_VERSION_GET ", {}},
              {11, "PROXY_REQ_VERSION_EXCHANGE ", {}},
              {20, "PROXY_REQ_CLIENT_REGISTER ", {}},
              {21, "PROXY_REQ_CLIENT_CLOSE ", {}},
              {26, "PROXY_REQ_CLIENT_VERSION_VALIDATE ", {}},
              {47, "PROXY_REQ_EP_STATUS ", {}},
              {24, "PPROXY_REQ_CLIENT_REGSHM ", {{"buf_id=", 40, Width::kU32}}},
              {40, "PROXY_REQ_EP_LIST ", {{"eplst_count=", 40, Width::kU16}}},
              {41, "PROXY_REQ_EP_BRING_UP ", {}},
              {43, "PROXY_REQ_EP_STATS ", {kCount}},
              {44, "PROXY_REQ_EP_DRAM_STATS ", {kCount}},
              {46, "PROXY_REQ_EP_POWER_STATE_SWITCH ", {}},
              {48, "PROXY_REQ_EP_BSY_STATS ", {kCount}},
              {60,
               " ROXY_REQ_MODEL_LOAD ",
               {{" ep_id=", 40, Width::kU64}, {" model_id_t=", 48, Width::kU32}}},
              {61, " PROXY_REQ_MODEL_REMOVE ", {}},
              {62, "PROXY_REQ_MODEL_REFCNT ", {}},
              {100,
               "PROXY_REQ_INFER ",
               {{" ep_id=", 40, Width::kU64},
                {" inference request id=", 48, Width::kU64},
                {" expected_wait_time=", 56, Width::kF32}}},
              {120,
               "PROXY_REQ_SONDAR_REGREAD ",
               {{" value=", 40, Width::kU32}, {" time_in_ms=", 44, Width::kF32}}},
              {121,
               "PROXY_REQ_SONDAR_MEMREAD ",
               {{" value = ", 40, Width::kU32}, {" time_in_ms = ", 44, Width::kF32}}},
              {122, "PROXY_REQ_SONDAR_REGWRITE ", {{" time_in_ms = ", 40, Width::kF32}}},
              {123, "PROXY_REQ_SONDAR_MEMWRITE ", {kTime}},
              {124, "PROXY_REQ_SONDAR_BLKREAD ", {kTime}},
              {125, "PROXY_REQ_SONDAR_BLKWRITE ", {kTime}},
              {126, "PROXY_REQ_SONDAR_L1_READ ", {kTime}},
              {127, "PROXY_REQ_SONDAR_L1_WRITE ", {kTime}},
              {150, "PROXY_REQ_UTILS_ECHO ", {{" msg=", 40, Width::kU64}}}});
  return os.str();
}

}  // namespace vlt::zeu::client_lib
