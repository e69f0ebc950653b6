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
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/logging/repeated_line.h"
#include "conf_mgmnt/proxy_config.h"
#include "proxy/transporter/transporter_test_util.h"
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

// Sends `kind` kRequests times and waits until the service has taken each.
void send_repeatedly(const ServiceStack& stack, const RefusedRequest& kind, uint64_t* id) {
  if (kind.end == RequestEnd::kConnectionClosed) {
    for (int i = 0; i < kRequests; ++i) {
      auto socket = TestSocket::connect_unix(stack.socket_path());
      ASSERT_TRUE(socket.valid());
      ASSERT_TRUE(socket.write_all(kind.frame(++*id)));
      ASSERT_TRUE(closed_by_service(socket)) << "request " << i;
    }
    return;
  }
  auto socket = kind.unprivileged ? connect_as(kNobody, stack, false)
                                  : TestSocket::connect_unix(stack.socket_path());
  ASSERT_TRUE(socket.valid());
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(socket.write_all(kind.frame(++*id)));
    if (kind.end == RequestEnd::kAnswered) {
      ASSERT_TRUE(socket.read_reply(kWait).has_value()) << "request " << i;
    }
  }
  // Requests are taken in order: the echo's answer comes after every one before it.
  ASSERT_TRUE(socket.write_all(request_frame(protocol::PROXY_REQ_UTILS_ECHO, ++*id, {})));
  const auto echo = socket.read_reply(kWait);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->first.resp_type, protocol::PROXY_REQ_UTILS_ECHO);
}

TEST(RefusedRequestLinesStackTest, EachKindWritesEachOfItsLinesAtMostOnceAPeriod) {
  StackOptions options;
  options.log_level = conf_mgmnt::LogLevel::INFO;
  options.configure = [](conf_mgmnt::proxy::Proxy& proxy) { proxy.enable_stats_logging = true; };
  ServiceStack stack(options);
  struct Excess {
    std::string kind;
    std::string line;
    std::size_t count;
    std::size_t bound;
  };
  std::vector<Excess> excesses;
  {
    // The test's own failures would go into the capture too: they are reported after it.
    const fakes::StdoutCapture printed;
    uint64_t id = 0;
    for (const RefusedRequest& kind : refused_requests()) {
      if (kind.unprivileged && ::geteuid() != 0) {
        continue;  // a peer of another user needs root
      }
      const std::size_t before = stack.log().texts().size();
      const std::size_t printed_before = printed.text().size();
      const auto start = std::chrono::steady_clock::now();
      send_repeatedly(stack, kind, &id);
      if (::testing::Test::HasFatalFailure()) {
        break;
      }
      const auto texts = stack.log().texts();
      // One line of each kind at the start, then at most one a period.
      const auto periods =
          (std::chrono::steady_clock::now() - start) / logger::RepeatedLine::kPeriod;
      const auto bound = static_cast<std::size_t>(2 + periods);
      std::map<std::string, std::size_t> counts;
      for (std::size_t i = before; i < texts.size(); ++i) {
        ++counts[shape(texts[i])];
      }
      // A printed reading is several lines that differ only in their numbers: each as it is.
      std::istringstream lines(printed.text().substr(printed_before));
      for (std::string line; std::getline(lines, line);) {
        ++counts["printed: " + line];
      }
      for (const auto& [line, count] : counts) {
        if (count > bound) {
          excesses.push_back({kind.kind, line, count, bound});
        }
      }
    }
  }
  for (const Excess& e : excesses) {
    ADD_FAILURE() << e.kind << ": " << e.count << " lines (at most " << e.bound << ") of "
                  << e.line;
  }
}

}  // namespace
}  // namespace vlt::zeu::integration
