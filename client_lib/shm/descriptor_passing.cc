/*
 * Lays out a descriptor-carrying request as one byte frame with its list of descriptors, and sends
 * such a frame on a Unix socket with the descriptors as SCM_RIGHTS data. build_descriptor_frame
 * checks the header against the payload entries, encodes the header and one record per entry, and
 * reads each entry's descriptor number through parse_descriptor_text. send_with_descriptors then
 * writes the resulting bytes in one sendmsg.
 */
#include "client_lib/shm/descriptor_passing.h"

#include <oxa/zq_status.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vlt::zeu::client_lib {
namespace {

// Room for the decimal text of a descriptor number ("2147483647" and its zero).
constexpr std::size_t kDescriptorTextRoom = 20;

}  // namespace

bool parse_descriptor_text(const void* text, int* out) {
  if (text == nullptr) {
    return false;
  }
  const char* begin = static_cast<const char*>(text);
  const char* end = begin + strnlen(begin, kDescriptorTextRoom);
  int value = -1;
  const auto [stop, error] = std::from_chars(begin, end, value);
  // from_chars accepts a leading minus, so "-3" parses and is then refused by value < 0; "3x"
  // stops short of end, and an empty text has begin == end.
  if (error != std::errc() || stop != end || begin == end || value < 0) {
    return false;
  }
  *out = value;
  return true;
}

int build_descriptor_frame(const protocol::proxy_req& header,
                           const std::shared_ptr<IOxaPayload>& payload, DescriptorFrame* frame) {
  const auto entries = payload ? payload->get_buffers() : nullptr;
  const std::size_t count = entries ? entries->size() : 0;
  // Example: three registration entries need payload_size 3 * 16 = 48, while an inference needs
  // kPassedHandlesPayloadSize whatever its count.
  const bool trailing = protocol::trailing_record_bytes(header) != 0;
  const uint64_t payload_size = trailing ? protocol::kPassedHandlesPayloadSize
                                         : count * protocol::HandleRecord::kWireSize;
  if (count == 0 || count > kMaxPassedDescriptors || header.handle_count != count ||
      header.payload_size != payload_size) {
    return ZQ_INVALID_VALUE;
  }
  // The records follow the (zero) payload of an inference, or are the payload of a registration.
  const std::size_t first_record = protocol::kHeaderSize + (trailing ? payload_size : 0);
  // The frame is built aside and moved into *frame only on success, so a refused frame leaves
  // *frame untouched.
  DescriptorFrame built;
  // resize zero-fills, which gives an inference its zero payload bytes; three entries on an
  // inference make 64 + 16 + 48 = 128 bytes, with records from byte 80.
  built.bytes.resize(first_record + count * protocol::HandleRecord::kWireSize);
  protocol::encode(
      header, std::span<uint8_t, protocol::kHeaderSize>(built.bytes.data(), protocol::kHeaderSize));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& entry = (*entries)[i];
    int descriptor = -1;
    if (!entry || !parse_descriptor_text(entry->address, &descriptor)) {
      return ZQ_INVALID_VALUE;
    }
    const protocol::HandleRecord record{entry->offset, entry->size};
    const auto at = std::span<uint8_t>(built.bytes)
                        .subspan(first_record + i * protocol::HandleRecord::kWireSize,
                                 protocol::HandleRecord::kWireSize);
    if (protocol::encode(record, at) != ZQ_SUCCESS) {
      return ZQ_INVALID_VALUE;
    }
    built.descriptors.push_back(descriptor);
  }
  *frame = std::move(built);
  return ZQ_SUCCESS;
}

long send_with_descriptors(int socket_fd, std::span<const uint8_t> bytes,
                           std::span<const int> descriptors) {
  if (descriptors.empty() || descriptors.size() > kMaxPassedDescriptors) {
    return -EINVAL;
  }
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
  std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
  // Only EINTR is retried. MSG_DONTWAIT makes a full socket return -EAGAIN, and MSG_NOSIGNAL makes
  // a closed peer return -EPIPE rather than raise SIGPIPE.
  while (true) {
    const ssize_t sent = ::sendmsg(socket_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      return static_cast<long>(sent);
    }
    if (errno != EINTR) {
      return -errno;
    }
  }
}

}  // namespace vlt::zeu::client_lib
