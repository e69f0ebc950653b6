// The pieces of the round-trip benchmarks: a stand-in service on a socket file that answers every
// request at once (it serves each connection on a thread of its own), a plain socket connection
// that sends whole frames to it or to the real service, a session with one vision model through
// the client library, and the timing of a batch of calls, one by one. Each object is used by one
// thread at a time.
#pragma once

#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/socket_io.h"
#include "client_lib/protocol/wire_protocol.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::bench {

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
  InstantService(const InstantService&) = delete;
  InstantService& operator=(const InstantService&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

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

// A plain socket to the service on `path`: whole frames out, whole answers back.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address = unix_address(path);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      throw std::runtime_error("no connection");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // One request of `type` with `size` payload bytes (all 1) and its answer; true when the answer
  // came with status 0.
  bool round_trip(uint16_t type, std::size_t size) {
    frame_.assign(protocol::kHeaderSize + size, 1);
    return send_frame(protocol::make_request(id_++, type, size));
  }

  // `request` with its payload bytes already in frame() behind the header; the answer's header
  // goes to response() and its payload to payload(). True when the answer came with status 0.
  bool send_frame(const protocol::proxy_req& request) {
    frame_.resize(protocol::kHeaderSize + request.payload_size);
    protocol::encode(
        request, std::span<uint8_t, protocol::kHeaderSize>(frame_.data(), protocol::kHeaderSize));
    uint8_t header[protocol::kHeaderSize];
    if (!write_full(fd_, frame_.data(), frame_.size()) || !read_full(fd_, header, sizeof(header)) ||
        protocol::decode(header, &response_) != ZQ_SUCCESS || response_.payload_size > kMaxAnswer) {
      return false;
    }
    payload_.resize(response_.payload_size);
    return read_full(fd_, payload_.data(), payload_.size()) && response_.status == 0;
  }

  [[nodiscard]] uint64_t next_id() { return id_++; }
  std::vector<uint8_t>& frame() { return frame_; }
  [[nodiscard]] const protocol::proxy_resp& response() const { return response_; }
  [[nodiscard]] const std::vector<uint8_t>& payload() const { return payload_; }

 private:
  static constexpr uint64_t kMaxAnswer = uint64_t{1} << 30;

  int fd_;
  uint64_t id_ = 1;
  std::vector<uint8_t> frame_;
  protocol::proxy_resp response_{};
  std::vector<uint8_t> payload_;
};

// A vision model that echoes `bytes` (one input, one output) as the simulated chip runs it, with
// the model id `crc`.
inline std::vector<uint8_t> sim_echo_model(int32_t bytes, uint32_t crc) {
  auto desc = tools::modelgen::simple_vision_model({bytes}, {bytes});
  tools::modelgen::add_sim_sections(desc, tools::modelgen::SimVisionOptions{1, 20000, 0}, crc);
  return tools::modelgen::build_vision_blob(desc);
}

// A session on the service at `path` with one vision model (`blob`, `size` input and output
// bytes) loaded on the first endpoint, and the caller's tensors.
class InferenceSetup {
 public:
  InferenceSetup(const std::string& path, const std::vector<uint8_t>& blob, int32_t size)
      : input_(static_cast<std::size_t>(size), 1), output_(static_cast<std::size_t>(size), 0) {
    endpoint_.ep_mask = 1;
    if (zq_session_create_via_unix_socket(path.c_str(), &session_) != ZQ_SUCCESS) {
      error_ = "no session";
      return;
    }
    // A loaded model's record owns its blob's bytes (freed with free when it goes).
    zq_blob copy{std::malloc(blob.size()), 0, blob.size(), 0};
    if (copy.data == nullptr) {
      error_ = "no memory";
      return;
    }
    std::memcpy(copy.data, blob.data(), blob.size());
    if (zq_model_load_from_blob(session_, &endpoint_, &copy, "bench", 0, &model_) != ZQ_SUCCESS) {
      std::free(copy.data);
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
  [[nodiscard]] zq_session* session() const { return session_; }
  [[nodiscard]] zq_model_t* model() const { return model_; }
  zq_endpoint* endpoint() { return &endpoint_; }
  std::vector<uint8_t>& input() { return input_; }
  [[nodiscard]] const std::vector<uint8_t>& output() const { return output_; }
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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// `count` calls of `call` in a row, the time of each in microseconds appended to `times`; false
// when a call failed.
template <typename Call>
bool timed_calls(int count, Call& call, std::vector<double>* times) {
  for (int i = 0; i < count; ++i) {
    const auto began = std::chrono::steady_clock::now();
    if (!call()) {
      return false;
    }
    times->push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
            .count());
  }
  return true;
}

// `timed_calls` after a pause of 1 ms, so that threads still watching for a next request of the
// batch before (the longest watch lasts 500 us after its last answer) do not share the cores with
// this one.
template <typename Call>
bool settled_calls(int count, Call& call, std::vector<double>* times) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return timed_calls(count, call, times);
}

}  // namespace vlt::zeu::bench
