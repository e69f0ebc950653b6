// Requests that any client may send again and again and that the service refuses or answers with
// a line of its log each time unless the line goes through the repeated-line rule: raw frames for
// the stack tests and the log probe (bench/log_probe.cc), with how each ends (answered, never
// answered, or with the connection's close), what a connection sends once before them (a model of
// its own, a buffer of its own) and the small socket calls both send them with. Header-only; the
// frames are built on any thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"

namespace vlt::zeu::integration {

enum class RequestEnd {
  kAnswered,          // one reply per request
  kUnanswered,        // no reply: an answered request after them tells when they were taken
  kConnectionClosed,  // the service closes the connection: one request per connection
};

using Frame = std::function<std::vector<uint8_t>(uint64_t id)>;

// A request a connection sends once before the kind's own, answered 0 before the next goes.
struct SetUpRequest {
  Frame frame;
  bool passes_memory = false;  // brings the connection's memory file (see memory_file)
};

struct RefusedRequest {
  const char* kind;
  RequestEnd end;
  Frame frame;
  // A text that one of the kind's lines holds at the shipped level: the kind reaches the code it
  // is sent for, and its line is written at least once. Null when it writes none, or when an
  // earlier kind of the table writes the same line (which the rule then only counts).
  const char* line = nullptr;
  bool over_tcp = false;       // over TCP rather than the socket file
  bool passes_memory = false;  // each frame brings the connection's memory file
  std::vector<SetUpRequest> set_up = {};
  // The second request of a round, sent once the first is answered and answered itself (the
  // unload of what the first loaded, named by its answer); null when a round is one request.
  std::function<std::vector<uint8_t>(uint64_t id, const protocol::proxy_resp& first)> then =
      nullptr;
  // An answered request the service takes after the kind's on the same task, so that its answer
  // tells when they were all taken; the echo (taken on the connection's loop) when null.
  Frame taken_after = nullptr;
  // Sent by a peer that is not privileged (a user other than root and the service's): the stack
  // test connects as nobody for it (the log probe sends every kind so).
  bool unprivileged = false;
};

// A model id no client loaded and an endpoint mask of the first chip.
inline constexpr uint32_t kUnknownModelId = 0x5eed;
inline constexpr uint64_t kFirstChip = 1;
// The simulated chip's echo model (one input and one output of 4096 bytes) and v2 LLM, in the
// build's sim-data folder.
inline constexpr uint32_t kEchoModelId = 0x5A0002;
inline constexpr const char* kEchoModelFile = "/models/vision_echo.blob";
inline constexpr const char* kLlmFile = "/models/llm_v2.bin";
// The size of the memory file a connection passes, and the id the service gives a connection's
// first registered buffer (ids are handed out from the top).
inline constexpr uint32_t kMemorySize = 4096;
inline constexpr uint32_t kFirstBufferId = 127;
// The length of a long path a client names: far longer than a log line should carry (its size is
// in the long-path kinds' line).
inline constexpr std::size_t kLongPath = std::size_t{1} << 20;

// A memory file of kMemorySize bytes for a connection's frames to pass, sealed against shrinking
// as the service wants a registered buffer; -1 on failure.
inline int memory_file() {
  const int fd = ::memfd_create("refused-request", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0 &&
      (::ftruncate(fd, kMemorySize) != 0 || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` on the socket `fd`, with `descriptor` (unless -1) on its first byte; a send that
// runs out of the socket's time-out is tried again until `stop` is set. False when the peer
// closed, a call failed, or `stop` came first.
inline bool send_frame(int fd, const std::vector<uint8_t>& bytes, int descriptor = -1,
                       const std::atomic<bool>* stop = nullptr) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    iovec iov{const_cast<uint8_t*>(bytes.data() + at), bytes.size() - at};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (at == 0 && descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* rights = CMSG_FIRSTHDR(&message);
      rights->cmsg_level = SOL_SOCKET;
      rights->cmsg_type = SCM_RIGHTS;
      rights->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(rights), &descriptor, sizeof descriptor);
    }
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && (stop == nullptr || !stop->load())) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The header of the next answer on `fd` (its payload read and dropped), or nothing when none
// came whole within `wait`.
inline std::optional<protocol::proxy_resp> next_answer(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto read = [&](void* to, std::size_t size) {
    auto* p = static_cast<uint8_t*>(to);
    while (size > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return false;
      }
      const ssize_t n = ::recv(fd, p, size, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  protocol::proxy_resp header{};
  if (!read(&header, sizeof header)) {
    return std::nullopt;
  }
  std::vector<uint8_t> payload(header.payload_size);
  if (!payload.empty() && !read(payload.data(), payload.size())) {
    return std::nullopt;
  }
  return header;
}

// Sends `kind`'s set-up requests on `fd` (ids from `*id` on), each answered 0 within `wait` before
// the next; `memory` is the connection's memory file. False, with what went wrong in `why`, when
// one is not.
inline bool set_up(int fd, const RefusedRequest& kind, int memory, uint64_t* id,
                   std::chrono::milliseconds wait, std::string* why) {
  for (const SetUpRequest& request : kind.set_up) {
    const std::vector<uint8_t> frame = request.frame(++*id);
    protocol::proxy_req sent{};
    std::memcpy(&sent, frame.data(), sizeof sent);
    if (!send_frame(fd, frame, request.passes_memory ? memory : -1)) {
      *why = "could not send set-up request " + std::to_string(sent.req_type);
      return false;
    }
    const auto answer = next_answer(fd, wait);
    if (!answer || answer->status != 0) {
      *why = "set-up request " + std::to_string(sent.req_type) +
             (answer ? " answered " + std::to_string(answer->status) : std::string(" unanswered"));
      return false;
    }
  }
  return true;
}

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

// The kinds; `sim_data` is the build's sim-data folder (absolute: the service opens the LLM file
// it names).
inline std::vector<RefusedRequest> refused_requests(const std::string& sim_data) {
  using protocol::proxy_req;
  const auto on_chip = [](proxy_req& r) { r.u.ep.ep_id = kFirstChip; };
  const auto own_model = [](proxy_req& r) {
    r.u.infer.ep_id = kFirstChip;
    r.u.infer.model_id = kEchoModelId;
  };
  // Shared-memory pieces (buffer id, offset, size), the inputs' first.
  const auto pieces = [](const std::vector<uint32_t>& triples) {
    std::vector<uint8_t> bytes(triples.size() * sizeof(uint32_t));
    if (!bytes.empty()) {
      std::memcpy(bytes.data(), triples.data(), bytes.size());
    }
    return bytes;
  };
  std::ifstream echo_file(sim_data + kEchoModelFile, std::ios::binary);
  const std::vector<uint8_t> echo_blob((std::istreambuf_iterator<char>(echo_file)),
                                       std::istreambuf_iterator<char>());
  const Frame load_echo = [=](uint64_t id) {
    return request_frame(protocol::PROXY_REQ_MODEL_LOAD, id, echo_blob, on_chip);
  };
  const auto path_payload = [](const std::string& path) {
    std::vector<uint8_t> bytes(path.begin(), path.end());
    bytes.push_back(0);
    return bytes;
  };
  const std::vector<uint8_t> llm_path = path_payload(sim_data + kLlmFile);
  const std::string missing_folder = "/nonexistent/";
  static_assert(kLongPath == 1048576, "the long-path kind's line names this size");
  const std::vector<uint8_t> long_path =
      path_payload(missing_folder + std::string(kLongPath - missing_folder.size(), 'p'));
  // Taken by the connection's debug-access task.
  const Frame empty_block_read = [](uint64_t id) {
    return request_frame(protocol::PROXY_REQ_SONDAR_BLKREAD, id, {},
                         [](proxy_req& r) { r.u.blk.ep_id = kFirstChip; });
  };
  // The unload of what the round's load loaded, on the chip it was loaded on.
  const auto unload = [](uint64_t id, const protocol::proxy_resp& load) {
    const uint32_t model_id = load.u.model_load.model_id_t;  // copied: packed field
    return request_frame(protocol::PROXY_REQ_MODEL_REMOVE, id, {}, [=](proxy_req& r) {
      r.u.model.ep_id = kFirstChip;
      r.u.model.model_id = model_id;
    });
  };
  const auto unknown_model = [](proxy_req& r) {
    r.u.infer.ep_id = kFirstChip;
    r.u.infer.model_id = kUnknownModelId;
  };
  const auto registration = [](uint64_t id, uint8_t handle_count) {
    const uint64_t offset = 0;
    const uint64_t size = kMemorySize;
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
      // Before the missing file's: the two write the same lines.
      {.kind = "LLM load naming a long path 63",
       .end = E::kAnswered,
       .frame =
           [=](uint64_t id) {
             return request_frame(protocol::kReqLlmModelLoad, id, long_path, on_chip);
           },
       .line = "... (1048576 bytes)"},
      {"LLM v2 load naming a long path 64", E::kAnswered,
       [=](uint64_t id) {
         return request_frame(protocol::kReqLlmV2ModelLoad, id, long_path, on_chip);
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
      {"block read of 0 bytes 124", E::kAnswered, empty_block_read},
      {.kind = "block read above the limit 124",
       .end = E::kAnswered,
       .frame =
           [](uint64_t id) {
             return request_frame(protocol::PROXY_REQ_SONDAR_BLKREAD, id, {}, [](proxy_req& r) {
               r.u.blk.ep_id = kFirstChip;
               r.u.blk.size = protocol::kMaxBlockReadSize + 1;
             });
           },
       .line = "is above the limit"},
      // From a peer that is not privileged: refused at the dispatch, one type after another.
      {.kind = "debug accesses 120 to 125 by a peer not privileged",
       .end = E::kAnswered,
       .frame =
           [](uint64_t id) {
             const auto type = static_cast<uint16_t>(protocol::PROXY_REQ_SONDAR_REGREAD + id % 6);
             const bool write = type == protocol::PROXY_REQ_SONDAR_BLKWRITE;
             return request_frame(type, id, std::vector<uint8_t>(write ? 64 : 0, 0x5a),
                                  [](proxy_req& r) {
                                    r.u.blk.ep_id = kFirstChip;
                                    r.u.blk.addr = 0x80400000;
                                    r.u.blk.size = 64;
                                  });
           },
       .line = "refused: the peer is neither root nor the service's own user",
       .unprivileged = true},
      {.kind = "echo passing a descriptor it does not announce 20",
       .end = E::kAnswered,
       .frame = [](uint64_t id) { return request_frame(protocol::PROXY_REQ_UTILS_ECHO, id, {}); },
       .line = "which announces none",
       .passes_memory = true},
      {.kind = "registration announcing a descriptor over TCP 24",
       .end = E::kAnswered,
       .frame = [=](uint64_t id) { return registration(id, 1); },
       .line = "sharing fd is not supported for tcp/ip session",
       .over_tcp = true},
      // A plain client's loop: each round loads a model and unloads it again. Before the kinds
      // that load the echo model as they set up: its loads are the first, and load it on the chip.
      {.kind = "load and unload of a vision model 60 61",
       .end = E::kAnswered,
       .frame = load_echo,
       .line = ": added model crc:",
       .then = unload},
      {.kind = "load and unload of an LLM 64 61",
       .end = E::kAnswered,
       .frame =
           [=](uint64_t id) {
             return request_frame(protocol::kReqLlmV2ModelLoad, id, llm_path, on_chip);
           },
       .then = unload},
      // Inferences on the connection's own model whose pieces the service refuses.
      {.kind = "shared-memory inference naming a buffer never registered 102",
       .end = E::kAnswered,
       .frame =
           [=](uint64_t id) {
             return request_frame(protocol::kReqInferShm, id,
                                  pieces({5, 0, kMemorySize, 5, 0, kMemorySize}), own_model);
           },
       .line = "no registered shm buffer",
       .set_up = {{load_echo}}},
      {.kind = "shared-memory inference with a piece outside its buffer 102",
       .end = E::kAnswered,
       .frame =
           [=](uint64_t id) {
             return request_frame(protocol::kReqInferShm, id,
                                  pieces({kFirstBufferId, kMemorySize, 4, kFirstBufferId, 0, 4}),
                                  own_model);
           },
       .line = "lies outside its buffer",
       .set_up = {{load_echo},
                  {[=](uint64_t id) { return registration(id, 1); }, /*passes_memory=*/true}}},
      {.kind = "shared-memory inference with fewer pieces than inputs 102",
       .end = E::kAnswered,
       .frame =
           [=](uint64_t id) { return request_frame(protocol::kReqInferShm, id, {}, own_model); },
       .line = "pieces for",
       .set_up = {{load_echo}}},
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
      {.kind = "level-1 read 126",
       .end = E::kUnanswered,
       .frame =
           [](uint64_t id) {
             return request_frame(protocol::PROXY_REQ_SONDAR_L1_READ, id, {},
                                  [](proxy_req& r) { r.u.l1.ep_id = kFirstChip; });
           },
       .line = "does not belong to sondar flow"},
      {.kind = "level-1 write 127",
       .end = E::kUnanswered,
       .frame =
           [](uint64_t id) {
             return request_frame(protocol::PROXY_REQ_SONDAR_L1_WRITE, id, {},
                                  [](proxy_req& r) { r.u.l1.ep_id = kFirstChip; });
           }},
  };
}

}  // namespace vlt::zeu::integration
