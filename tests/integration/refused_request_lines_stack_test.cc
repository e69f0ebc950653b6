// The log lines that a client's requests cause, through the whole service at the shipped level
// (info, with the raw temperature readings on): each kind of refused or answered request sent
// again and again writes each of its lines at most once a period, however many requests come;
// so do the lines the chip system API prints on standard output (the service's log too).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/repeated_line.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/transporter/holdings.h"
#include "proxy/transporter/transporter_test_util.h"
#include "testing/sim_chip_stack.h"
#include "testing/stderr_capture.h"
#include "tests/integration/refused_requests.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using proxy::transporter::testing::TestSocket;
using namespace std::chrono_literals;

constexpr auto kWait =
    std::chrono::duration_cast<std::chrono::milliseconds>(ServiceStack::kTimeout);
constexpr int kRequests = 30;
constexpr uid_t kNobody = 65534;
// What one client's requests may add to the log a period, as the service's operator allows it.
constexpr std::size_t kBytesPerPeriod = 10000;

// A line's kind: its text with the numbers (and the count of those not written) taken out.
std::string shape(const std::string& line) {
  static const std::regex kCount(R"( ?\[[0-9]+ more like it not written\])");
  static const std::regex kNumber(R"([0-9a-fA-F]*[0-9][0-9a-fA-F]*)");
  return std::regex_replace(std::regex_replace(line, kCount, ""), kNumber, "#");
}

