/*
 * Tests for the zq_ register, memory and bulk debug calls, run against a ScriptedService fake
 * through a real session opened by the fixture. Each test scripts the service's reply per request
 * type with service_.on, makes the public call, then checks the status, the caller's outputs and
 * the requests the service recorded (headers and payloads). Together they cover header contents,
 * the debug log lines, arguments refused before anything is sent, bulk answers of the wrong size,
 * an over-long answer that must not desynchronise the stream, and timeouts.
 */
#include <gtest/gtest.h>
#include <oxa/zq_api.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client_lib/endpoint/endpoint_test_support.h"
#include "client_lib/protocol/wire_protocol.h"
#include "client_lib/session/client_call.h"
#include "client_lib/session/connection_test_support.h"
#include "common/concurrent/wait_scale.h"
#include "testing/stderr_capture.h"

namespace vlt::zeu::client_lib {
namespace {

using namespace test_support;

// A handle value never returned by open(); the tests expect every call given it to answer 223
// without sending.
zq_session* const kUnknown = reinterpret_cast<zq_session*>(0x5E55FFFFFFFFFFFF);

// Copies the float's bit pattern into a uint32_t with memcpy rather than a cast, so the tests can
// compare the library's uint32_t time output with the float the fake service put in its reply.
uint32_t bits_of(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Each test gets a fresh ScriptedService and session, so the request counts and requests_of lists
// start empty.
class ZqDebugApi : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = service_.open();
    ASSERT_NE(session_, nullptr);
    // The first field, bit 5, is what every sondar header checked below must carry as ep_id.
    endpoint_ = zq_endpoint{uint64_t{1} << 5, session_, 1, 0, nullptr};
  }

