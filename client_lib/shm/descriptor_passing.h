// Requests that carry descriptors of shared memory (the registration of a shared-memory buffer,
// an inference on passed handles): how their bytes are laid out and how they go out on a socket-file connection with the
// descriptors attached (docs/shared_memory.md). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/transporter/i_oxa_payload.h"

namespace vlt::zeu::client_lib {

// Most descriptors one request may carry (one SCM_RIGHTS message).
inline constexpr std::size_t kMaxPassedDescriptors = protocol::kMaxPassedHandles;

// The bytes of a descriptor-carrying request and the descriptors to attach to its first byte.
struct DescriptorFrame {
  // The 64-byte header, then one 16-byte {offset, size} per entry: as the payload (type 24), or
  // after the 16 zero payload bytes (type 103).
  std::vector<uint8_t> bytes;
  std::vector<int> descriptors;
};

// Reads a handle text: a descriptor number in decimal, zero-terminated within 20 bytes. False
// for anything else (a sign, other characters, an empty text, a number beyond int).
[[nodiscard]] bool parse_descriptor_text(const void* text, int* out);

// Builds the frame of `header` whose payload lists one descriptor per entry (its number as
// decimal text, with the offset and size inside the buffer it names). 0, or ZQ_INVALID_VALUE
// when the entries do not match the header's handle count (1 to kMaxPassedDescriptors) or
// payload size (16 per entry; 16 for type 103), or an entry's text is not a descriptor number.
[[nodiscard]] int build_descriptor_frame(const protocol::proxy_req& header,
                                         const std::shared_ptr<IOxaPayload>& payload,
                                         DescriptorFrame* frame);

// One non-blocking sendmsg of `bytes` on the connected socket `socket_fd` with `descriptors` as
// SCM_RIGHTS ancillary data. The bytes written (the descriptors went with the first of them),
// or -errno (-EAGAIN: no room, nothing written).
[[nodiscard]] long send_with_descriptors(int socket_fd, std::span<const uint8_t> bytes,
                                         std::span<const int> descriptors);

}  // namespace vlt::zeu::client_lib
