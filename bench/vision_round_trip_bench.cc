// One vision inference's round trip and where its time goes, all measured in one run in turn
// (batches of each measure one after another, so load changes move them all alike):
//   raw      a Unix-socket round trip of the same bytes (64 + n out, 64 + n + 152 back)
//   client   the client library against a stand-in service that answers at once
//   service  the same frames sent raw to the service, on a simulated chip with latency 0
//   whole    the client library through the service to the simulated chip
// The model is an echo of n bytes (one input, one output, the chip's echo kind), n the argument:
// 4 KiB and 1 MiB.
// The service's answers carry its own timestamps (input write start, push end, output read start,
// the two transfer times); from them and the sender's clock the service side is split into
// stages. A benchmark build (OXA_STAGE_MARKS) adds marks at the hand-offs in between.
// The service logs at its production level (INFO) while measured. It runs in this process:
// CLIENT_WATCH_US (bench/watch_choice.h) bounds its watching and the client's.
#include <benchmark/benchmark.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/round_trip.h"
#include "bench/socket_io.h"
#include "bench/watch_choice.h"
#include "client_lib/protocol/wire_protocol.h"
#include "common/metrics/stage_marks.h"
#include "tests/integration/stack_fixture.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::bench {
namespace {

namespace modelgen = tools::modelgen;
namespace stages = metrics::stage_marks;
using SystemClock = std::chrono::system_clock;

constexpr std::size_t kStatsBytes = protocol::infer_stats::kWireSize;
constexpr int kBatch = 50;
// The pause before each batch.
constexpr auto kSettle = std::chrono::milliseconds(1);
// The response task's pause between looks for an answer.
constexpr double kPauseUs = 100;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The echo model as the simulated chip runs it.
std::vector<uint8_t> echo_model(int32_t bytes) {
  auto desc = modelgen::simple_vision_model({bytes}, {bytes});
  modelgen::add_sim_sections(desc, modelgen::SimVisionOptions{1, 20000, 0}, 0x5B0001);
  return modelgen::build_vision_blob(desc);
}

// A peer on a socket pair that reads a request frame and writes an answer frame of the sizes an
// inference has: the floor under one round trip of those bytes.
class RawPeer {
 public:
  explicit RawPeer(int32_t bytes)
      : out_(protocol::kHeaderSize + static_cast<std::size_t>(bytes), 1),
        in_(protocol::kHeaderSize + static_cast<std::size_t>(bytes) + kStatsBytes) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    peer_ = std::thread([fd = fds_[1], bytes] {
      std::vector<uint8_t> in(protocol::kHeaderSize + static_cast<std::size_t>(bytes));
      std::vector<uint8_t> out(
          protocol::kHeaderSize + static_cast<std::size_t>(bytes) + kStatsBytes, 0x5A);
      while (read_full(fd, in.data(), in.size()) && write_full(fd, out.data(), out.size())) {
      }
    });
  }
  ~RawPeer() {
    if (fds_[0] >= 0) {
      ::shutdown(fds_[0], SHUT_RDWR);
      peer_.join();
      ::close(fds_[0]);
      ::close(fds_[1]);
    }
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  bool round_trip() {
    return write_full(fds_[0], out_.data(), out_.size()) &&
           read_full(fds_[0], in_.data(), in_.size());
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread peer_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
};

// A point in time from the answer's statistics: u64 seconds and u32 nanoseconds at `offset`.
SystemClock::time_point stat_time(std::span<const uint8_t> stats, std::size_t offset) {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  std::memcpy(&seconds, stats.data() + offset, sizeof(seconds));
  std::memcpy(&nanoseconds, stats.data() + offset + 8, sizeof(nanoseconds));
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

// A duration in microseconds from the answer's statistics (a float at `offset`).
double stat_us(std::span<const uint8_t> stats, std::size_t offset) {
  float value = 0;
  std::memcpy(&value, stats.data() + offset, sizeof(value));
  return value;
}

double us_between(SystemClock::time_point from, SystemClock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// The service side's stages, in order; their sum is the round trip seen by the raw sender.
enum Stage : std::size_t {
  kIn,      // frame sent -> input writes start (transport in, inference task, init, device task)
  kWrites,  // the input writes
  kPush,    // input writes end -> push end (the request words; at latency 0 the firmware too)
  kAnswer,  // push end -> output read start (response task, results task, the answer's check)
  kRead,    // the output read
  kOut,     // output read end -> answer read by the sender (finish, transport out)
  kStageCount
};
constexpr const char* kStageNames[kStageCount] = {"in_us",     "writes_us", "push_us",
                                                  "answer_us", "read_us",   "out_us"};

// The finer marks of a benchmark build, each measured from the frame's send.
constexpr std::pair<stages::Stage, const char*> kMarkNames[] = {
    {stages::kRequestRead, "m_request_read_us"},
    {stages::kInferTaskTook, "m_infer_task_us"},
    {stages::kFlowSubmitted, "m_submitted_us"},
    {stages::kBeginStarted, "m_begin_us"},
    {stages::kFirmwareStarted, "m_firmware_started_us"},
    {stages::kFirmwareEnded, "m_firmware_ended_us"},
    {stages::kAnswerDispatched, "m_dispatched_us"},
    {stages::kWaitEnded, "m_wait_ended_us"},
    {stages::kAnswerQueued, "m_answer_queued_us"},
    {stages::kAnswerWriting, "m_answer_writing_us"},
};

// Raw frames to the service: a model load of the echo model on the first endpoint, then
// inferences on it; each answer's statistics split into stages.
class ServiceSide {
 public:
  ServiceSide(const std::string& path, const std::vector<uint8_t>& blob, int32_t bytes)
      : connection_(path), bytes_(static_cast<std::size_t>(bytes)) {
    auto load =
        protocol::make_request(connection_.next_id(), protocol::PROXY_REQ_MODEL_LOAD, blob.size());
    load.u.model_load.ep_id = 1;
    connection_.frame().resize(protocol::kHeaderSize);
    connection_.frame().insert(connection_.frame().end(), blob.begin(), blob.end());
    if (!connection_.send_frame(load)) {
      return;
    }
    model_id_ = connection_.response().u.model_load.model_id_t;
    loaded_ = true;
  }

  [[nodiscard]] bool loaded() const { return loaded_; }

  bool infer() {
    auto request = protocol::make_request(connection_.next_id(), protocol::PROXY_REQ_INFER,
                                          static_cast<uint64_t>(bytes_));
    request.u.infer.ep_id = 1;
    request.u.infer.model_id = model_id_;
    connection_.frame().assign(protocol::kHeaderSize + bytes_, 3);
    stages::clear();
    const auto sent = SystemClock::now();
    if (!connection_.send_frame(request) || connection_.payload().size() != bytes_ + kStatsBytes) {
      return false;
    }
    const auto back = SystemClock::now();
    if (recording_) {
      record(sent, back);
    }
    return true;
  }

  void set_recording(bool on) { recording_ = on; }
  [[nodiscard]] const std::array<std::vector<double>, kStageCount>& stage_us() const {
    return stage_us_;
  }
  [[nodiscard]] const std::vector<std::vector<double>>& mark_us() const { return mark_us_; }

 private:
  void record(SystemClock::time_point sent, SystemClock::time_point back) {
    const std::span<const uint8_t> stats(connection_.payload().data() + bytes_, kStatsBytes);
    const auto writes_start = stat_time(stats, 104);
    const double writes = stat_us(stats, 52);
    const auto push_end = stat_time(stats, 136);
    const auto read_start = stat_time(stats, 120);
    const double read = stat_us(stats, 56);
    stage_us_[kIn].push_back(us_between(sent, writes_start));
    stage_us_[kWrites].push_back(writes);
    stage_us_[kPush].push_back(us_between(writes_start, push_end) - writes);
    stage_us_[kAnswer].push_back(us_between(push_end, read_start));
    stage_us_[kRead].push_back(read);
    stage_us_[kOut].push_back(us_between(read_start, back) - read);
    mark_us_.resize(std::size(kMarkNames));
    for (std::size_t i = 0; i < std::size(kMarkNames); ++i) {
      if (const auto at = stages::time_of(kMarkNames[i].first)) {
        mark_us_[i].push_back(us_between(sent, *at));
      }
    }
  }

  RawConnection connection_;
  std::size_t bytes_;
  uint32_t model_id_ = 0;
  bool loaded_ = false;
  bool recording_ = false;
  std::array<std::vector<double>, kStageCount> stage_us_;
  std::vector<std::vector<double>> mark_us_;
};

void BM_VisionRoundTrip(benchmark::State& state) {
  const auto bytes = static_cast<int32_t>(state.range(0));
  const std::vector<uint8_t> blob = echo_model(bytes);
  RawPeer raw(bytes);
  InstantService instant;
  InferenceSetup client(instant.path(), blob, bytes);
  integration::StackOptions options;
  options.chip_config = R"({"defaults":{"latency_us":0}})";
  options.log_level = conf_mgmnt::LogLevel::INFO;
  integration::ServiceStack stack(options);
  InferenceSetup whole(stack.socket_path(), blob, bytes);
  ServiceSide service(stack.socket_path(), blob, bytes);
  if (!raw.ok() || client.error() != nullptr || whole.error() != nullptr || !service.loaded()) {
    state.SkipWithError("a peer, session or model load failed");
    return;
  }
  for (std::size_t i = 0; i < whole.input().size(); ++i) {
    whole.input()[i] = static_cast<uint8_t>(i * 7);
  }
  // Warm-up: every path once through its first-time costs.
  if (!raw.round_trip() || !client.infer() || !service.infer() || !whole.infer() ||
      whole.output() != whole.input()) {
    state.SkipWithError("a first round trip failed or the echo differs");
    return;
  }
  service.set_recording(true);

  const auto call_raw = [&] { return raw.round_trip(); };
  const auto call_client = [&] { return client.infer(); };
  const auto call_service = [&] { return service.infer(); };
  const auto call_whole = [&] { return whole.infer(); };
  std::vector<double> raw_us;
  std::vector<double> client_us;
  std::vector<double> service_us;
  std::vector<double> whole_us;
  // Each batch starts once the last one's watches have ended (the longest lasts 500 us after its
  // last answer), so that threads still watching for a next request of the batch before do not
  // share the cores with this one: the raw round trip, above all, is measured alone.
  const auto settled_batch = [](auto& call, std::vector<double>* times) {
    std::this_thread::sleep_for(kSettle);
    return timed_calls(kBatch, call, times);
  };
  for (auto _ : state) {
    if (!settled_batch(call_raw, &raw_us) || !settled_batch(call_client, &client_us) ||
        !settled_batch(call_service, &service_us) || !settled_batch(call_whole, &whole_us)) {
      state.SkipWithError("a round trip failed");
      return;
    }
  }
  if (whole.output() != whole.input()) {
    state.SkipWithError("the echo differs");
    return;
  }
  const double raw_median = median(raw_us);
  state.counters["raw_us"] = raw_median;
  state.counters["client_us"] = median(client_us);
  state.counters["service_us"] = median(service_us);
  state.counters["whole_us"] = median(whole_us);
  state.counters["ratio"] = median(whole_us) / raw_median;
  state.counters["client_ratio"] = median(client_us) / raw_median;
  state.counters["service_ratio"] = median(service_us) / raw_median;
  for (std::size_t i = 0; i < kStageCount; ++i) {
    state.counters[kStageNames[i]] = median(service.stage_us()[i]);
  }
  // How often the answer waited out a response-task pause (100 µs or more between the push's end
  // and the output read), and the slow tail of that stage.
  const std::vector<double>& answers = service.stage_us()[kAnswer];
  const auto paused =
      std::count_if(answers.begin(), answers.end(), [](double us) { return us >= kPauseUs; });
  state.counters["answer_paused_share"] =
      answers.empty() ? 0.0 : static_cast<double>(paused) / static_cast<double>(answers.size());
  state.counters["answer_p90_us"] = percentile(answers, 0.9);
  for (std::size_t i = 0; i < service.mark_us().size(); ++i) {
    if (!service.mark_us()[i].empty()) {
      state.counters[kMarkNames[i].second] = median(service.mark_us()[i]);
    }
  }
}
const WatchChoice watch_choice;

BENCHMARK(BM_VisionRoundTrip)
    ->ArgName("bytes")
    ->Arg(4096)
    ->Arg(1 << 20)
    ->UseRealTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vlt::zeu::bench

BENCHMARK_MAIN();