  ScriptedService service_;
  zq_session* session_ = nullptr;
  zq_endpoint endpoint_{};
};

TEST_F(ZqDebugApi, WordAccessesCarryEndpointAddressAndValue) {
  for (const uint16_t type :
       {protocol::PROXY_REQ_SONDAR_REGREAD, protocol::PROXY_REQ_SONDAR_MEMREAD}) {
    // Each read type answers a different word, so a reg read sent as a mem read, or the reverse,
    // shows up as the wrong value.
    service_.on(type, [type](const FakeRequest&) {
      return reply_with(0, {}, Fields().set<uint32_t>(0, type == 120 ? 0xCAFE : 0xBEEF).bytes());
    });
  }
  const struct {
    const char* name;
    std::function<int(uint32_t*)> call;
    uint16_t type;
    uint32_t value;  // read, or written at 48
  } cases[] = {
      {"reg read", [&](uint32_t* v) { return zq_reg_read(session_, &endpoint_, 0x8000FFFC, v); },
       protocol::PROXY_REQ_SONDAR_REGREAD, 0xCAFE},
      {"mem read", [&](uint32_t* v) { return zq_mem_read(session_, &endpoint_, 0x8000FFFC, v); },
       protocol::PROXY_REQ_SONDAR_MEMREAD, 0xBEEF},
      {"reg write",
       [&](uint32_t*) { return zq_reg_write(session_, &endpoint_, 0x8000FFFC, 0x12345678); },
       protocol::PROXY_REQ_SONDAR_REGWRITE, 0x12345678},
      {"mem write",
       [&](uint32_t*) { return zq_mem_write(session_, &endpoint_, 0x8000FFFC, 0x9ABCDEF0); },
       protocol::PROXY_REQ_SONDAR_MEMWRITE, 0x9ABCDEF0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t value = 0;
    // The write lambdas ignore the pointer, so value stays 0 for them and only the header is
    // checked.
    ASSERT_EQ(c.call(&value), ZQ_SUCCESS);
    const auto sent = service_.requests_of(c.type);
    // Exactly one request of this type: the call neither retries nor sends a second message.
    ASSERT_EQ(sent.size(), 1U);
    const protocol::proxy_req& h = sent[0].header;
    EXPECT_EQ(uint64_t{h.u.sondar.ep_id}, uint64_t{1} << 5);
    EXPECT_EQ(uint64_t{h.u.sondar.addr}, 0x8000FFFCU);  // zero-extended
    EXPECT_EQ(uint64_t{h.payload_size}, 0U);
    // Reads check the copied answer; writes check that the value travelled in the header, since
    // payload_size is 0 for all four.
    if (c.type == protocol::PROXY_REQ_SONDAR_REGREAD ||
        c.type == protocol::PROXY_REQ_SONDAR_MEMREAD) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_EQ(uint32_t{h.u.sondar.value}, c.value);
    }
  }
}

// The lines as the library writes them, arguments one blank apart.
TEST_F(ZqDebugApi, AccessesLogTheirStepsAndFailures) {
  // Raises the api logger to debug for this test only, so the step lines of successful calls are
  // printed and captured.
  const fakes::ScopedLogLevel debug(client_lib::api_logger(), logger::kDebug);
  std::vector<uint8_t> block(16, 0xAA);
  void* source = block.data();
  const struct {
    const char* name;
    std::function<int()> call;
    uint16_t type;
    int32_t status;
    std::vector<std::string> lines;  // after the line prefix; "#" stands for the request id
  } cases[] = {
      {"reg read",
       [&] {
         uint32_t value = 0;
         return zq_reg_read(session_, &endpoint_, 4, &value);
       },
       protocol::PROXY_REQ_SONDAR_REGREAD,
       0,
       {"req_id= #  for sondar reg read request prepared", "sondar reg read request sent",
        "sondar reg read request wait_for_response done",
        "sondar reg read request processing response"}},
      {"mem write",
       [&] { return zq_mem_write(session_, &endpoint_, 4, 1); },
       protocol::PROXY_REQ_SONDAR_MEMWRITE,
       0,
       {"req_id= #  for sondar mem write request prepared"}},
      {"bulk write",
       [&] { return zq_bulk_write(session_, &endpoint_, 0, 16, &source, 0, nullptr); },
       protocol::PROXY_REQ_SONDAR_BLKWRITE,
       0,
       {"updating the request payload", "req_id= #  for sondar bulk write request prepared",
        "send_request_async sent", "wait_for_response done"}},
      {"failed reg write",
       [&] { return zq_reg_write(session_, &endpoint_, 4, 1); },
       protocol::PROXY_REQ_SONDAR_REGWRITE,
       ZQ_ENDPOINT_NOT_REACHABLE,
       {"req_id= #  for sondar reg write request prepared",
        "req_id= #  reg write request send failed, error=  504"}},
      {"failed bulk read",
       [&] { return zq_bulk_read(session_, &endpoint_, 0, 16, block.data(), 0, nullptr); },
       protocol::PROXY_REQ_SONDAR_BLKREAD,
       ZQ_ENDPOINT_NOT_REACHABLE,
       {"req_id= #  bulk read request send failed, error=  504"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t status = c.status;
    // The handler is installed before the call so the call meets this case's status; a nonzero
    // status makes the library log its failure line.
    service_.on(c.type, [status](const FakeRequest&) { return reply_with(status); });
    fakes::StderrCapture log;
    EXPECT_EQ(c.call(), c.status);
    const std::string text = log.text();
    // The id of the last request of this type is the one this call made, and it replaces "#" in
    // the expected lines.
    const auto id = std::to_string(service_.requests_of(c.type).back().header.req_id);
    std::size_t at = 0;
    for (std::string line : c.lines) {
      if (const auto hash = line.find('#'); hash != std::string::npos) {
        line.replace(hash, 1, id);
      }
      // Searching from the previous match makes the lines order-sensitive; the leading "] " and
      // trailing newline require whole lines after the prefix, not substrings.
      at = text.find("] " + line + "\n", at);
      EXPECT_NE(at, std::string::npos) << "in order: " << line << "\n" << text;
      // After one miss the later searches would start at npos and all fail, burying the real miss
      // in repeated messages.
      if (at == std::string::npos) {
        break;
      }
    }
  }
}

TEST_F(ZqDebugApi, FailuresAreReturnedAndWriteNothing) {
  service_.on(protocol::PROXY_REQ_SONDAR_REGREAD,
              [](const FakeRequest&) { return reply_with(ZQ_ENDPOINT_NOT_REACHABLE); });
  uint32_t value = 7;
  // A failure status from the service is returned as it is, and the output keeps its old value 7.
  EXPECT_EQ(zq_reg_read(session_, &endpoint_, 4, &value), ZQ_ENDPOINT_NOT_REACHABLE);
  EXPECT_EQ(value, 7U);
  std::vector<uint8_t> block(16, 0xAA);
  void* source = block.data();
  uint32_t time = 0;
  const struct {
    const char* name;
    std::function<int()> call;
    int expected;
  } refused[] = {
      {"read: unknown session", [&] { return zq_reg_read(kUnknown, &endpoint_, 4, &value); }, 223},
      {"read: no session", [&] { return zq_mem_read(nullptr, &endpoint_, 4, &value); }, 202},
      {"read: no endpoint", [&] { return zq_reg_read(session_, nullptr, 4, &value); }, 202},
      {"read: no value", [&] { return zq_mem_read(session_, &endpoint_, 4, nullptr); }, 202},
      {"write: unknown session", [&] { return zq_mem_write(kUnknown, &endpoint_, 4, 1); }, 223},
      {"write: no endpoint", [&] { return zq_reg_write(session_, nullptr, 4, 1); }, 202},
      {"bulk read: no destination",
       [&] { return zq_bulk_read(session_, &endpoint_, 0, 16, nullptr, 0, &time); }, 202},
      {"bulk read: unknown session",
       [&] { return zq_bulk_read(kUnknown, &endpoint_, 0, 16, block.data(), 0, &time); }, 223},
      // Nothing to read: the service would have nothing to answer with.
      {"bulk read of 0 bytes",
       [&] { return zq_bulk_read(session_, &endpoint_, 0, 0, block.data(), 0, &time); }, 201},
      {"bulk read of 0 bytes, no destination",
       [&] { return zq_bulk_read(session_, &endpoint_, 0, 0, nullptr, 0, &time); }, 201},
      {"bulk write: no source",
       [&] { return zq_bulk_write(session_, &endpoint_, 0, 16, nullptr, 0, &time); }, 202},
      {"bulk write: null source data",
       [&] {
         void* none = nullptr;
         return zq_bulk_write(session_, &endpoint_, 0, 16, &none, 0, &time);
       },
       202},
      {"bulk write: unknown session",
       [&] { return zq_bulk_write(kUnknown, &endpoint_, 0, 16, &source, 0, &time); }, 223},
  };
  // Counted once before the refused calls, so any one of them reaching the service would change
  // the total.
  const std::size_t before = service_.server().requests().size();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(service_.server().requests().size(), before);  // nothing sent
  // No refused call touched the time output, whichever argument was bad.
  EXPECT_EQ(time, 0U);
}

TEST_F(ZqDebugApi, BulkReadCopiesOnlyAnAnswerOfTheRequestedSize) {
  const auto data = pattern(4096, 3);
  std::vector<uint8_t> answer;
  // The handler reads answer by reference, so each case's reassignment before the call changes
  // what is replied.
  service_.on(protocol::PROXY_REQ_SONDAR_BLKREAD, [&answer](const FakeRequest&) {
    return reply_with(0, answer, Fields().set(0, 2.5F).bytes());
  });
  const struct {
    const char* name;
    std::size_t answered;
    int result;
  } cases[] = {
      {"whole block", 4096, ZQ_SUCCESS},
      {"short answer", 4000, ZQ_INTERNAL_ERROR},
      {"no payload", 0, ZQ_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers are prefixes of data: 4096 bytes (the size asked), 4000, or 0.
    answer.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.answered));
    std::vector<uint8_t> destination(4096, 0x11);
    uint32_t time = 0;
    // perf_mode 1 is passed here and checked in the header below.
    EXPECT_EQ(zq_bulk_read(session_, &endpoint_, 0x9000, 4096, destination.data(), 1, &time),
              c.result);
    const protocol::proxy_req h =
        service_.requests_of(protocol::PROXY_REQ_SONDAR_BLKREAD).back().header;
    EXPECT_EQ(uint64_t{h.u.blk.addr}, 0x9000U);
    EXPECT_EQ(uint32_t{h.u.blk.size}, 4096U);
    EXPECT_EQ(h.u.blk.perf_mode, 1);
    if (c.result == ZQ_SUCCESS) {
      EXPECT_EQ(destination, data);
      // The time output holds the reply's float bits unchanged, so bits_of(2.5F) is the expected
      // word.
      EXPECT_EQ(time, bits_of(2.5F));
    } else {
      // A wrong-sized answer leaves the destination untouched, not partly filled with the 4000
      // bytes that did arrive.
      EXPECT_EQ(destination, std::vector<uint8_t>(4096, 0x11));
      EXPECT_EQ(time, 0U);
    }
  }
  // Without a time pointer the data is still copied.
  answer = data;
  std::vector<uint8_t> destination(4096, 0);
  EXPECT_EQ(zq_bulk_read(session_, &endpoint_, 0, 4096, destination.data(), 0, nullptr),
            ZQ_SUCCESS);
  EXPECT_EQ(destination, data);
}

TEST_F(ZqDebugApi, AnOverLongBulkReadNeverReachesTheCallersBuffer) {
  service_.on(protocol::PROXY_REQ_SONDAR_BLKREAD,
              [](const FakeRequest&) { return reply_with(0, std::vector<uint8_t>(64, 0x77)); });
  // 48 bytes guard a 32-byte read: the first 32 show whether anything was copied, the last 16
  // whether the copy overran.
  std::vector<uint8_t> guarded(48, 0x11);  // 32 asked for, 16 more behind them
  uint32_t time = 0;
  // The answer is larger than the request can receive: its bytes are read and dropped, and that
  // request alone fails.
  constexpr int kNoResponse = 561;  // the wire's status for a request left without its answer
  EXPECT_EQ(zq_bulk_read(session_, &endpoint_, 0, 32, guarded.data(), 0, &time), kNoResponse);
  EXPECT_EQ(guarded, std::vector<uint8_t>(48, 0x11));
  EXPECT_EQ(time, 0U);
  // The stream stayed in step: the session's next request is answered.
  service_.on(protocol::PROXY_REQ_SONDAR_REGREAD,
              [](const FakeRequest&) { return reply_with(0, {}, Fields().set(0, 7U).bytes()); });
  uint32_t value = 0;
  // Success here shows the 64 dropped bytes were consumed, so the next reply is framed correctly.
  EXPECT_EQ(zq_reg_read(session_, &endpoint_, 0, &value), ZQ_SUCCESS);
}

TEST_F(ZqDebugApi, BulkWriteSendsACopyOfTheBlock) {
  auto data = pattern(4096, 9);
  service_.on(protocol::PROXY_REQ_SONDAR_BLKWRITE,
              [](const FakeRequest&) { return reply_with(0, {}, Fields().set(0, 0.75F).bytes()); });
  // The bulk write takes a pointer to the data pointer, so its address is passed.
  void* source = data.data();
  uint32_t time = 0;
  ASSERT_EQ(zq_bulk_write(session_, &endpoint_, 0x100, 4096, &source, 1, &time), ZQ_SUCCESS);
  EXPECT_EQ(time, bits_of(0.75F));
  const auto sent = service_.requests_of(protocol::PROXY_REQ_SONDAR_BLKWRITE);
  ASSERT_EQ(sent.size(), 1U);
  // The payload size equals the block size in the blk header, and the payload is compared byte for
  // byte below.
  EXPECT_EQ(uint64_t{sent[0].header.payload_size}, 4096U);
  EXPECT_EQ(uint32_t{sent[0].header.u.blk.size}, 4096U);
  EXPECT_EQ(uint64_t{sent[0].header.u.blk.addr}, 0x100U);
  EXPECT_EQ(sent[0].payload, data);
}

TEST_F(ZqDebugApi, ASilentServiceEndsTheWaitWithATimeOut) {
  for (const uint16_t type :
       {protocol::PROXY_REQ_SONDAR_REGREAD, protocol::PROXY_REQ_SONDAR_BLKREAD,
        protocol::PROXY_REQ_SONDAR_BLKWRITE}) {
    // silence() gives no reply, so each call can end only by its wait running out.
    service_.on(type, [](const FakeRequest&) { return silence(); });
  }
  // Scales waits by 0.002 for this scope so the response wait expires quickly instead of at full
  // length.
  concurrent::ScopedWaitScale quick(0.002);
  uint32_t value = 5;
  EXPECT_EQ(zq_reg_read(session_, &endpoint_, 0, &value), ZQ_REQUEST_TIMEDOUT);
  // A timed-out read leaves the output at its old value 5.
  EXPECT_EQ(value, 5U);
  std::vector<uint8_t> block(64, 0x22);
  EXPECT_EQ(zq_bulk_read(session_, &endpoint_, 0, 64, block.data(), 0, nullptr),
            ZQ_REQUEST_TIMEDOUT);
  // A timed-out bulk read leaves the buffer as it was.
  EXPECT_EQ(block, std::vector<uint8_t>(64, 0x22));
  void* source = block.data();
  EXPECT_EQ(zq_bulk_write(session_, &endpoint_, 0, 64, &source, 0, nullptr), ZQ_REQUEST_TIMEDOUT);
}

}  // namespace
}  // namespace vlt::zeu::client_lib
