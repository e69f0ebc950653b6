// The client library's own cost per inference: submission (the request built over the caller's
// tensors), the wire encoding, the response read into the caller's buffers, completion, the wait
// and the release, against a stand-in service on a socket file that answers every request at
// once. BM_RawRoundTrip sends the same frames over a plain socket to the same service in the same
// run; the difference between the two is the library's share. BM_SessionRoundTrip is a request
// without payload through the same session, the part of that share the inference code does not
// add. Tensor sizes 4 KiB and 1 MiB, one input and one output of that size.
#include <benchmark/benchmark.h>
#include <oxa/zq_api.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/socket_io.h"
#include "client_lib/protocol/wire_protocol.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace {

namespace protocol = vlt::zeu::protocol;
using vlt::zeu::bench::read_full;
using vlt::zeu::bench::write_full;

// Answers every request on its connection at once: the version check and other requests with
// status 0, a model load with model id 1, an inference with as many output bytes as it sent
// input bytes, then a statistics block. Keeps nothing, so its own cost per frame is a read and
// a write of the bytes.
class InstantService {
 public:
  InstantService() {
    dir_ =
        std::filesystem::temp_directory_path() / ("oxa_infer_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "proxy.sock").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = unix_address(path_);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~InstantService() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const int fd : connections_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : servers_) {
      thread.join();
    }
    for (const int fd : connections_) {
      ::close(fd);
    }
    std::filesystem::remove_all(dir_);
  }

  [[nodiscard]] const std::string& path() const { return path_; }

  static sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.push_back(fd);
      servers_.emplace_back([fd] { serve(fd); });
    }
  }

  static void serve(int fd) {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    uint8_t header_bytes[protocol::kHeaderSize];
    while (read_full(fd, header_bytes, sizeof(header_bytes))) {
      protocol::proxy_req request{};
      if (protocol::decode(header_bytes, &request) != ZQ_SUCCESS) {
        return;
      }
      in.resize(request.payload_size);
      if (!read_full(fd, in.data(), in.size())) {
        return;
      }
      uint64_t answer_size = 0;
      std::vector<uint8_t> list;
      if (request.req_type == protocol::PROXY_REQ_INFER) {
        answer_size = request.payload_size + protocol::infer_stats::kWireSize;
      } else if (request.req_type == protocol::PROXY_REQ_VERSION_GET ||
                 request.req_type == protocol::PROXY_REQ_VERSION_EXCHANGE) {
        const protocol::VersionRecord records[] = {{0, {1, 0, 0, 0}}};
        (void)protocol::encode_version_list(records, &list);
        answer_size = list.size();
      }
      protocol::proxy_resp response = protocol::make_response(request, 0, answer_size);
      if (request.req_type == protocol::PROXY_REQ_MODEL_LOAD) {
        response.u.model_load.model_id_t = 1;
      }
      out.resize(protocol::kHeaderSize + answer_size);
      protocol::encode(
          response, std::span<uint8_t, protocol::kHeaderSize>(out.data(), protocol::kHeaderSize));
      std::copy(list.begin(), list.end(), out.begin() + protocol::kHeaderSize);
      if (!write_full(fd, out.data(), out.size())) {
        return;
      }
    }
  }

  std::filesystem::path dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
};

InstantService& service() {
  static InstantService instance;
  return instance;
}

// A session with one vision model of `size` input and output bytes, and the caller's tensors.
class InferenceSetup {
 public:
  explicit InferenceSetup(int32_t size)
      : input_(static_cast<std::size_t>(size), 1), output_(static_cast<std::size_t>(size), 0) {
    endpoint_.ep_mask = 1;
    if (zq_session_create_via_unix_socket(service().path().c_str(), &session_) != ZQ_SUCCESS) {
      error_ = "no session";
      return;
    }
    const auto bytes = vlt::zeu::tools::modelgen::build_vision_blob(
        vlt::zeu::tools::modelgen::simple_vision_model({size}, {size}));
    zq_blob blob{std::malloc(bytes.size()), 0, bytes.size(), 0};
    std::memcpy(blob.data, bytes.data(), bytes.size());
    if (zq_model_load_from_blob(session_, &endpoint_, &blob, "bench", 0, &model_) != ZQ_SUCCESS) {
      std::free(blob.data);
      error_ = "no model";
    }
  }
  ~InferenceSetup() {
    if (model_ != nullptr) {
      zq_model_free_parameters(model_);
    }
    if (session_ != nullptr) {
      zq_session_close(session_);
    }
  }
  InferenceSetup(const InferenceSetup&) = delete;
  InferenceSetup& operator=(const InferenceSetup&) = delete;

  [[nodiscard]] const char* error() const { return error_; }
  // Submit, wait and free of one inference.
  bool infer() {
    zq_tensor_buffer in{input_.data(), 0, input_.size(), 0};
    zq_tensor_buffer out{output_.data(), 0, output_.size(), 0};
    zq_infer_request* request = nullptr;
    return zq_infer_async(session_, &endpoint_, model_, &in, &out, 0, &request) == ZQ_SUCCESS &&
           zq_infer_wait_for_completion(session_, &request, 0, 10000, nullptr) == ZQ_SUCCESS &&
           zq_infer_free(request) == ZQ_SUCCESS;
  }

 private:
  zq_session* session_ = nullptr;
  zq_endpoint endpoint_{};
  zq_model_t* model_ = nullptr;
  const char* error_ = nullptr;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
};

