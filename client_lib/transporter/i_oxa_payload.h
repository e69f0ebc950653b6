// The payload of one client request or response as an ordered list of buffers, which the
// transceiver writes in one scatter write or reads into piece by piece.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vlt::zeu::client_lib {

// One piece of a payload.
struct payload_buffer {
  // Raw and vector payloads: where the piece lies in memory. Handle-carrying payloads: the
  // zero-terminated decimal text of a handle number.
  void* address = nullptr;
  // Handle-carrying payloads only: the offset inside the shared buffer the handle names.
  uint64_t offset = 0;
  // The piece's length in bytes (for a handle, the length inside the shared buffer).
  uint64_t size = 0;
};

using PayloadBufferList = std::vector<std::shared_ptr<payload_buffer>>;

class IOxaPayload {
 public:
  virtual ~IOxaPayload() = default;
  // A new list with new entries on every call; the payload keeps no list of its own.
  [[nodiscard]] virtual std::shared_ptr<PayloadBufferList> get_buffers() = 0;
};

}  // namespace vlt::zeu::client_lib
