// Echo round trip through the service's transport (socket file, framing, client dispatch, reply
// writing) against a raw Unix-socket echo server of the same frames, measured in the same run.
// Payloads of 64 B, 4 KiB and 1 MiB; the ratio of the two times is what the transport costs.
// CLIENT_WATCH_US (bench/watch_choice.h) bounds the loops' polling after activity (0: none), so
// that one binary compares both ways in one sitting.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/socket_io.h"
#include "bench/watch_choice.h"
#include "client_lib/protocol/wire_protocol.h"
#include "common/logging/log_capture.h"
#include "proxy/transporter/transporter_test_util.h"
#include "proxy/transporter/uv_service_fixture.h"

namespace {

using vlt::zeu::proxy::transporter::testing::frame;
using vlt::zeu::proxy::transporter::testing::Service;
using vlt::zeu::proxy::transporter::testing::TestSocket;
namespace protocol = vlt::zeu::protocol;
using vlt::zeu::bench::read_full;
using vlt::zeu::bench::write_full;

// Header and payload in one write where the socket takes them at once.
bool echo(int fd, const protocol::proxy_req& header, const std::vector<uint8_t>& payload) {
  iovec parts[2] = {{const_cast<protocol::proxy_req*>(&header), sizeof header},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = payload.empty() ? 1 : 2;
  const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (n < 0) {
    return false;
  }
  const auto done = static_cast<std::size_t>(n);
  if (done >= sizeof header) {
    return write_full(fd, payload.data() + (done - sizeof header),
                      payload.size() - (done - sizeof header));
  }
  return write_full(fd, reinterpret_cast<const uint8_t*>(&header) + done, sizeof header - done) &&
         write_full(fd, payload.data(), payload.size());
}

// Reads one frame (header, payload) and writes the same bytes back, per connection, on one
// thread: the least a server can do for a round trip of these frames.
class RawEchoServer {
 public:
  explicit RawEchoServer(const std::string& path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listen_fd_, 4);
    thread_ = std::thread([this] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      std::vector<uint8_t> buffer;
      protocol::proxy_req header{};
      while (fd >= 0 && read_full(fd, &header, sizeof header)) {
        buffer.resize(header.payload_size);
        if (!read_full(fd, buffer.data(), buffer.size()) || !echo(fd, header, buffer)) {
          break;
        }
      }
      if (fd >= 0) {
        ::close(fd);
      }
    });
  }
  ~RawEchoServer() {
    thread_.join();
    ::close(listen_fd_);
  }

 private:
  int listen_fd_ = -1;
  std::thread thread_;
};

void round_trips(benchmark::State& state, TestSocket& socket) {
  const auto bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 1,
                           std::vector<uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5A));
  std::vector<uint8_t> reply(bytes.size());
  for (auto _ : state) {
    if (!socket.write_all(bytes) || !socket.read_exact(reply.data(), reply.size())) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 2);
}

void BM_ServiceEcho(benchmark::State& state) {
  const auto dir = vlt::zeu::logger::testing::make_temp_dir();
  const std::string path = (dir / "proxy.sock").string();
  {
    Service service({vlt::zeu::proxy::transporter::testing::socket_file(path)});
    auto socket = TestSocket::connect_unix(path);
    round_trips(state, socket);
  }
  std::filesystem::remove_all(dir);
}

void BM_RawEcho(benchmark::State& state) {
  const auto dir = vlt::zeu::logger::testing::make_temp_dir();
  const std::string path = (dir / "raw.sock").string();
  {
    RawEchoServer server(path);
    auto socket = TestSocket::connect_unix(path);
    round_trips(state, socket);
  }
  std::filesystem::remove_all(dir);
}

const vlt::zeu::bench::WatchChoice watch_choice;

BENCHMARK(BM_RawEcho)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ServiceEcho)->Arg(64)->Arg(4096)->Arg(1 << 20);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The service and the raw echo server in alternating batches of round trips (A, B, A, B ...), so
// that both see the same load on a shared machine; `ratio` (median service batch over median raw
// batch) is the figure to watch.
void BM_EchoPaired(benchmark::State& state) {
  const auto dir = vlt::zeu::logger::testing::make_temp_dir();
  {
    const std::string service_path = (dir / "proxy.sock").string();
    const std::string raw_path = (dir / "raw.sock").string();
    Service service({vlt::zeu::proxy::transporter::testing::socket_file(service_path)});
    RawEchoServer raw(raw_path);
    auto to_service = TestSocket::connect_unix(service_path);
    auto to_raw = TestSocket::connect_unix(raw_path);
    const auto bytes = frame(protocol::PROXY_REQ_UTILS_ECHO, 1,
                             std::vector<uint8_t>(static_cast<std::size_t>(state.range(0)), 0x5A));
    std::vector<uint8_t> reply(bytes.size());
    const int batch = state.range(0) >= (1 << 20) ? 20 : 200;
    const auto timed = [&](TestSocket& socket) {
      const auto began = std::chrono::steady_clock::now();
      for (int i = 0; i < batch; ++i) {
        if (!socket.write_all(bytes) || !socket.read_exact(reply.data(), reply.size())) {
          return -1.0;
        }
      }
      return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
                 .count() /
             batch;
    };
    std::vector<double> service_us;
    std::vector<double> raw_us;
    for (auto _ : state) {
      service_us.push_back(timed(to_service));
      raw_us.push_back(timed(to_raw));
      if (service_us.back() < 0 || raw_us.back() < 0) {
        state.SkipWithError("round trip failed");
        break;
      }
    }
    state.counters["service_us"] = median(service_us);
    state.counters["raw_us"] = median(raw_us);
    state.counters["ratio"] = median(service_us) / median(raw_us);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EchoPaired)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
