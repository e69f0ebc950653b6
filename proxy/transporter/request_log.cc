/*
 * Builds the one-line trace texts for a proxy request or reply: a fixed run of common header
 * fields, then fields picked by the message type and read straight out of the header bytes at
 * fixed offsets. Each function writes into its own ostringstream and returns the text, keeping no
 * state between calls. Both use one helper that copies a value from a byte offset of the header,
 * so a field is read without going through the header's declared members or their alignment. A
 * type with no case gets its number followed by " is unknown" instead of fields.
 */
#include "proxy/transporter/request_log.h"

#include <cstring>
#include <sstream>

namespace vlt::zeu::proxy::transporter {
namespace {

// Copies sizeof(T) bytes starting `offset` bytes into `header`; memcpy rather than a pointer cast
// keeps the read valid at any alignment. Callers must keep offset + sizeof(T) within sizeof(H),
// since nothing here checks it.
template <typename T, typename H>
T field(const H& header, std::size_t offset) {
  T v{};
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(&header) + offset, sizeof v);
  return v;
}

}  // namespace

std::string log_response(const protocol::proxy_resp& resp, uint64_t client_id) {
  std::ostringstream os;
  // resp_ret_type is widened to int so that it prints as a number even if its type is a character
  // type.
  os << " proxy on response :" << "vermagic=" << resp.vermagic << " resp_id=" << resp.resp_id
     << " client_id=" << client_id << " resp_ret_type=" << static_cast<int>(resp.resp_ret_type)
     << " payload_size=" << resp.payload_size << " status=" << resp.status;
  // Offsets count from the start of the reply header, and reply-type fields start at byte 40: for
  // type 60 the ep_id is the 8 bytes at 40..47 and model_id_t the 4 bytes at 48..51.
  const auto u32 = [&](std::size_t at) { return field<uint32_t>(resp, at); };
  const auto u16 = [&](std::size_t at) { return field<uint16_t>(resp, at); };
  const auto u64 = [&](std::size_t at) { return field<uint64_t>(resp, at); };
  const auto f32 = [&](std::size_t at) { return field<float>(resp, at); };
  os << " resp_type=";
  switch (resp.resp_type) {
    case 10: os << "PROXY_REQ_VERSION_GET "; break;
    case 20: os << "PROXY_REQ_CLIENT_REGISTER "; break;
    case 21: os << "PROXY_REQ_CLIENT_CLOSE "; break;
    case 24: os << "PPROXY_REQ_CLIENT_REGSHM " << "buf_id=" << u32(40); break;
    case 40: os << "PROXY_REQ_EP_LIST " << u16(40); break;
    case 41: os << "PROXY_REQ_EP_BRING_UP "; break;
    case 43: os << "PROXY_REQ_EP_STATS " << " ep_count=" << u16(40); break;
    case 44: os << "PROXY_REQ_EP_DRAM_STATS " << " ep_count=" << u16(40); break;
    case 46: os << "PROXY_REQ_EP_POWER_STATE_SWITCH "; break;
    case 47: os << "PROXY_REQ_EP_STATUS "; break;
    case 48: os << "PROXY_REQ_EP_BSY_STATS " << " ep_count=" << u16(40); break;
    case 60:
      os << "PROXY_REQ_MODEL_LOAD " << " ep_id=" << u64(40) << " model_id_t=" << u32(48);
      break;
    case 61: os << "PROXY_REQ_MODEL_REMOVE "; break;
    case 62: os << "PROXY_REQ_MODEL_REFCNT "; break;
    case 100:
      os << "PROXY_REQ_INFER " << " ep_id=" << u64(40) << " inference_request_id=" << u64(48)
         << " expected_wait_time=" << f32(56);
      break;
    case 120: os << "PROXY_REQ_SONDAR_REGREAD " << " value=" << u32(40) << " time_in_ms=" << f32(44); break;
    case 121: os << "PROXY_REQ_SONDAR_MEMREAD " << " value=" << u32(40) << " time_in_ms=" << f32(44); break;
    case 122: os << "PROXY_REQ_SONDAR_REGWRITE " << " time_in_ms=" << f32(40); break;
    case 123: os << "PROXY_REQ_SONDAR_MEMWRITE " << " time_in_ms=" << f32(40); break;
    case 124: os << "PROXY_REQ_SONDAR_BLKREAD " << " time_in_ms=" << f32(40); break;
    case 125: os << "PROXY_REQ_SONDAR_BLKWRITE " << " time_in_ms=" << f32(40); break;
    case 126: os << "PROXY_REQ_SONDAR_L1_READ " << " time_in_ms=" << f32(40); break;
    case 127: os << "PROXY_REQ_SONDAR_L1_WRITE " << " time_in_ms=" << f32(40); break;
    case 150: os << "PROXY_REQ_UTILS_ECHO " << " msg=" << u64(40); break;
    // An unlisted type prints only its number, e.g. "77 is unknown", with no type-specific fields.
    default: os << resp.resp_type << " is unknown"; break;
  }
  return os.str();
}

