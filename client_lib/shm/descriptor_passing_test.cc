/*
 * Tests the descriptor frame builder and the descriptor sender. The builder tests feed it entry
 * lists made the way a registration makes them, then decode the resulting bytes with the
 * protocol's decoders. The sender tests push a memfd through a socketpair and read it back with
 * recvmsg, to check that the descriptors arrive together with the bytes.
 */
#include "client_lib/shm/descriptor_passing.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "client_lib/transporter/oxa_payload.h"

namespace vlt::zeu::client_lib {
namespace {

// An entry list as the shared-memory registration builds it; the texts live in `texts`.
struct Entries {
  // The texts are copied into the member before their data pointers are taken, so the pointers
  // refer to storage this object owns for as long as the payload is used.
  explicit Entries(const std::vector<std::string>& descriptors) : texts(descriptors) {
    auto pointers = std::make_shared<std::vector<char*>>();
    for (auto& text : texts) {
      pointers->push_back(text.data());
    }
    // Every entry gets offset 4096 and size 100, which the record checks below expect.
    payload = std::make_shared<OxaSfdPayload>(
        pointers, std::make_shared<std::vector<uint64_t>>(descriptors.size(), 4096),
        std::make_shared<std::vector<uint64_t>>(descriptors.size(), 100));
  }
  std::vector<std::string> texts;
  std::shared_ptr<IOxaPayload> payload;
};

// A registration header with request id 5; each test sets handle_count and payload_size to match,
// or not match, its entries.
protocol::proxy_req header_for(uint8_t handles, uint64_t payload_size) {
  protocol::proxy_req h =
      protocol::make_request(5, protocol::PROXY_REQ_CLIENT_REGSHM, payload_size);
  h.handle_count = handles;
  return h;
}

TEST(DescriptorFrame, LaysOutTheHeaderAndOneRecordPerDescriptor) {
  Entries entries({"17"});
  DescriptorFrame frame;
  ASSERT_EQ(build_descriptor_frame(header_for(1, 16), entries.payload, &frame), ZQ_SUCCESS);
  // One record after the header gives 64 + 16 = 80 bytes, with the descriptor parsed from the text
  // "17".
  ASSERT_EQ(frame.bytes.size(), 80U);
  EXPECT_EQ(frame.descriptors, std::vector<int>{17});
  protocol::proxy_req decoded{};
  ASSERT_EQ(protocol::decode(frame.bytes, &decoded), ZQ_SUCCESS);
  EXPECT_EQ(uint64_t{decoded.req_id}, 5U);
  protocol::HandleRecord record;
  ASSERT_EQ(protocol::decode(std::span<const uint8_t>(frame.bytes).subspan(64), &record),
            ZQ_SUCCESS);
  EXPECT_EQ(record.offset, 4096U);
  EXPECT_EQ(record.size, 100U);
}

// An inference on passed handles: the header's payload_size stays 16 (zero bytes) and the
// records, inputs then outputs, follow that payload.
TEST(DescriptorFrame, AnInferenceSendsItsRecordsAfterItsZeroPayload) {
  Entries entries({"7", "8", "9"});
  protocol::proxy_req h = protocol::make_request(9, protocol::kReqInferFd, 16);
  h.handle_count = 3;
  DescriptorFrame frame;
  ASSERT_EQ(build_descriptor_frame(h, entries.payload, &frame), ZQ_SUCCESS);
  ASSERT_EQ(frame.bytes.size(), 64U + 16U + 3U * 16U);
  EXPECT_EQ(frame.descriptors, (std::vector<int>{7, 8, 9}));
  // The 16 payload bytes between the header and the records are all zero.
  EXPECT_EQ(std::vector<uint8_t>(frame.bytes.begin() + 64, frame.bytes.begin() + 80),
            std::vector<uint8_t>(16, 0));
  for (std::size_t i = 0; i < 3; ++i) {
    protocol::HandleRecord record;
    ASSERT_EQ(protocol::decode(std::span<const uint8_t>(frame.bytes).subspan(80 + 16 * i, 16),
                               &record),
              ZQ_SUCCESS);
    EXPECT_EQ(record.offset, 4096U);
    EXPECT_EQ(record.size, 100U);
  }
  // The records never travel as the payload of an inference.
  h.payload_size = 48;
  EXPECT_EQ(build_descriptor_frame(h, entries.payload, &frame), ZQ_INVALID_VALUE);
}

TEST(DescriptorFrame, RefusesFramesThatDoNotDescribeTheirDescriptors) {
  const struct {
    const char* name;
    std::vector<std::string> texts;
    uint8_t handles;
    uint64_t payload_size;
  } cases[] = {
      {"handle count above the entries", {"3"}, 2, 16},
      {"handle count of zero", {"3"}, 0, 16},
      {"payload size not 16 per entry", {"3"}, 1, 12},
      {"not a number", {"3x"}, 1, 16},
      {"negative", {"-3"}, 1, 16},
      {"empty text", {""}, 1, 16},
      {"too many", std::vector<std::string>(kMaxPassedDescriptors + 1, "3"),
       static_cast<uint8_t>(kMaxPassedDescriptors + 1), 16 * (kMaxPassedDescriptors + 1)},
  };
  // Each case is refused and leaves frame.bytes empty, because the builder writes *frame only on
  // success. The too-many case has a matching count and size, so only the limit refuses it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries(c.texts);
    DescriptorFrame frame;
    EXPECT_EQ(
        build_descriptor_frame(header_for(c.handles, c.payload_size), entries.payload, &frame),
        ZQ_INVALID_VALUE);
    EXPECT_TRUE(frame.bytes.empty());
  }
  DescriptorFrame frame;
  // A missing payload counts as zero entries.
  EXPECT_EQ(build_descriptor_frame(header_for(1, 16), nullptr, &frame), ZQ_INVALID_VALUE);
}

TEST(DescriptorFrame, TheDescriptorArrivesWithTheFramesFirstByte) {
  int pair[2] = {-1, -1};
  // A connected Unix stream pair stands in for the service connection.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int memory = ::memfd_create("oxa_pass_test", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  const int descriptors[] = {memory};
  // All five bytes go out in one call.
  ASSERT_EQ(send_with_descriptors(pair[0], bytes, descriptors), 5);

  std::vector<uint8_t> received(5);
  iovec iov{received.data(), received.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec; the control buffer has room for
  // exactly one descriptor.
  ASSERT_EQ(::recvmsg(pair[1], &message, MSG_CMSG_CLOEXEC), 5);
  EXPECT_EQ(received, bytes);
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  ASSERT_NE(rights, nullptr);
  ASSERT_EQ(rights->cmsg_type, SCM_RIGHTS);
  int passed = -1;
  std::memcpy(&passed, CMSG_DATA(rights), sizeof(passed));
  struct stat mine {};
  struct stat theirs {};
  ASSERT_EQ(::fstat(memory, &mine), 0);
  ASSERT_EQ(::fstat(passed, &theirs), 0);
  // A matching inode shows that the received descriptor refers to the same memfd, not merely that
  // it has the same number.
  EXPECT_EQ(mine.st_ino, theirs.st_ino);
  ::close(passed);
  ::close(memory);
  ::close(pair[0]);
  ::close(pair[1]);
  // Nothing to attach, or a broken socket, is refused.
  EXPECT_EQ(send_with_descriptors(pair[0], bytes, {}), -EINVAL);
}

// As many descriptors as one request may pass all arrive with its first byte; one more is refused
// before anything is written.
TEST(DescriptorFrame, TheMostDescriptorsARequestMayPassArriveTogether) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int memory = ::memfd_create("oxa_pass_test", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const std::vector<int> many(kMaxPassedDescriptors + 1, memory);
  // One descriptor over the limit returns -EINVAL before any sendmsg, so the three bytes read
  // below come only from the second call.
  EXPECT_EQ(send_with_descriptors(pair[0], bytes, many), -EINVAL);
  ASSERT_EQ(send_with_descriptors(pair[0], bytes,
                                  std::span<const int>(many).first(kMaxPassedDescriptors)),
            3);
  std::vector<uint8_t> received(3);
  iovec iov{received.data(), received.size()};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors));
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  ASSERT_EQ(::recvmsg(pair[1], &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT), 3);
  // No truncation flag means the control buffer held every descriptor sent.
  EXPECT_EQ(message.msg_flags & MSG_CTRUNC, 0);
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  ASSERT_NE(rights, nullptr);
  // The descriptor count follows from the length of the control message's data.
  const std::size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
  EXPECT_EQ(count, kMaxPassedDescriptors);
  // Each received descriptor is a new one and is closed here; memory itself is closed once,
  // afterwards.
  for (std::size_t k = 0; k < count; ++k) {
    int passed = -1;
    std::memcpy(&passed, CMSG_DATA(rights) + k * sizeof(int), sizeof passed);
    ::close(passed);
  }
  ::close(memory);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
