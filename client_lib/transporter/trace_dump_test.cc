/*
 * Checks the one-line trace dumps against exact expected text. Each test builds a header with the
 * protocol's make_request or make_response and overwrites raw bytes at fixed offsets past the
 * common fields. It then compares the dump with a prefix rebuilt from the same header plus a tail
 * for each type. One set of bytes serves every type, so each tail shows how that type's dump reads
 * the shared offsets as different widths, with its exact labels and spacing. Types without a label
 * must give "<number> is unknown" after the prefix.
 */
#include "client_lib/transporter/trace_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vlt::zeu::client_lib {
namespace {

using protocol::proxy_req;
using protocol::proxy_resp;

// The dump's common start: everything before the type's label.
std::string request_prefix(const proxy_req& h, const std::string& client) {
  // Reads id, vermagic and payload size back from the header itself, so the expected text follows
  // whatever make_request stored; only the client id comes from the caller, and req_ret_type is
  // fixed text.
  return " client on req:    req_id=" + std::to_string(h.req_id) +
         " vermagic=" + std::to_string(h.vermagic) + " client_id=" + client +
         " req_ret_type=2 payload_size=" + std::to_string(h.payload_size) + " req_type=";
}

std::string response_prefix(const proxy_resp& h, const std::string& client) {
  return " client on response:  resp_id=" + std::to_string(h.resp_id) +
         " vermagic=" + std::to_string(h.vermagic) + " client_id=" + client +
         " resp_ret_type=2 payload_size=" + std::to_string(h.payload_size) +
         " status=" + std::to_string(h.status) + " resp_type=";
}

// Copies the value's bytes to a byte offset inside the header with memcpy, which avoids misaligned
// or type-punned stores. The offset plus the value's size must stay within the header, and nothing
// checks that.
template <typename T>
void put(void* header, std::size_t offset, T value) {
  std::memcpy(static_cast<uint8_t*>(header) + offset, &value, sizeof(value));
}

TEST(TraceDump, RequestLabelsAndFields) {
  struct Case {
    uint16_t type;
    const char* tail;
  };
  // Fields: 32 = 7 (u64), 40 = 0x01000009 (u64 / u32 / i32 / bool), 44 = 11, 48 = 12, 52 = 1.
  const Case cases[] = {
      {10, "PROXY_REQ_VERSION_GET "},
      {11, "PROXY_REQ_VERSION_EXCHANGE "},
      {20, "PROXY_REQ_CLIENT_REGISTER "},
      {21, "PROXY_REQ_CLIENT_CLOSE "},
      {24, "PPROXY_REQ_CLIENT_REGSHM  size=7 offset=16777225"},
      {26, "PROXY_REQ_CLIENT_VERSION_VALIDATE "},
      {40, "PROXY_REQ_EP_LIST "},
      {41, "PROXY_REQ_EP_BRING_UP  ep_id=7"},
      {43, "PROXY_REQ_EP_STATS  ep_id=7"},
      {44, "PROXY_REQ_EP_DRAM_STATS  epdramstat=7"},
      {46, "PROXY_REQ_EP_POWER_STATE_SWITCH  ep_id=7 pow_state=16777225"},
      {47, "PROXY_REQ_EP_STATUS "},
      {48, "PROXY_REQ_EP_BSY_STATS  ep_id=7"},
      {60, "PROXY_REQ_MODEL_LOAD  ep_id=7 en_cache=1"},
      {61, "PROXY_REQ_MODEL_REMOVE  ep_id=7 model_id=16777225"},
      {62, "PROXY_REQ_MODEL_REFCNT  model_id=7"},
      {100, "PROXY_REQ_INFER  model_id=16777225 ep_id=7"},
      {120, "PROXY_REQ_SONDAR_REGREAD  ep_id = 7 addr = 47261417481"},
      {121, " PROXY_REQ_SONDAR_MEMREAD  epid=7 addr=47261417481"},
      {122, "PROXY_REQ_SONDAR_REGWRITE  epid=7 addr=47261417481 value=12"},
      {123, "PROXY_REQ_SONDAR_MEMWRITE  epid=7 addr=47261417481 value=12"},
      {124, "PROXY_REQ_SONDAR_BLKREAD  ep_id=7 addr=47261417481 size=12 perf_mode=1"},
      {125, "PROXY_REQ_SONDAR_BLKWRITE  ep_id=7 addr=47261417481 size=12 perf_mode=1"},
      {126, "PROXY_REQ_SONDAR_L1_READ  ep_id=7 l1_addr=16777225 l2_addr=11 dlp_num=12 size=1"},
      {127, "PROXY_REQ_SONDAR_L1_WRITE  ep_id=7 l1_addr=16777225 l2_addr=11 dlp_num=12 size=1"},
      {150, "PROXY_REQ_UTILS_ECHO  msg=7"},
      {104, "104 is unknown"},
      {63, "63 is unknown"},
  };
  for (const Case& c : cases) {
    // Puts the case's type into gtest's failure output, since every case shares one EXPECT_EQ.
    SCOPED_TRACE(c.type);
    proxy_req h = protocol::make_request(99, c.type, 5);
    put<uint64_t>(&h, 32, 7);
    // Read as 32 bits, 0x01000009 prints as 16777225. Read as a 64-bit field at 40 together with
    // the 11 at 44, it gives 11 × 2^32 + 16777225 = 47261417481, the addr in the register and
    // memory access tails.
    put<uint32_t>(&h, 40, 0x01000009);
    put<uint32_t>(&h, 44, 11);
    put<uint32_t>(&h, 48, 12);
    put<uint32_t>(&h, 52, 1);
    EXPECT_EQ(request_dump(h, "3"), request_prefix(h, "3") + c.tail);
  }
}

TEST(TraceDump, ResponseLabelsAndFields) {
  struct Case {
    uint16_t type;
    const char* tail;
  };
  // Fields: 40 = 5 (u16 / u32 / u64 low), 44 = 1.5f, 48 = 9, 56 = 2.25f.
  const Case cases[] = {
      {10, "PROXY_REQ_VERSION_GET "},
      {26, "PROXY_REQ_CLIENT_VERSION_VALIDATE "},
      {47, "PROXY_REQ_EP_STATUS "},
      {24, "PPROXY_REQ_CLIENT_REGSHM buf_id=5"},
      {40, "PROXY_REQ_EP_LIST eplst_count=5"},
      {41, "PROXY_REQ_EP_BRING_UP "},
      {43, "PROXY_REQ_EP_STATS  ep_count=5"},
      {44, "PROXY_REQ_EP_DRAM_STATS  ep_count=5"},
      {46, "PROXY_REQ_EP_POWER_STATE_SWITCH "},
      {48, "PROXY_REQ_EP_BSY_STATS  ep_count=5"},
      {60, " ROXY_REQ_MODEL_LOAD  ep_id=4593671619917905925 model_id_t=9"},
      {61, " PROXY_REQ_MODEL_REMOVE "},
      {62, "PROXY_REQ_MODEL_REFCNT "},
      {100,
       "PROXY_REQ_INFER  ep_id=4593671619917905925 inference request id=9 "
       "expected_wait_time=2.25"},
      {120, "PROXY_REQ_SONDAR_REGREAD  value=5 time_in_ms=1.5"},
      {121, "PROXY_REQ_SONDAR_MEMREAD  value = 5 time_in_ms = 1.5"},
      {150, "PROXY_REQ_UTILS_ECHO  msg=4593671619917905925"},
      {106, "106 is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The response is built from a request so that its header carries the request's type; the
    // prefix reads resp_id, status and payload size back from h.
    proxy_req req = protocol::make_request(42, c.type, 0);
    proxy_resp h = protocol::make_response(req, 201, 17);
    // The u32 5 at 40 and the float 1.5 at 44 together form the 64-bit value that the model-load,
    // infer and echo tails print. The bit pattern of 1.5, 0x3FC00000, as the high half gives
    // 4593671619917905920, and adding 5 gives 4593671619917905925.
    put<uint32_t>(&h, 40, 5);
    put<float>(&h, 44, 1.5F);
    put<uint64_t>(&h, 48, 9);
    put<float>(&h, 56, 2.25F);
    EXPECT_EQ(response_dump(h, "none"), response_prefix(h, "none") + c.tail);
  }
}

// For these six types the dump reads time_in_ms as a float at offset 40, whereas the register and
// memory read responses take it from 44. Only offset 40 is written here, and the rest stays as
// make_response left it.
TEST(TraceDump, TimeFieldsOfAccessResponsesAreFloatsAtForty) {
  const struct {
    uint16_t type;
    const char* tail;
  } cases[] = {{122, "PROXY_REQ_SONDAR_REGWRITE  time_in_ms = 0.5"},
               {123, "PROXY_REQ_SONDAR_MEMWRITE  time_in_ms=0.5"},
               {124, "PROXY_REQ_SONDAR_BLKREAD  time_in_ms=0.5"},
               {125, "PROXY_REQ_SONDAR_BLKWRITE  time_in_ms=0.5"},
               {126, "PROXY_REQ_SONDAR_L1_READ  time_in_ms=0.5"},
               {127, "PROXY_REQ_SONDAR_L1_WRITE  time_in_ms=0.5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    proxy_resp h = protocol::make_response(protocol::make_request(1, c.type, 0), 0, 0);
    put<float>(&h, 40, 0.5F);
    EXPECT_EQ(response_dump(h, "0"), response_prefix(h, "0") + c.tail);
  }
}

}  // namespace
}  // namespace vlt::zeu::client_lib