std::string log_request(const protocol::proxy_req& req, uint64_t client_id) {
  std::ostringstream os;
  os << " proxy on request : " << " req_id=" << req.req_id << " vermagic=" << req.vermagic
     << " client_id=" << client_id << " req_ret_type=" << static_cast<int>(req.req_ret_type)
     << " payload_size=" << req.payload_size;
  // Request-type fields start at byte 32, eight bytes earlier than in the reply header.
  const auto u32 = [&](std::size_t at) { return field<uint32_t>(req, at); };
  const auto u64 = [&](std::size_t at) { return field<uint64_t>(req, at); };
  // Any nonzero byte prints as 1 and zero as 0, so a stored 5 shows as 1.
  const auto flag = [&](std::size_t at) { return field<uint8_t>(req, at) != 0 ? 1 : 0; };
  // Writes the caller's label, then the u64 at 32 and the u64 at 40; callers pass different
  // labels, so the same field appears as ep_id= for some types and epid= for others.
  const auto ep_addr = [&](const char* ep) { os << ep << u64(32) << " addr=" << u64(40); };
  // The L1 layout: a u64 endpoint id at 32, then four u32 fields at 40, 44, 48 and 52.
  const auto l1 = [&]() {
    os << " ep_id=" << u64(32) << " l1_addr=" << u32(40) << " l2_addr=" << u32(44)
       << " dlp_num=" << u32(48) << " size=" << u32(52);
  };
  // Type 127 is written before the switch and returns at once, with the same L1 fields as type
  // 126.
  if (req.req_type == 127) {
    os << " req_type" << "PROXY_REQ_SONDAR_L1_WRITE ";
    l1();
    return os.str();
  }
  os << " req_type=";
  switch (req.req_type) {
    case 10: os << "PROXY_REQ_VERSION_GET "; break;
    case 20: os << "PROXY_REQ_CLIENT_REGISTER "; break;
    case 21: os << "PROXY_REQ_CLIENT_CLOSE "; break;
    case 24: os << " PPROXY_REQ_CLIENT_REGSHM " << " size=" << u64(32) << " offset=" << u32(40); break;
    case 40: os << "PROXY_REQ_EP_LIST "; break;
    case 41: os << "PROXY_REQ_EP_BRING_UP " << " ep_id=" << u64(32); break;
    case 43: os << "PROXY_REQ_EP_STATS " << " ep_id=" << u64(32); break;
    case 44: os << "PROXY_REQ_EP_DRAM_STATS " << " epdramstat=" << u64(32); break;
    case 46:
      os << "PROXY_REQ_EP_POWER_STATE_SWITCH " << " ep_id=" << u64(32) << " pow_state" << u32(40);
      break;
    case 47: os << "PROXY_REQ_EP_STATUS "; break;
    case 48: os << "PROXY_REQ_EP_BSY_STATS " << " ep_id=" << u64(32); break;
    case 60: os << "PROXY_REQ_MODEL_LOAD " << " ep_id=" << u64(32) << " en_cache=" << flag(40); break;
    case 61:
      os << "PROXY_REQ_MODEL_REMOVE " << " ep_id=" << u64(32) << " model_id=" << u32(40);
      break;
    case 62: os << "PROXY_REQ_MODEL_REFCNT " << " model_id=" << u32(32); break;
    case 100: os << "PROXY_REQ_INFER " << " model_id=" << u32(40) << " ep_id=" << u64(32); break;
    case 120:
      os << "PROXY_REQ_SONDAR_REGREAD ";
      ep_addr(" ep_id=");
      break;
    case 121:
      os << " PROXY_REQ_SONDAR_MEMREAD ";
      ep_addr(" epid=");
      break;
    case 122:
    // Types 122 and 123 share one layout, endpoint and address followed by a u32 value at 48; only
    // the printed name differs.
    case 123:
      os << (req.req_type == 122 ? "PROXY_REQ_SONDAR_REGWRITE " : "PROXY_REQ_SONDAR_MEMWRITE ");
      ep_addr(" epid=");
      os << " value=" << u32(48);
      break;
    case 124:
    // Types 124 and 125 share one layout: endpoint and address, a u32 size at 48 and a one-byte
    // flag at 52.
    case 125:
      os << (req.req_type == 124 ? "PROXY_REQ_SONDAR_BLKREAD " : "PROXY_REQ_SONDAR_BLKWRITE ");
      ep_addr(" ep_id=");
      os << " size=" << u32(48) << " perf_mode=" << flag(52);
      break;
    case 126:
      os << "PROXY_REQ_SONDAR_L1_READ ";
      l1();
      break;
    case 150: os << " PROXY_REQ_UTILS_ECHO " << " msg=" << u64(32); break;
    default: os << req.req_type << " is unknown"; break;
  }
  return os.str();
}

}  // namespace vlt::zeu::proxy::transporter
