// A request as the connection receiver framed it, presented to the client object that handles it:
// the payload bytes, the input bytes and the shared-memory pieces of the request. Two kinds:
// OxaRawPayload (0, the bytes that followed the header) and OxaSfdPayload (1, lists of handles,
// offsets and sizes). Made on the loop thread; read by one client task at a time afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/files/unique_fd.h"

namespace vlt::zeu::proxy::client_manager {
class ShmBuffer;
}  // namespace vlt::zeu::proxy::client_manager

namespace vlt::zeu::proxy::transporter {

using utils::UniqueFd;

// One piece of a client's shared memory: for a type-102 request `handle` is the id of a buffer
// the client registered (0 to 127); for a descriptor-carrying request (types 24 and 103) it is
// the number of the passed descriptor in this process.
struct fd_attributes {
  fd_attributes(int32_t handle_number = 0, uint64_t piece_offset = 0, uint64_t piece_size = 0,
                std::shared_ptr<client_manager::ShmBuffer> passed = nullptr)
      : handle(handle_number), offset(piece_offset), size(piece_size), memory(std::move(passed)) {}

  int32_t handle = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  // An output of an inference on passed handles: its descriptor's memory, checked by the
  // client's inference task (`offset` is then inside this buffer). Null for registered buffers, which
  // `handle` names.
  std::shared_ptr<client_manager::ShmBuffer> memory;
};

using PayloadBytes = std::vector<uint8_t>;
using FdAttributesList = std::vector<std::shared_ptr<fd_attributes>>;

inline constexpr int32_t kRawPayload = 0;
inline constexpr int32_t kSfdPayload = 1;

class IOxaPayload {
 public:
  virtual ~IOxaPayload() = default;

  // kRawPayload or kSfdPayload.
  [[nodiscard]] virtual int32_t get_type() = 0;
  // The request's input bytes (for a type-102 request: copied out of the client's registered
  // buffers); never null.
  [[nodiscard]] virtual std::shared_ptr<PayloadBytes> get_inputs(uint32_t count) = 0;
  // The bytes that followed the header; null when there were none (and for type 102).
  [[nodiscard]] virtual std::shared_ptr<PayloadBytes> get_payload() = 0;
  // The sum of the first `count` piece sizes.
  [[nodiscard]] virtual uint64_t get_total_size(uint32_t count) = 0;
  // The output pieces (from index `first` on for a descriptor payload); null when there are none.
  [[nodiscard]] virtual std::shared_ptr<FdAttributesList> get_outputs(uint32_t first) = 0;
  // Every listed piece; null for a raw payload.
  [[nodiscard]] virtual std::shared_ptr<FdAttributesList> get_fd_attributes() = 0;
  // The descriptors that came with the request, one per piece of get_fd_attributes and in that
  // order; the caller owns them from here on (what it does not keep closes with the vector).
  // Handed out once; empty afterwards and for payloads without descriptors.
  [[nodiscard]] virtual std::vector<UniqueFd> take_descriptors() { return {}; }
  // Whether the request's connection can pass descriptors at all (socket files can, TCP cannot).
  [[nodiscard]] virtual bool can_pass_descriptors() const { return false; }
};

}  // namespace vlt::zeu::proxy::transporter
