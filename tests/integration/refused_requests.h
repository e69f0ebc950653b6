// Requests that any client may send again and again and that the service refuses or answers with
// a line of its log each time unless the line goes through the repeated-line rule: raw frames for
// the stack tests and the log probe (bench/log_probe.cc), with how each ends (answered, never
// answered, or with the connection's close). Header-only; the frames are built on any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::integration {

enum class RequestEnd {
  kAnswered,          // one reply per request
  kUnanswered,        // no reply: an echo after them tells when they were taken
  kConnectionClosed,  // the service closes the connection: one request per connection
};

struct RefusedRequest {
  const char* kind;
  RequestEnd end;
  std::function<std::vector<uint8_t>(uint64_t id)> frame;
  // Sent by a peer that is not privileged (a user other than root and the service's): the stack
  // test connects as nobody for it (the log probe sends every kind so).
  bool unprivileged = false;
};

// A model id no client loaded and an endpoint mask of the first chip.
inline constexpr uint32_t kUnknownModelId = 0x5eed;
inline constexpr uint64_t kFirstChip = 1;

// A frame of `type` with `payload`, its header changed by `edit` (the payload size stays).
inline std::vector<uint8_t> request_frame(
    uint16_t type, uint64_t id, const std::vector<uint8_t>& payload,
    const std::function<void(protocol::proxy_req&)>& edit = nullptr) {
  protocol::proxy_req req = protocol::make_request(id, type, payload.size());
  if (edit) {
    edit(req);
  }
  std::vector<uint8_t> bytes(sizeof req + payload.size());
  std::memcpy(bytes.data(), &req, sizeof req);
  // g++ 12 reports a false -Warray-bounds on the payload's copy once the vector is inlined (as
  // in the transport tests' frame()).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
  for (std::size_t i = 0; i < payload.size(); ++i) {
    bytes[sizeof req + i] = payload[i];
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
  return bytes;
}

inline std::vector<RefusedRequest> refused_requests() {
  using protocol::proxy_req;
  const auto on_chip = [](proxy_req& r) { r.u.ep.ep_id = kFirstChip; };
  const auto unknown_model = [](proxy_req& r) {
    r.u.infer.ep_id = kFirstChip;
    r.u.infer.model_id = kUnknownModelId;
  };
  const auto registration = [](uint64_t id, uint8_t handle_count) {
    const uint64_t offset = 0;
    const uint64_t size = 4096;
    std::vector<uint8_t> record(protocol::HandleRecord::kWireSize);
    std::memcpy(record.data(), &offset, sizeof offset);
    std::memcpy(record.data() + sizeof offset, &size, sizeof size);
    return request_frame(protocol::PROXY_REQ_CLIENT_REGSHM, id, record, [&](proxy_req& r) {
      r.handle_count = handle_count;
      r.u.regshm.size = size;
      r.u.regshm.offset = static_cast<uint32_t>(offset);
    });
  };
  // Buffer ids far past the table's end: an input and an output piece (id, offset, size).
  const std::vector<uint32_t> triples = {100000, 0, 4, 100000, 0, 4};
  std::vector<uint8_t> shm_pieces(triples.size() * sizeof(uint32_t));
  std::memcpy(shm_pieces.data(), triples.data(), shm_pieces.size());
  const std::string missing_file = "/nonexistent/refused-request-model.bin";
  std::vector<uint8_t> missing_path(missing_file.begin(), missing_file.end());
  missing_path.push_back(0);

  using E = RequestEnd;
  return {
      {"unknown request type 999", E::kUnanswered,
       [](uint64_t id) { return request_frame(999, id, {}); }},
      {"endpoint statistics 43", E::kAnswered,
       [=](uint64_t id) { return request_frame(protocol::PROXY_REQ_EP_STATS, id, {}, on_chip); }},
      {"DRAM statistics 44", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_EP_DRAM_STATS, id, {}, on_chip);
       }},
      {"load of a blob that is not a model 60", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_MODEL_LOAD, id, std::vector<uint8_t>(512, 0x5a),
                              on_chip);
       }},
      {"inference of an unknown model 100", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_INFER, id, std::vector<uint8_t>(64, 1),
                              unknown_model);
       }},
      {"unload of an unknown model 61", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_MODEL_REMOVE, id, {}, unknown_model);
       }},
      {"LLM inference of an unknown model 104", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_LLM_TOKEN_GEN, id, std::vector<uint8_t>(64, 1),
                              unknown_model);
       }},
      {"shared-memory inference with bad buffers 102", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::kReqInferShm, id, shm_pieces, unknown_model);
       }},
      {"unsupported client version 26", E::kAnswered,
       [](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE, id, {2, 0, 0, 0});
       }},
      {"short client version 26", E::kAnswered,
       [](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_CLIENT_VERSION_VALIDATE, id, {1});
       }},
      {"reference count 62", E::kAnswered,
       [](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_MODEL_REFCNT, id, {},
                              [](proxy_req& r) { r.u.refcnt.model_id = kUnknownModelId; });
       }},
      {"LLM load of a missing file 63", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::kReqLlmModelLoad, id, missing_path, on_chip);
       }},
      {"LLM configuration update 70", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::kReqLlmCfgUpdate, id, {}, unknown_model);
       }},
      {"version exchange 11", E::kAnswered,
       [](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_VERSION_EXCHANGE, id, {1, 1, 0, 1});
       }},
      {"short version exchange 11", E::kAnswered,
       [](uint64_t id) { return request_frame(protocol::PROXY_REQ_VERSION_EXCHANGE, id, {1}); }},
      {"registration without its descriptor 24", E::kAnswered,
       [=](uint64_t id) { return registration(id, 0); }},
      {"unknown registration id 25", E::kAnswered,
       [](uint64_t id) {
         return request_frame(protocol::kReqShmUnregister, id, {},
                              [](proxy_req& r) { r.u.unregshm.buf_id = 5; });
       }},
      {"registration announcing a descriptor it does not bring 24", E::kAnswered,
       [=](uint64_t id) { return registration(id, 1); }},
      {"block read of 0 bytes 124", E::kAnswered,
       [](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_SONDAR_BLKREAD, id, {},
                              [](proxy_req& r) { r.u.blk.ep_id = kFirstChip; });
       }},
      {"debug accesses 120 to 125 by a peer not privileged", E::kAnswered,
       [](uint64_t id) {
         const uint16_t type = static_cast<uint16_t>(protocol::PROXY_REQ_SONDAR_REGREAD + id % 6);
         const bool write = type == protocol::PROXY_REQ_SONDAR_BLKWRITE;
         return request_frame(type, id, std::vector<uint8_t>(write ? 64 : 0, 0x5a),
                              [](proxy_req& r) {
                                r.u.blk.ep_id = kFirstChip;
                                r.u.blk.addr = 0x80400000;
                                r.u.blk.size = 64;
                              });
       },
       true},
      {"close request 21", E::kConnectionClosed,
       [](uint64_t id) { return request_frame(protocol::PROXY_REQ_CLIENT_CLOSE, id, {}); }},
      {"wrong magic number", E::kConnectionClosed,
       [](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_UTILS_ECHO, id, {},
                              [](proxy_req& r) { r.vermagic ^= 0xffff; });
       }},
      {"payload over the limit", E::kConnectionClosed,
       [](uint64_t id) {
         return request_frame(protocol::PROXY_REQ_UTILS_ECHO, id, {},
                              [](proxy_req& r) { r.payload_size = uint64_t{1} << 40; });
       }},
  };
}

}  // namespace vlt::zeu::integration
