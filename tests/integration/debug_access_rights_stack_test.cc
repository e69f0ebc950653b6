// Debug accesses (register, memory and block reads and writes of a chip, whose memory holds every
// user's models, inputs and results) through the whole service on a simulated chip, by peers of
// several users over the socket file and over TCP: a privileged peer's (root or the service's own
// user) are served; any other peer's are answered 204 (ZQ_OPERATION_NOT_PERMITTED) with no value
// or data, and the chip is not touched. Peers of other users need root.
#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "proxy/transporter/transporter_test_util.h"
#include "tests/integration/refused_requests.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using protocol::proxy_req;
using protocol::proxy_resp;
using proxy::transporter::testing::TestSocket;

constexpr uint32_t kScratchRegister = 0x10005114;
constexpr uint32_t kWord = 0x80400000;   // chip memory of the word accesses
constexpr uint32_t kBlock = 0x80400040;  // and of the block accesses
constexpr uint32_t kBlockSize = 64;
// What the chip holds before each peer comes: "another user's data".
constexpr uint32_t kSecretRegister = 0x5EC2E7;
constexpr uint32_t kSecretWord = 0xA11CE;
constexpr uint8_t kSecretByte = 0x5E;
// A user the stack below takes as the service's own, and users it does not.
constexpr uid_t kServiceUser = 4343;
constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 1000;

// A line every served access writes (at debug), naming its kind and address.
constexpr const char* kAccessLine = " for: *0x";

void put_secrets(ServiceStack& stack) {
  const auto chip = stack.chip(0);
  chip->write32(kScratchRegister, kSecretRegister);
  chip->write32(kWord, kSecretWord);
  const std::vector<uint8_t> secret(kBlockSize, kSecretByte);
  chip->write(kBlock, secret.data(), secret.size());
}

std::vector<uint8_t> chip_block(ServiceStack& stack) {
  std::vector<uint8_t> bytes(kBlockSize);
  stack.chip(0)->read(kBlock, bytes.data(), bytes.size());
  return bytes;
}

std::size_t access_lines(const ServiceStack& stack) {
  std::size_t n = 0;
  for (const auto& text : stack.log().texts()) {
    n += text.find(kAccessLine) != std::string::npos ? 1 : 0;
  }
  return n;
}

// The answer to one debug access on the first chip; `field` fills the request's own fields.
std::optional<std::pair<proxy_resp, std::vector<uint8_t>>> ask(
    TestSocket& socket, uint16_t type, uint64_t id, const std::function<void(proxy_req&)>& field,
    const std::vector<uint8_t>& payload = {}) {
  if (!socket.write_all(request_frame(type, id, payload, [&](proxy_req& r) {
        r.u.sondar.ep_id = kFirstChip;
        field(r);
      }))) {
    return std::nullopt;
  }
  return socket.read_reply(
      std::chrono::duration_cast<std::chrono::milliseconds>(ServiceStack::kTimeout));
}