void BM_InferRoundTrip(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  InferenceSetup setup(size);
  if (setup.error() != nullptr) {
    state.SkipWithError(setup.error());
    return;
  }
  for (auto _ : state) {
    if (!setup.infer()) {
      state.SkipWithError("inference failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * size);
}

void BM_RawRoundTrip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = InstantService::unix_address(service().path());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<uint8_t> frame(protocol::kHeaderSize + size, 1);
  std::vector<uint8_t> answer(protocol::kHeaderSize + size + protocol::infer_stats::kWireSize);
  uint64_t id = 1;
  for (auto _ : state) {
    const protocol::proxy_req request =
        protocol::make_request(id++, protocol::PROXY_REQ_INFER, size);
    protocol::encode(
        request, std::span<uint8_t, protocol::kHeaderSize>(frame.data(), protocol::kHeaderSize));
    if (!write_full(fd, frame.data(), frame.size()) ||
        !read_full(fd, answer.data(), answer.size())) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(size));
  ::close(fd);
}

// For reference: one request without payload over the same session road (the version query,
// which this service answers without a version list).
void BM_SessionRoundTrip(benchmark::State& state) {
  zq_session* session = nullptr;
  if (zq_session_create_via_unix_socket(service().path().c_str(), &session) != ZQ_SUCCESS) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    zq_version_record* records = nullptr;
    uint8_t count = 0;
    benchmark::DoNotOptimize(zq_retrieve_version_details(session, &records, &count));
  }
  zq_session_close(session);
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A plain socket to the stand-in service: the floor of a round trip of the same frames.
class RawConnection {
 public:
  RawConnection() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address = InstantService::unix_address(service().path());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("no connection");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // One request of `type` with `size` payload bytes, and its whole answer.
  bool round_trip(uint16_t type, std::size_t size, std::size_t answer_payload) {
    frame_.assign(protocol::kHeaderSize + size, 1);
    answer_.resize(protocol::kHeaderSize + answer_payload);
    const protocol::proxy_req request = protocol::make_request(id_++, type, size);
    protocol::encode(
        request, std::span<uint8_t, protocol::kHeaderSize>(frame_.data(), protocol::kHeaderSize));
    return write_full(fd_, frame_.data(), frame_.size()) &&
           read_full(fd_, answer_.data(), answer_.size());
  }

 private:
  int fd_;
  uint64_t id_ = 1;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> answer_;
};

// Runs `measured` and `floor` in alternating batches (A, B, A, B ...) so that load changes move
// both; reports the median per-call times and their ratio.
template <typename Measured, typename Floor>
void paired(benchmark::State& state, int batch, Measured measured, Floor floor) {
  std::vector<double> measured_us;
  std::vector<double> floor_us;
  const auto timed = [batch](auto& call) {
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!call()) {
        return -1.0;
      }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
               .count() /
           batch;
  };
  for (auto _ : state) {
    measured_us.push_back(timed(measured));
    floor_us.push_back(timed(floor));
    if (measured_us.back() < 0 || floor_us.back() < 0) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  state.counters["zq_us"] = median(measured_us);
  state.counters["raw_us"] = median(floor_us);
  state.counters["ratio"] = median(measured_us) / median(floor_us);
}

// A request without payload through the session (the version query) against a header-only raw
// round trip with the same answer.
void BM_RequestPaired(benchmark::State& state) {
  zq_session* session = nullptr;
  if (zq_session_create_via_unix_socket(service().path().c_str(), &session) != ZQ_SUCCESS) {
    state.SkipWithError("no session");
    return;
  }
  RawConnection raw;
  std::vector<uint8_t> list;
  const protocol::VersionRecord records[] = {{0, {1, 0, 0, 0}}};
  (void)protocol::encode_version_list(records, &list);
  paired(
      state, 200,
      [&] {
        zq_version_record* versions = nullptr;
        uint8_t count = 0;
        const bool ok = zq_retrieve_version_details(session, &versions, &count) == ZQ_SUCCESS;
        (void)zq_free_version_details(versions);
        return ok;
      },
      [&] { return raw.round_trip(protocol::PROXY_REQ_VERSION_GET, 0, list.size()); });
  zq_session_close(session);
}

// Submit + wait + free of one inference against a raw round trip of the same frames.
void BM_InferPaired(benchmark::State& state) {
  const auto size = static_cast<int32_t>(state.range(0));
  InferenceSetup setup(size);
  if (setup.error() != nullptr) {
    state.SkipWithError(setup.error());
    return;
  }
  RawConnection raw;
  paired(
      state, size >= (1 << 20) ? 20 : 200, [&] { return setup.infer(); },
      [&] {
        return raw.round_trip(protocol::PROXY_REQ_INFER, static_cast<std::size_t>(size),
                              static_cast<std::size_t>(size) + protocol::infer_stats::kWireSize);
      });
}

BENCHMARK(BM_RequestPaired)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_InferPaired)->Arg(4096)->Arg(1 << 20)->UseRealTime()->MinTime(2.0);

// CPU time is that of the whole process (the service's threads and the library's loop and sender
// threads included), so the CPU columns of the two compare like for like even when the machine is
// busy; the wall times add the hand-offs between threads.
BENCHMARK(BM_RawRoundTrip)->Arg(4096)->Arg(1 << 20)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_SessionRoundTrip)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_InferRoundTrip)->Arg(4096)->Arg(1 << 20)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