// Reads until the service closes the connection; false when it stays open past the wait.
bool closed_by_service(const TestSocket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{socket.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      continue;
    }
    uint8_t bytes[256];
    const ssize_t n = ::recv(socket.fd(), bytes, sizeof bytes, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
  return false;
}

// A connection of `kind`'s with its set-up requests answered; not valid (with what went wrong in
// `why`) when it could not be made so.
TestSocket connect(const ServiceStack& stack, const RefusedRequest& kind, int memory, uint64_t* id,
                   std::string* why) {
  auto socket = kind.unprivileged ? connect_as(kNobody, stack, kind.over_tcp)
                : kind.over_tcp   ? TestSocket::connect_tcp(stack.port())
                                  : TestSocket::connect_unix(stack.socket_path());
  if (!socket.valid()) {
    *why = "cannot connect";
  } else if (!set_up(socket.fd(), kind, memory, id, kWait, why)) {
    socket.close_now();
  }
  return socket;
}

// Sends `kind` kRequests times (rounds of two requests when it has a second) and waits until the
// service has taken each. Returns what went wrong, empty when nothing did.
std::string send_repeatedly(const ServiceStack& stack, const RefusedRequest& kind, int memory,
                            uint64_t* id) {
  const int passed = kind.passes_memory ? memory : -1;
  std::string why;
  if (kind.end == RequestEnd::kConnectionClosed) {
    for (int i = 0; i < kRequests; ++i) {
      auto socket = connect(stack, kind, memory, id, &why);
      if (!socket.valid()) {
        return why;
      }
      if (!send_frame(socket.fd(), kind.frame(++*id), passed) || !closed_by_service(socket)) {
        return "request " + std::to_string(i) + " did not close its connection";
      }
    }
    return "";
  }
  auto socket = connect(stack, kind, memory, id, &why);
  if (!socket.valid()) {
    return why;
  }
  for (int i = 0; i < kRequests; ++i) {
    const std::string request = "request " + std::to_string(i);
    if (!send_frame(socket.fd(), kind.frame(++*id), passed)) {
      return request + " could not be sent";
    }
    if (kind.end != RequestEnd::kAnswered) {
      continue;
    }
    const auto answer = next_answer(socket.fd(), kWait);
    if (!answer) {
      return request + " was not answered";
    }
    if (kind.then) {
      if (answer->status != 0) {
        return request + " answered " + std::to_string(answer->status);
      }
      const auto second = send_frame(socket.fd(), kind.then(++*id, *answer))
                              ? next_answer(socket.fd(), kWait)
                              : std::nullopt;
      if (!second || second->status != 0) {
        return "the second request of round " + std::to_string(i) +
               (second ? " answered " + std::to_string(second->status) : " was not answered");
      }
    }
  }
  // Requests are taken in order: the last request's answer comes after every one before it.
  const std::vector<uint8_t> last = kind.taken_after
                                        ? kind.taken_after(++*id)
                                        : request_frame(protocol::PROXY_REQ_UTILS_ECHO, ++*id, {});
  const auto answer =
      send_frame(socket.fd(), last) ? next_answer(socket.fd(), kWait) : std::nullopt;
  if (!answer || answer->resp_id != *id) {
    return "the request after them was not answered";
  }
  return "";
}

// Each kind sent again and again writes each of its lines at most once a period and at most
// kBytesPerPeriod a period in all; the line a kind is sent for is written at least once, whatever
// the kinds before it wrote.
TEST(RefusedRequestLinesStackTest, EachKindWritesEachOfItsLinesAtMostOnceAPeriod) {
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::INFO;
  options.configure = [](conf_mgmnt::proxy::Proxy& proxy) { proxy.enable_stats_logging = true; };
  ServiceStack stack(options);
  const int memory = memory_file();
  ASSERT_GE(memory, 0);
  // Found after the capture ends (the test's own failures would go into it too).
  std::vector<std::string> faults;
  {
    const fakes::StdoutCapture printed;
    uint64_t id = 0;
    for (const RefusedRequest& kind : refused_requests(fakes::sim_data_dir())) {
      if (kind.unprivileged && ::geteuid() != 0) {
        continue;  // a peer of another user needs root
      }
      const std::size_t before = stack.log().texts().size();
      const std::size_t printed_before = printed.text().size();
      const auto start = std::chrono::steady_clock::now();
      if (const std::string why = send_repeatedly(stack, kind, memory, &id); !why.empty()) {
        faults.push_back(std::string(kind.kind) + ": " + why);
        break;
      }
      const auto texts = stack.log().texts();
      // One line of each kind at the start, then at most one a period.
      const auto periods =
          (std::chrono::steady_clock::now() - start) / logger::RepeatedLine::kPeriod;
      const auto bound = static_cast<std::size_t>(2 + periods);
      const auto byte_bound = static_cast<std::size_t>(1 + periods) * kBytesPerPeriod;
      std::map<std::string, std::size_t> counts;
      std::size_t bytes = 0;
      bool written = kind.line == nullptr;
      for (std::size_t i = before; i < texts.size(); ++i) {
        ++counts[shape(texts[i])];
        bytes += texts[i].size();
        written = written || texts[i].find(kind.line) != std::string::npos;
      }
      // A printed reading is several lines that differ only in their numbers: each as it is.
      const std::string printed_text = printed.text().substr(printed_before);
      bytes += printed_text.size();
      std::istringstream lines(printed_text);
      for (std::string line; std::getline(lines, line);) {
        ++counts["printed: " + line];
      }
      for (const auto& [line, count] : counts) {
        if (count > bound) {
          faults.push_back(std::string(kind.kind) + ": " + std::to_string(count) +
                           " lines (at most " + std::to_string(bound) + ") of " + line);
        }
      }
      if (bytes > byte_bound) {
        faults.push_back(std::string(kind.kind) + ": " + std::to_string(bytes) +
                         " bytes of lines (at most " + std::to_string(byte_bound) + ")");
      }
      if (!written) {
        faults.push_back(std::string(kind.kind) + ": no line holds \"" + kind.line + "\"");
      }
    }
  }
  ::close(memory);
  for (const std::string& fault : faults) {
    ADD_FAILURE() << fault;
  }
}

// Requests the service never answers (the level-1 reads and writes, an unknown type) count for
// their connection only until they are taken: many more of them than a connection may have
// unanswered leave it read on, and an echo after them is answered.
TEST(RefusedRequestLinesStackTest, RequestsNeverAnsweredDoNotHoldTheirConnection) {
  ServiceStack stack;
  auto socket = TestSocket::connect_unix(stack.socket_path());
  ASSERT_TRUE(socket.valid());
  const uint16_t types[] = {protocol::PROXY_REQ_SONDAR_L1_READ, protocol::PROXY_REQ_SONDAR_L1_WRITE,
                            999};
  uint64_t id = 0;
  for (const uint16_t type : types) {
    SCOPED_TRACE(type);
    for (std::size_t i = 0; i < 4 * proxy::transporter::kMaxTakenRequests; ++i) {
      ASSERT_TRUE(socket.write_all(request_frame(type, ++id, {}, [](protocol::proxy_req& r) {
        r.u.l1.ep_id = kFirstChip;
      })));
    }
    ASSERT_TRUE(socket.write_all(request_frame(protocol::PROXY_REQ_UTILS_ECHO, ++id, {})));
    const auto answer = next_answer(socket.fd(), kWait);
    ASSERT_TRUE(answer.has_value()) << "the connection is no longer read";
    EXPECT_EQ(answer->resp_id, id);
  }
}

}  // namespace
}  // namespace vlt::zeu::integration