// Each of the six debug accesses by the peer at `socket`, whose mark tells its writes apart: all
// served (each status 0, the reads give back what the writes put on the chip) or all refused
// (each 204 with no value, time or data, the chip holding what it held and no access made).
void check_accesses(ServiceStack& stack, TestSocket& socket, bool served, uint32_t mark) {
  ASSERT_TRUE(socket.valid());
  put_secrets(stack);
  const std::size_t lines_before = access_lines(stack);
  const std::vector<uint8_t> pattern(kBlockSize, static_cast<uint8_t>(mark));
  const auto at = [](uint32_t address, uint32_t value) {
    return [=](proxy_req& r) {
      r.u.sondar.addr = address;
      r.u.sondar.value = value;
    };
  };
  const auto block = [](proxy_req& r) {
    r.u.blk.addr = kBlock;
    r.u.blk.size = kBlockSize;
  };
  const struct Access {
    const char* what;
    uint16_t type;
    std::function<void(proxy_req&)> field;
    std::vector<uint8_t> payload;
  } accesses[] = {
      {"register write 122", protocol::PROXY_REQ_SONDAR_REGWRITE, at(kScratchRegister, mark), {}},
      {"register read 120", protocol::PROXY_REQ_SONDAR_REGREAD, at(kScratchRegister, 0), {}},
      {"memory write 123", protocol::PROXY_REQ_SONDAR_MEMWRITE, at(kWord, mark), {}},
      {"memory read 121", protocol::PROXY_REQ_SONDAR_MEMREAD, at(kWord, 0), {}},
      {"block write 125", protocol::PROXY_REQ_SONDAR_BLKWRITE, block, pattern},
      {"block read 124", protocol::PROXY_REQ_SONDAR_BLKREAD, block, {}},
  };
  uint64_t id = 0;
  for (const Access& a : accesses) {
    SCOPED_TRACE(a.what);
    const auto reply = ask(socket, a.type, ++id, a.field, a.payload);
    ASSERT_TRUE(reply.has_value());
    const proxy_resp& header = reply->first;
    EXPECT_EQ(header.resp_id, id);
    EXPECT_EQ(header.resp_type, a.type);
    if (!served) {
      EXPECT_EQ(header.status, ZQ_OPERATION_NOT_PERMITTED);
      EXPECT_EQ(header.payload_size, 0u);
      EXPECT_TRUE(reply->second.empty());
      EXPECT_EQ(header.u.read.value, 0u);
      EXPECT_EQ(header.u.read.time_in_ms, 0.0f);
      continue;
    }
    EXPECT_EQ(header.status, ZQ_SUCCESS);
    if (a.type == protocol::PROXY_REQ_SONDAR_REGREAD ||
        a.type == protocol::PROXY_REQ_SONDAR_MEMREAD) {
      EXPECT_EQ(header.u.read.value, mark);
    }
    if (a.type == protocol::PROXY_REQ_SONDAR_BLKREAD) {
      EXPECT_EQ(reply->second, pattern);
    }
  }
  const auto chip = stack.chip(0);
  if (served) {
    EXPECT_EQ(chip->read32(kScratchRegister), mark);
    EXPECT_EQ(chip->read32(kWord), mark);
    EXPECT_EQ(chip_block(stack), pattern);
    EXPECT_EQ(access_lines(stack), lines_before + std::size(accesses));
  } else {
    EXPECT_EQ(chip->read32(kScratchRegister), kSecretRegister);
    EXPECT_EQ(chip->read32(kWord), kSecretWord);
    EXPECT_EQ(chip_block(stack), std::vector<uint8_t>(kBlockSize, kSecretByte));
    // Every served access writes its line before its answer: none was made.
    EXPECT_EQ(access_lines(stack), lines_before);
  }
}

// Peers of several users over either transport, with this stack taking kServiceUser as its own:
// root and that user are served, the others refused.
TEST(DebugAccessRights, OnlyRootAndTheServicesUserReachTheChip) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "peers of other users need root";
  }
  StackOptions options;
  options.privileged_uids = std::vector<uint32_t>{0, kServiceUser};
  ServiceStack stack(options);
  const struct Peer {
    const char* what;
    uid_t uid;
    bool served;
  } peers[] = {
      {"root", 0, true},
      {"the service's user", kServiceUser, true},
      {"nobody", kNobody, false},
      {"another user", kOtherUser, false},
  };
  uint32_t mark = 0xC0DE0000;
  for (const bool tcp : {false, true}) {
    for (const Peer& p : peers) {
      SCOPED_TRACE(std::string(tcp ? "TCP: " : "socket file: ") + p.what);
      TestSocket socket = connect_as(p.uid, stack, tcp);
      check_accesses(stack, socket, p.served, ++mark);
    }
  }
}

// The service's own list: root and the user it runs as (this process's). A peer of this process
// is served; where the test runs as root, nobody's peer is refused.
TEST(DebugAccessRights, TheServiceTakesRootAndItsOwnUser) {
  ServiceStack stack(1);
  uint32_t mark = 0xBEEF0000;
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "socket file");
    TestSocket own =
        tcp ? TestSocket::connect_tcp(stack.port()) : TestSocket::connect_unix(stack.socket_path());
    check_accesses(stack, own, true, ++mark);
    if (::geteuid() == 0) {
      TestSocket other = connect_as(kNobody, stack, tcp);
      check_accesses(stack, other, false, ++mark);
    }
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a peer of another user needs root";
  }
}

// Other users hold every connection of the service but those kept for the privileged peers, over
// the socket file and TCP: a user still under its own bound is refused over either transport,
// while root and the service's user are answered, root over the socket file and the service's
// user over TCP; past the whole bound root is refused too.
TEST(DebugAccessRights, RootAndTheServicesUserReachAServiceOtherUsersFill) {
  // A refused connection is closed as the loop takes it, within milliseconds: a bound a busy
  // machine does not reach, and short, since a refusal that never comes costs each wait whole.
  constexpr std::chrono::seconds kRefusalClose{5};
  if (::geteuid() != 0) {
    GTEST_SKIP() << "peers of other users need root";
  }
  StackOptions options;
  options.privileged_uids = std::vector<uint32_t>{0, kServiceUser};
  options.configure = [](conf_mgmnt::proxy::Proxy& config) {
    config.transporter.max_connections = 32;  // four a user, two kept
  };
  ServiceStack stack(options);
  auto& holdings = stack.service().holdings();
  const auto& budgets = holdings.budgets();
  ASSERT_EQ(budgets.connections, 32u);
  ASSERT_EQ(budgets.user_connections, 4u);
  ASSERT_EQ(budgets.reserved_connections, 2u);
  const std::size_t others = budgets.connections - budgets.reserved_connections;
  std::vector<TestSocket> held;
  for (uid_t uid = kOtherUser; held.size() < others; ++uid) {
    for (std::size_t i = 0; i < budgets.user_connections && held.size() < others; ++i) {
      held.push_back(connect_as(uid, stack, held.size() % 2 == 1));
      ASSERT_TRUE(held.back().valid());
    }
  }
  const uid_t under_its_bound = kOtherUser + static_cast<uid_t>(others / budgets.user_connections);
  ASSERT_LT(holdings.user("uid " + std::to_string(under_its_bound)).connections,
            budgets.user_connections);
  ASSERT_TRUE(proxy::transporter::testing::eventually(
      [&] { return holdings.total().connections == others; }, ServiceStack::kTimeout))
      << holdings.total().connections << " connections";
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "socket file");
    TestSocket refused = connect_as(under_its_bound, stack, tcp);
    ASSERT_TRUE(refused.valid());
    EXPECT_TRUE(refused.wait_closed(kRefusalClose));
  }
  const std::string log = stack.log().contents();
  EXPECT_NE(log.find("the service has  30  connections, as many as it may but for the  2  kept "
                     "for root and its own user; refusing new ones from others"),
            std::string::npos);
  // Refused on its uid alone: only its connections taken were looked up.
  const std::string looked_up = "counts as  uid " + std::to_string(under_its_bound) + " ;";
  std::size_t lookups = 0;
  for (auto at = log.find(looked_up); at != std::string::npos; at = log.find(looked_up, at + 1)) {
    ++lookups;
  }
  EXPECT_EQ(lookups, holdings.user("uid " + std::to_string(under_its_bound)).connections);
  TestSocket root = connect_as(0, stack, false);
  {
    SCOPED_TRACE("root over the socket file");
    check_accesses(stack, root, true, 0xAD000001);
  }
  TestSocket own = connect_as(kServiceUser, stack, true);
  {
    SCOPED_TRACE("the service's user over TCP");
    check_accesses(stack, own, true, 0xAD000002);
  }
  EXPECT_EQ(holdings.total().connections, budgets.connections);
  TestSocket past = connect_as(0, stack, true);
  ASSERT_TRUE(past.valid());
  EXPECT_TRUE(past.wait_closed(kRefusalClose)) << "root past the whole bound";
}

}  // namespace
}  // namespace vlt::zeu::integration
