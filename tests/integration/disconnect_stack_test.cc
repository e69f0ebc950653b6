// Clients that go away in every phase of their work, end to end on two simulated chips: raw
// connections ending before the version request, inside a header or a payload, or with answers
// left unread; library sessions whose connection is cut while idle, with shared memory
// registered, with a vision or an LLM load, queued vision inferences, an LLM step or a block read
// on its way; a client process killed; a session closed while an answer arrives; the clients of
// one model leaving while an inference of it waits for a buffer set. Beside them a
// second client infers on the other chip all along and gets only success with the chip's
// reference outputs; after each row the service's clients, descriptors, threads, device pages,
// command-processor indices and model bindings, and the chips' own model slots, come back to
// what they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/model/llm_params.h"
#include "client_lib/protocol/wire_protocol.h"
#include "platform/oxa2sim/faults.h"
#include "platform/oxa2sim/fw/llm.h"
#include "proxy/client_manager/connected_client.h"
#include "proxy/device_manager/device.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/per_model_ios_buffer_tensor_manager.h"
#include "proxy/transporter/transporter_test_util.h"
#include "sysapi/hif.h"
#include "testing/process_descriptors.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/cleanup_wait.h"
#include "tests/integration/dram_statistics.h"
#include "tests/integration/chip_sampling.h"
#include "tests/integration/sim_vision_model.h"
#include "tests/integration/stack_fixture.h"

extern char** environ;

namespace vlt::zeu::integration {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::oxa2sim;
using namespace std::chrono_literals;
using proxy::transporter::testing::TestSocket;

constexpr int kWaitMs = 30000;
// How long the chip holds back the answer a row cuts the connection in front of.
constexpr uint64_t kHeldAnswerUs = 1'500'000;
// More clients than one test connects; their clean-up tasks are looked for by id.
constexpr uint64_t kMaxClientId = 64;
// The statuses a caller gets when its connection goes while it waits.
const std::set<int> kConnectionLoss = {ZQ_CONNECTION_ERROR, 561, ZQ_SESSION_INVALID_HANDLE};
// A model load reports a lost connection as a failed load.
const std::set<int> kLoadLost = {ZQ_CONNECTION_ERROR, 520};

// What the child process of the killed-client row reads from its environment.
constexpr const char* kChildSocketVariable = "OXA_DISCONNECT_CHILD_SOCKET";
constexpr const char* kChildModelVariable = "OXA_DISCONNECT_CHILD_MODEL";
constexpr const char* kChildReady = "DISCONNECT-CHILD-READY";

// ----- what the process holds ------------------------------------------------------------------

// The descriptors of this process that are sockets.
std::set<int> socket_descriptors() {
  std::set<int> sockets;
  for (const int fd : fakes::open_descriptors()) {
    std::error_code ec;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (!ec && target.string().starts_with("socket:")) {
      sockets.insert(fd);
    }
  }
  return sockets;
}

// The client end of a connection to the socket file `path` opened since `before` was taken: the
// new socket whose peer is the listener's path (the service's end has an unnamed peer). -1 when
// there is none.
int client_end_since(const std::set<int>& before, const std::string& path) {
  for (const int fd : socket_descriptors()) {
    if (before.count(fd) != 0) {
      continue;
    }
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sun_family == AF_UNIX && path == peer.sun_path) {
      return fd;
    }
  }
  return -1;
}

// A memory file of `size` bytes that cannot shrink, as shared-memory registrations need; -1 when
// it cannot be made.
int sealed_memory(int size) { return fakes::sealed_memory_file("disconnect_stack", size); }

// What a row must leave as it found it.
struct Snapshot {
  uint32_t clients = 0;
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::vector<DramStatistics> pages;  // per chip
  std::vector<uint32_t> free_cp;      // per device
  std::vector<uint32_t> bindings;     // per device
  std::vector<std::vector<uint32_t>> chip_slots;  // per chip: the firmware's slots that hold a model
  std::vector<bool> chip_llm;                     // per chip: the firmware holds an LLM model
  bool operator==(const Snapshot&) const = default;
};

// The names of this process's threads, sorted, for failure messages.
std::string thread_names() {
  std::vector<std::string> names;
  for (const auto& tid : fakes::directory_entries("/proc/self/task")) {
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    out += " " + name;
  }
  return out;
}

std::string describe(const Snapshot& s) {
  std::ostringstream out;
  out << "clients " << s.clients << ", descriptors " << s.descriptors << ", threads " << s.threads;
  for (std::size_t i = 0; i < s.pages.size(); ++i) {
    out << "; chip " << i << " pages";
    for (const uint64_t v : s.pages[i]) {
      out << " " << v;
    }
  }
  for (std::size_t i = 0; i < s.free_cp.size(); ++i) {
    out << "; device " << i << " free CP " << s.free_cp[i] << " bindings " << s.bindings[i];
  }
  for (std::size_t i = 0; i < s.chip_slots.size(); ++i) {
    out << "; chip " << i << " slots";
    for (const uint32_t slot : s.chip_slots[i]) {
      out << " " << slot;
    }
    out << (s.chip_llm[i] ? " and an LLM" : "");
  }
  return out.str();
}

// ----- the client that infers throughout -------------------------------------------------------

// A session of its own that loads `model` on the second chip and infers on it in a loop until
// stopped, recording every status that is not success and every output that is not the chip's.
class Observer {
 public:
  Observer(ServiceStack& stack, const SimVisionModel& model) : model_(model) {
    session_ = stack.open_session();
    if (session_ == nullptr) {
      return;
    }
    int count = 0;
    EXPECT_EQ(zq_endpoint_get_list(session_, &endpoints_, &count), ZQ_SUCCESS);
    EXPECT_EQ(count, 2);
    if (count < 2) {
      return;
    }
    EXPECT_EQ(zq_model_load_from_file(session_, &endpoints_[1], model_.path.c_str(), "observer", 0,
                                      &loaded_),
              ZQ_SUCCESS);
    if (loaded_ != nullptr) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~Observer() { stop(); }

  // Holds the loop between two inferences until resume (or stop): whether it got there in time.
  // Its last inference has been answered then, so none of its requests is on the chip.
  bool pause() {
    std::unique_lock lock(pause_mu_);
    pause_ = true;
    return pause_cv_.wait_for(lock, ServiceStack::kTimeout, [&] { return paused_; });
  }
  void resume() {
    {
      std::lock_guard lock(pause_mu_);
      pause_ = false;
    }
    pause_cv_.notify_all();
  }

  [[nodiscard]] bool ready() const { return loaded_ != nullptr; }
  [[nodiscard]] zq_session* session() const { return session_; }
  [[nodiscard]] uint64_t inferences() const { return done_.load(); }

  // Waits until it has finished `more` inferences beyond those it had; whether it did.
  bool makes_progress(uint64_t more = 3) const {
    const uint64_t from = done_.load();
    return proxy::transporter::testing::eventually([&] { return done_.load() >= from + more; },
                                                   ServiceStack::kTimeout);
  }

  void stop() {
    stop_.store(true);
    resume();
    if (thread_.joinable()) {
      thread_.join();
    }
    if (loaded_ != nullptr) {
      EXPECT_EQ(zq_model_free_parameters(loaded_), ZQ_SUCCESS);
      loaded_ = nullptr;
    }
  }

  // What went wrong: "status N" or "outputs differ" per failed inference.
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void run() {
    uint8_t seed = 0;
    while (!stop_.load()) {
      {
        std::unique_lock lock(pause_mu_);
        if (pause_) {
          paused_ = true;
          pause_cv_.notify_all();
          // A test that fails before its resume holds the loop no longer than this.
          pause_cv_.wait_for(lock, ServiceStack::kTimeout, [&] { return !pause_ || stop_.load(); });
          paused_ = false;
        }
      }
      if (stop_.load()) {
        break;
      }
      VisionTensors tensors(model_, seed++);
      zq_infer_request* request = nullptr;
      const int status = zq_infer_sync(session_, &endpoints_[1], loaded_, tensors.inputs.data(),
                                       tensors.output_buffers.data(), kWaitMs, 0, &request);
      if (status != ZQ_SUCCESS) {
        record("status " + std::to_string(status));
      } else if (!vision_outputs_match(model_, tensors)) {
        record("outputs differ");
      }
      if (request != nullptr) {
        (void)zq_infer_free(request);
      }
      done_.fetch_add(1);
    }
  }
  void record(std::string failure) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(failure));
  }

  const SimVisionModel& model_;
  zq_session* session_ = nullptr;
  zq_endpoint* endpoints_ = nullptr;
  zq_model_t* loaded_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> done_{0};
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  bool pause_ = false;   // asked for
  bool paused_ = false;  // held between two inferences
  std::thread thread_;
};

// The LLM v2 file the build writes for the simulated chip.
std::string llm_file() { return fakes::sim_data_dir() + "/models/llm_v2.bin"; }

// ----- a client whose connection the test cuts -------------------------------------------------

// A library session over the socket file whose connection the test can cut from below, as a
// crashed peer or a broken network would: the service reads the end of the stream, the library
// loses its connection. Not registered with the stack (a cut session no longer closes with 0).
struct CutSession {
  zq_session* session = nullptr;
  zq_endpoint* endpoints = nullptr;  // the two chips' endpoints
  int fd = -1;

  explicit CutSession(const ServiceStack& stack) {
    const auto before = socket_descriptors();
    EXPECT_EQ(zq_session_create_via_unix_socket(stack.socket_path().c_str(), &session), ZQ_SUCCESS);
    fd = client_end_since(before, stack.socket_path());
    EXPECT_GE(fd, 0) << "the session's socket was not found";
    int count = 0;
    if (session != nullptr) {
      EXPECT_EQ(zq_endpoint_get_list(session, &endpoints, &count), ZQ_SUCCESS);
    }
    EXPECT_EQ(count, 2);
  }
  ~CutSession() {
    if (session != nullptr) {
      (void)zq_session_close(session);  // 223 once cut
    }
  }
  CutSession(const CutSession&) = delete;
  CutSession& operator=(const CutSession&) = delete;

  [[nodiscard]] bool ready() const { return session != nullptr && endpoints != nullptr && fd >= 0; }
  // Loads on the first chip: the status; the model (null on failure).
  int load(const SimVisionModel& vision, zq_model_t** model) const {
    return zq_model_load_from_file(session, &endpoints[0], vision.path.c_str(), "victim", 0, model);
  }
  int load_llm(zq_model_t** model) const {
    std::string name = "llm";
    zq_model_load_options options{};
    options.model_name = name.data();
    options.value = 1;
    options.model_kind = 3;
    return zq_model_load_from_file_with_options(session, &endpoints[0], llm_file().c_str(), model,
                                                &options);
  }
  void cut() const { ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0); }
};

// ----- the fixture -----------------------------------------------------------------------------

class DisconnectStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = logger::testing::make_temp_dir();
    observed_ = write_vision_model(dir_, 0x4501, kPatternKind, {300}, {100, 40}, 0, 3);
    victim_ = write_vision_model(dir_, 0x4502, kEchoKind, {256}, {256});
    stack_.emplace(2);
    observer_.emplace(*stack_, observed_);
    ASSERT_TRUE(observer_->ready());
    // The chip's firmware starts its worker thread for the first answer it holds back; the rows
    // hold answers back, so the worker is there before the baseline.
    std::shared_ptr<proxy::client_manager::ConnectedClient> warm_client;
    {
      CutSession warm(*stack_);
      ASSERT_TRUE(warm.ready());
      warm_client = newest_client();
      ASSERT_TRUE(warm_client);
      hold_next_answer(sysapi::kHifVisionLoad, 1000);
      zq_model_t* model = load_victim(warm);
      ASSERT_NE(model, nullptr);
      EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);  // frees the record too
    }
    ASSERT_TRUE(warm_client->wait_until_cleaned_up(ServiceStack::kTimeout));
    warm_client.reset();
    expect_baseline_after_clean_up(nullptr);
    baseline_ = snapshot();
    baseline_threads_ = thread_names();
  }

  void TearDown() override {
    if (observer_) {
      EXPECT_GT(observer_->inferences(), 0U);
      observer_->stop();
      EXPECT_EQ(observer_->failures(), std::vector<std::string>{})
          << "the other client saw failures";
      observer_.reset();
    }
    stack_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::shared_ptr<sim::Chip> chip(int index) const { return stack_->chip(index); }

  // The chip's answer to the next request of `code` comes `us` later (order kept behind it).
  void hold_next_answer(uint16_t code, uint64_t us = kHeldAnswerUs) {
    sim::FaultArming arming = sim::FaultArming::times(1);
    arming.code = code;
    arming.args = {us};
    chip(0)->faults().arm("hif.delay", arming);
  }
  // True once the held request has reached the chip (the arming is used up then).
  bool held_request_arrived() const {
    return proxy::transporter::testing::eventually(
        [&] { return !chip(0)->faults().arming("hif.delay").has_value(); }, ServiceStack::kTimeout);
  }

  zq_model_t* load_victim(const CutSession& client) {
    zq_model_t* model = nullptr;
    EXPECT_EQ(client.load(victim_, &model), ZQ_SUCCESS);
    return model;
  }

  // The service object of the newest client.
  std::shared_ptr<proxy::client_manager::ConnectedClient> newest_client() {
    for (uint64_t id = kMaxClientId; id > 0; --id) {
      if (auto client = stack_->service().manager().get_client(id)) {
        return std::dynamic_pointer_cast<proxy::client_manager::ConnectedClient>(client);
      }
    }
    return nullptr;
  }
  // True once the newest client has `count` requests in the service's hands.
  bool flows_reach(std::size_t count) {
    const auto client = newest_client();
    return client &&
           proxy::transporter::testing::eventually(
               [&] { return client->flows_map()->size() >= count; }, ServiceStack::kTimeout);
  }

  // The name of `client`'s vision inference flow once it holds one; empty after the time-out.
  static std::string inference_flow_of(const proxy::client_manager::ConnectedClient& client) {
    std::string name;
    (void)proxy::transporter::testing::eventually(
        [&] {
          for (const auto& flow : client.flows_map()->values()) {
            if (flow && flow->get_instance_name().starts_with("InferenceFlow_")) {
              name = flow->get_instance_name();
              return true;
            }
          }
          return false;
        },
        ServiceStack::kTimeout);
    return name;
  }

  // Whether the inference flow `name` waits for its chip's answer, as its results task logs it:
  // on that task's thread the flow's wait() line is followed by the line written once the wait
  // has passed its checks. From then on an abort no longer ends the flow before the chip answers
  // (or the device's requests are aborted).
  bool awaits_answer(const std::string& name) const {
    const std::string entered = name + " : wait() flow_state:";
    const std::string passed = "[InferenceFlow] InferenceFlow: before wait_for_hif_resp";
    const std::vector<std::string> lines = stack_->log().texts();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t logger = lines[i].find("[InferenceFlow] " + entered);
      if (logger == std::string::npos) {
        continue;
      }
      // Everything before the logger's name tells the thread.
      const std::string thread = lines[i].substr(0, logger);
      for (std::size_t j = i + 1; j < lines.size(); ++j) {
        if (lines[j].starts_with(thread)) {
          return lines[j] == thread + passed;
        }
      }
      return false;
    }
    return false;
  }
  bool comes_to_await_answer(const std::string& name) const {
    return proxy::transporter::testing::eventually([&] { return awaits_answer(name); },
                                                   ServiceStack::kTimeout);
  }

  Snapshot snapshot() {
    Snapshot s;
    s.clients = stack_->service().manager().client_count();
    s.descriptors = fakes::open_descriptor_count();
    s.threads = fakes::directory_entries("/proc/self/task").size();
    s.pages = dram_statistics(observer_->session());
    for (uint64_t id = 0; id < 2; ++id) {
      const auto found = stack_->device_manager().get_device_by_id(id);
      const auto device =
          found ? std::dynamic_pointer_cast<proxy::device_manager::Device>(*found) : nullptr;
      s.free_cp.push_back(device ? device->free_cp_idx_count() : 0);
      s.bindings.push_back(device ? device->get_model_count() : 0);
      s.chip_slots.push_back(held_slots(chip(static_cast<int>(id))));
      s.chip_llm.push_back(chip(static_cast<int>(id))->blocks().llm().snapshot().model.has_value());
    }
    return s;
  }

  // Polls, within the stack's bound, until every disconnected client's clean-up has ended and the
  // process is back at `expected` (or at a settled state when null); then the other client
  // still infers.
  void expect_baseline_after_clean_up(const Snapshot* expected) {
    Snapshot last;
    const bool settled = proxy::transporter::testing::eventually(
        [&] {
          if (!release_cleanup_tasks(kMaxClientId, 0ms)) {
            return false;
          }
          last = snapshot();
          return expected == nullptr ? last.clients == 1 : last == *expected;
        },
        ServiceStack::kTimeout);
    EXPECT_TRUE(settled) << "now:  " << describe(last) << "\nwas:  "
                         << (expected ? describe(*expected) : std::string("one client"))
                         << "\nthreads now:" << thread_names()
                         << "\nat the baseline:" << baseline_threads_;
    EXPECT_TRUE(observer_->makes_progress()) << "the other client stopped inferring";
  }
  void expect_baseline() { expect_baseline_after_clean_up(&baseline_); }

  fs::path dir_;
  SimVisionModel observed_;
  SimVisionModel victim_;
  std::optional<ServiceStack> stack_;
  std::optional<Observer> observer_;
  Snapshot baseline_;
  std::string baseline_threads_;
};

// Statuses of calls that were waiting when their connection went.
void expect_connection_loss(const std::vector<int>& statuses,
                            const std::set<int>& allowed = kConnectionLoss) {
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(allowed.count(statuses[i]), 1U) << "call " << i << ": " << statuses[i];
  }
}

// ----- the rows --------------------------------------------------------------------------------

// Raw connections that end before the version request, inside a header, inside a payload, or with
// 1 MiB answers left unread, over the socket file and over TCP.
TEST_F(DisconnectStackTest, RawConnectionsEndingAnywhere) {
  constexpr uint64_t kAnswerBytes = 1 << 20;
  const auto header = [](uint16_t type, uint64_t payload) {
    const protocol::proxy_req req = protocol::make_request(77, type, payload);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&req);
    return std::vector<uint8_t>(bytes, bytes + sizeof req);
  };
  std::vector<uint8_t> half_header = header(protocol::PROXY_REQ_UTILS_ECHO, 0);
  half_header.resize(sizeof(protocol::proxy_req) / 2);
  std::vector<uint8_t> half_payload = header(protocol::PROXY_REQ_UTILS_ECHO, 65536);
  half_payload.resize(half_payload.size() + 1000, 0x5A);
  std::vector<uint8_t> unread;
  for (int i = 0; i < 8; ++i) {
    auto one = header(protocol::PROXY_REQ_UTILS_ECHO, kAnswerBytes);
    unread.insert(unread.end(), one.begin(), one.end());
    unread.resize(unread.size() + kAnswerBytes, static_cast<uint8_t>(i));
  }
  struct Row {
    const char* what;
    bool tcp;
    const std::vector<uint8_t>* bytes;
  };
  const std::vector<uint8_t> nothing;
  const Row rows[] = {
      {"before the version request", false, &nothing},
      {"before the version request, tcp", true, &nothing},
      {"in a header", false, &half_header},
      {"in a payload", false, &half_payload},
      {"in a payload, tcp", true, &half_payload},
      {"eight 1 MiB answers unread", false, &unread},
      {"eight 1 MiB answers unread, tcp", true, &unread},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      TestSocket socket = row.tcp ? TestSocket::connect_tcp(stack_->port())
                                  : TestSocket::connect_unix(stack_->socket_path());
      ASSERT_TRUE(socket.valid());
      ASSERT_TRUE(proxy::transporter::testing::eventually(
          [&] { return stack_->service().manager().client_count() == 2; }, ServiceStack::kTimeout));
      ASSERT_TRUE(socket.write_all(*row.bytes));
    }
    expect_baseline();
  }
}

// A session that has done its version request and nothing since, and one that leaves two shared
// memory registrations behind: the service's mappings and descriptors go with it.
TEST_F(DisconnectStackTest, IdleSessionsAndSharedMemoryLeftRegistered) {
  for (const int registrations : {0, 2}) {
    SCOPED_TRACE(std::to_string(registrations) + " registrations");
    constexpr int kSize = 1 << 16;
    const int memory = sealed_memory(kSize);
    ASSERT_GE(memory, 0);
    {
      CutSession client(*stack_);
      ASSERT_TRUE(client.ready());
      std::vector<zq_shm_desc*> descs(registrations, nullptr);
      for (zq_shm_desc*& desc : descs) {
        ASSERT_EQ(zq_shmfd_register(client.session, memory, kSize, 0, 0, &desc), ZQ_SUCCESS);
      }
      client.cut();
      for (zq_shm_desc* desc : descs) {
        (void)zq_shmfd_unregister(desc);  // the connection is gone: only the record is freed
      }
    }
    ::close(memory);
    expect_baseline();
  }
}

// A vision load and an LLM load whose answer the chip holds back while the connection goes: the
// load ends on the chip after the client has gone and is rolled back; the model loads and infers
// again afterwards.
TEST_F(DisconnectStackTest, LoadsInFlight) {
  struct Row {
    const char* what;
    uint16_t code;
    bool llm;
  };
  const Row rows[] = {
      {"vision", sysapi::kHifVisionLoad, false},
      {"llm", sysapi::kHifLlmLoad, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      CutSession client(*stack_);
      ASSERT_TRUE(client.ready());
      hold_next_answer(row.code);
      auto load = std::async(std::launch::async, [&] {
        zq_model_t* model = nullptr;
        const int status = row.llm ? client.load_llm(&model) : client.load(victim_, &model);
        if (model != nullptr) {
          (void)zq_model_free_parameters(model);
        }
        return status;
      });
      ASSERT_TRUE(held_request_arrived());
      client.cut();
      ASSERT_EQ(load.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      expect_connection_loss({load.get()}, kLoadLost);
    }
    // The held answer comes: the chip has taken the model its client no longer wants.
    ASSERT_TRUE(chip(0)->settle());
    expect_baseline();
  }
  // The indices the rolled-back loads gave back serve a new load.
  CutSession client(*stack_);
  ASSERT_TRUE(client.ready());
  zq_model_t* model = load_victim(client);
  ASSERT_NE(model, nullptr);
  VisionTensors tensors(victim_, 5);
  zq_infer_request* request = nullptr;
  ASSERT_EQ(zq_infer_sync(client.session, &client.endpoints[0], model, tensors.inputs.data(),
                          tensors.output_buffers.data(), kWaitMs, 0, &request),
            ZQ_SUCCESS);
  EXPECT_TRUE(vision_outputs_match(victim_, tensors));
  EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
  EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
}

// Vision inferences waiting on a chip that takes no request, waited for synchronously, by request,
// by the session's list and with their outputs going to shared memory, when the connection goes.
// The callers' buffers are freed at once afterwards: nothing may write into them late.
TEST_F(DisconnectStackTest, VisionInferencesQueued) {
  constexpr int kSize = 1 << 16;
  const int memory = sealed_memory(kSize);
  ASSERT_GE(memory, 0);
  {
    CutSession client(*stack_);
    ASSERT_TRUE(client.ready());
    zq_model_t* model = load_victim(client);
    ASSERT_NE(model, nullptr);
    zq_shm_desc* desc = nullptr;
    ASSERT_EQ(zq_shmfd_register(client.session, memory, kSize, 0, 0, &desc), ZQ_SUCCESS);
    zq_endpoint* endpoint = &client.endpoints[0];

    // The chip's request queue holds eight requests: all of these wait there.
    sim::FaultArming stall;
    stall.code = sysapi::kHifServiceQueue;
    chip(0)->faults().arm("hif.stall", stall);
    constexpr int kSync = 2;
    constexpr int kAsync = 3;
    constexpr int kShm = 2;
    std::vector<std::unique_ptr<VisionTensors>> tensors;
    for (int i = 0; i < kSync + kAsync; ++i) {
      tensors.push_back(std::make_unique<VisionTensors>(victim_, static_cast<uint8_t>(i)));
    }
    std::vector<std::future<int>> sync;
    for (int i = 0; i < kSync; ++i) {
      sync.push_back(std::async(std::launch::async, [&, i] {
        zq_infer_request* request = nullptr;
        const int status = zq_infer_sync(client.session, endpoint, model, tensors[i]->inputs.data(),
                                         tensors[i]->output_buffers.data(), kWaitMs, 0, &request);
        if (request != nullptr) {
          (void)zq_infer_free(request);
        }
        return status;
      }));
    }
    std::vector<zq_infer_request*> requests;
    for (int i = kSync; i < kSync + kAsync; ++i) {
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_async(client.session, endpoint, model, tensors[i]->inputs.data(),
                               tensors[i]->output_buffers.data(), 0, &request),
                ZQ_SUCCESS);
      requests.push_back(request);
    }
    for (int i = 0; i < kShm; ++i) {
      zq_tensor_buffer inputs[] = {{desc, 0, victim_.input_size, 1}};
      zq_tensor_buffer outputs[] = {
          {desc, 4096 * static_cast<uint64_t>(i + 1), victim_.output_sizes[0], 1}};
      zq_infer_request* request = nullptr;
      ASSERT_EQ(zq_infer_async(client.session, endpoint, model, inputs, outputs, 0, &request),
                ZQ_SUCCESS);
      requests.push_back(request);
    }
    // One waits by request, one by the session's list.
    auto by_request = std::async(std::launch::async, [&] {
      zq_infer_request* finished = nullptr;
      return zq_infer_wait_for_completion(client.session, &requests[0], 0, kWaitMs, &finished);
    });
    auto by_list = std::async(std::launch::async, [&] {
      std::vector<zq_infer_request*> finished(requests.size(), nullptr);
      int count = 0;
      return zq_infer_wait_for_all_completion(client.session, requests.data(),
                                              static_cast<int>(requests.size()), kWaitMs,
                                              finished.data(), &count);
    });
    ASSERT_TRUE(flows_reach(kSync + kAsync + kShm));
    client.cut();
    std::vector<int> statuses;
    for (auto* waiting : {&by_request, &by_list}) {
      ASSERT_EQ(waiting->wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      statuses.push_back(waiting->get());
    }
    for (auto& waiting : sync) {
      ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      statuses.push_back(waiting.get());
    }
    expect_connection_loss(statuses);
    for (zq_infer_request* request : requests) {
      (void)zq_infer_free(request);
    }
    tensors.clear();  // freed now: a late write lands in freed memory
    (void)zq_shmfd_unregister(desc);
    EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
    // The chip takes the requests again: the service's flows end, their answers refused.
    chip(0)->faults().disarm("hif.stall");
  }
  ::close(memory);
  expect_baseline();
}

// An LLM prompt step the chip holds back when the connection goes: the step ends on the chip and
// the disconnect unloads the LLM.
TEST_F(DisconnectStackTest, LlmGenerationMidStep) {
  const std::string path = llm_file();
  client_lib::model::llm_params_t params{};
  {
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(&params), sizeof params)) << path;
  }
  const uint64_t unloads_before = chip(0)->stats().requests_by_code[sysapi::kHifLlmUnload];
  {
    CutSession client(*stack_);
    ASSERT_TRUE(client.ready());
    zq_model_t* model = nullptr;
    ASSERT_EQ(client.load_llm(&model), ZQ_SUCCESS);
    // Sampling on the chip: each step answers its chosen ids.
    zq_llm_cfg_upd_req_t record = chip_sampling_record();
    ASSERT_EQ(zq_model_set_llm_cfg_params(client.session, &client.endpoints[0], model, &record),
              ZQ_SUCCESS);
    const std::vector<uint32_t> prompt = {3, 1, 4, 1, 5};
    std::vector<uint32_t> ids = prompt;
    ids.resize(params.p_ip_size / 4, 0);
    std::vector<uint8_t> output(16, 0);
    hold_next_answer(sysapi::kHifLlmPrompt);
    auto step = std::async(std::launch::async, [&] {
      zq_tensor_buffer in{ids.data(), 0, ids.size() * 4, 0};
      zq_tensor_buffer out{output.data(), 0, output.size(), 0};
      zq_infer_options options{1, 2, prompt.size(), static_cast<int32_t>(prompt.size())};
      zq_infer_request* request = nullptr;
      const int status = zq_infer_sync_with_options(client.session, &client.endpoints[0], model,
                                                    &in, &out, kWaitMs, &request, &options);
      if (request != nullptr) {
        (void)zq_infer_free(request);
      }
      return status;
    });
    ASSERT_TRUE(held_request_arrived());
    client.cut();
    ASSERT_EQ(step.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    expect_connection_loss({step.get()});
    EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
  }
  expect_baseline();
  EXPECT_GT(chip(0)->stats().requests_by_code[sysapi::kHifLlmUnload], unloads_before);
}

// One LLM prompt step of `model` on the first chip, sampled on the chip: the step's status.
int llm_prompt_step(const CutSession& client, zq_model_t* model) {
  client_lib::model::llm_params_t params{};
  {
    std::ifstream in(llm_file(), std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&params), sizeof params)) {
      ADD_FAILURE() << "cannot read " << llm_file();
      return -1;
    }
  }
  zq_llm_cfg_upd_req_t record = chip_sampling_record();
  if (const int set = zq_model_set_llm_cfg_params(client.session, &client.endpoints[0], model,
                                                  &record);
      set != ZQ_SUCCESS) {
    return set;
  }
  const std::vector<uint32_t> prompt = {2, 7, 1, 8};
  std::vector<uint32_t> ids = prompt;
  ids.resize(params.p_ip_size / 4, 0);
  std::vector<uint8_t> output(16, 0);
  zq_tensor_buffer in{ids.data(), 0, ids.size() * 4, 0};
  zq_tensor_buffer out{output.data(), 0, output.size(), 0};
  zq_infer_options options{1, 2, prompt.size(), static_cast<int32_t>(prompt.size())};
  zq_infer_request* request = nullptr;
  const int status = zq_infer_sync_with_options(client.session, &client.endpoints[0], model, &in,
                                                &out, kWaitMs, &request, &options);
  if (request != nullptr) {
    (void)zq_infer_free(request);
  }
  return status;
}

// Model ids are shared between clients (a vision blob's crc; one id for every LLM). A client that
// holds a model is cut; before its clean-up has run, a second client loads and unloads the same
// model and a third loads it again, a new model object under the same id. The first client's
// clean-up takes away only what that client held: the third's model stays on the chip and in the
// service, and its inferences go on. The first client's clean-up is held back by an inference of
// its own that the second chip holds (the clean-up waits for its flows' end): one whose results
// task already waits for the chip's answer when the client is cut.
TEST_F(DisconnectStackTest, ACleanUpLeavesTheModelAnotherClientLoadedAgainUnderTheSameId) {
  for (const bool llm : {false, true}) {
    SCOPED_TRACE(llm ? "an LLM" : "a vision model");
    {
      CutSession first(*stack_);
      ASSERT_TRUE(first.ready());
      const auto first_client = newest_client();
      ASSERT_TRUE(first_client);
      zq_model_t* held = nullptr;
      if (llm) {
        ASSERT_EQ(first.load_llm(&held), ZQ_SUCCESS);
      } else {
        held = load_victim(first);
        ASSERT_NE(held, nullptr);
      }
      // A model of its own, on the second chip only: were it the held model, the client's device
      // set for it would hold both chips and the load balancer could run the inference on the
      // first one, which the stall below does not hold.
      const SimVisionModel holder_model =
          write_vision_model(dir_, 0x4504, kEchoKind, {256}, {256});
      zq_model_t* holder = nullptr;
      ASSERT_EQ(zq_model_load_from_file(first.session, &first.endpoints[1],
                                        holder_model.path.c_str(), "holder", 0, &holder),
                ZQ_SUCCESS);
      // The other client's inferences on the second chip wait meanwhile: one of them ahead of the
      // held inference would keep that from its results task.
      ASSERT_TRUE(observer_->pause());
      struct Resume {
        Observer& observer;
        ~Resume() { observer.resume(); }
      } resume{*observer_};
      VisionTensors tensors(holder_model, 9);
      sim::FaultArming stall;
      stall.code = sysapi::kHifServiceQueue;
      chip(1)->faults().arm("hif.stall", stall);
      auto stalled = std::async(std::launch::async, [&] {
        zq_infer_request* request = nullptr;
        const int status =
            zq_infer_sync(first.session, &first.endpoints[1], holder, tensors.inputs.data(),
                          tensors.output_buffers.data(), kWaitMs, 0, &request);
        if (request != nullptr) {
          (void)zq_infer_free(request);
        }
        return status;
      });
      // A failed step must not leave the chip (and the other client's inferences) held, nor wait
      // out the held inference's time: the chip is let go before the inference is waited for.
      struct Release {
        std::shared_ptr<sim::Chip> chip;
        ~Release() { chip->faults().disarm("hif.stall"); }
      } release{chip(1)};
      // In the service's hands is not enough: an abort before its results task waits for the
      // chip's answer ends the flow at once (its buffer set kept until the chip has answered),
      // and the clean-up would not wait for the chip.
      const std::string held_flow = inference_flow_of(*first_client);
      ASSERT_FALSE(held_flow.empty())
          << "the held inference "
          << (stalled.wait_for(std::chrono::seconds(0)) == std::future_status::ready
                  ? "ended with " + std::to_string(stalled.get())
                  : std::string("is not in the service's hands"));
      ASSERT_TRUE(comes_to_await_answer(held_flow))
          << held_flow << " does not wait for the second chip's answer";
      observer_->resume();
      const uint64_t first_id = first_client->get_id();
      first.cut();
      ASSERT_TRUE(proxy::transporter::testing::eventually(
          [&] { return stack_->service().manager().get_client(first_id) == nullptr; },
          ServiceStack::kTimeout));
      ASSERT_EQ(stalled.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
      expect_connection_loss({stalled.get()});
      EXPECT_EQ(zq_model_free_parameters(held), ZQ_SUCCESS);
      EXPECT_EQ(zq_model_free_parameters(holder), ZQ_SUCCESS);

      // Meanwhile: a second client loads and unloads the model, a third loads it again.
      {
        CutSession second(*stack_);
        ASSERT_TRUE(second.ready());
        zq_model_t* model = nullptr;
        ASSERT_EQ(llm ? second.load_llm(&model) : second.load(victim_, &model), ZQ_SUCCESS);
        ASSERT_EQ(zq_model_unload(model), ZQ_SUCCESS);
      }
      CutSession third(*stack_);
      ASSERT_TRUE(third.ready());
      zq_model_t* model = nullptr;
      ASSERT_EQ(llm ? third.load_llm(&model) : third.load(victim_, &model), ZQ_SUCCESS);
      EXPECT_FALSE(first_client->wait_until_cleaned_up(std::chrono::milliseconds(0)))
          << "the first client's clean-up ran before the model was loaded again";

      // The chip takes requests again: the held inference ends and the clean-up runs.
      chip(1)->faults().disarm("hif.stall");
      ASSERT_TRUE(first_client->wait_until_cleaned_up(ServiceStack::kTimeout));
      ASSERT_TRUE(release_cleanup_tasks(first_id, first_id, ServiceStack::kTimeout));

      const auto registered = stack_->device_manager().get_model_by_id(model->handle->model_id);
      EXPECT_TRUE(registered && *registered) << "the device manager forgot the third's model";
      if (llm) {
        EXPECT_EQ(llm_prompt_step(third, model), ZQ_SUCCESS);
      } else {
        for (uint8_t seed = 0; seed < 3; ++seed) {
          VisionTensors again(victim_, seed);
          zq_infer_request* request = nullptr;
          EXPECT_EQ(zq_infer_sync(third.session, &third.endpoints[0], model,
                                  again.inputs.data(), again.output_buffers.data(), kWaitMs, 0,
                                  &request),
                    ZQ_SUCCESS);
          if (request != nullptr) {
            (void)zq_infer_free(request);
          }
          EXPECT_TRUE(vision_outputs_match(victim_, again));
        }
      }
      EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
    }
    expect_baseline();
  }
}

// A model's last holder gives it up while an inference of the model waits for a buffer set. The
// first chip takes no request: the waiting client's first three inferences hold the model's three
// sets, its fourth waits for one of them. The waiting client unloads the model (it stays, still
// held by the other client); then the model's other holder, now its last, leaves, and its
// clean-up takes the model's sets away. None of the lent sets can come back for the waiting
// inference: it ends at once (its client answered a failure) instead of holding the chip's
// inference task for ever. Once the chip takes requests again every page and slot comes back, and
// the chip serves a fresh client. (An unload by the waiting client as the model's last holder
// waits for its own inferences first: that wait ends with the chip's.)
TEST_F(DisconnectStackTest, AnInferenceWaitingForABufferSetWhenTheModelsLastHolderLeaves) {
  constexpr int kInferences = 4;  // one more than the model's sets
  const std::string kEnded = ": inference flow failed to get the IOS buffer for the model";
  constexpr int kNoBufferSet = 543;  // the answer of an inference that got no buffer set
  {
    CutSession last(*stack_);
    ASSERT_TRUE(last.ready());
    zq_model_t* last_model = load_victim(last);
    ASSERT_NE(last_model, nullptr);
    CutSession waiting(*stack_);
    ASSERT_TRUE(waiting.ready());
    const auto waiting_client = newest_client();
    ASSERT_TRUE(waiting_client);
    zq_model_t* model = load_victim(waiting);
    ASSERT_NE(model, nullptr);

    const auto found = stack_->device_manager().get_device_by_id(0);
    const auto device =
        found ? std::dynamic_pointer_cast<proxy::device_manager::Device>(*found) : nullptr;
    ASSERT_TRUE(device);
    const auto tensors =
        std::dynamic_pointer_cast<proxy::tensor_manager::PerModelIOSBufferTensorManager>(
            device->get_tensor_manager());
    ASSERT_TRUE(tensors);
    const auto binding = device->get_model_device_bind_by_id(static_cast<uint32_t>(victim_.crc));
    ASSERT_TRUE(binding && *binding);
    const auto held_model = (*binding)->get_model();

    sim::FaultArming stall;
    stall.code = sysapi::kHifServiceQueue;
    chip(0)->faults().arm("hif.stall", stall);
    // A failed step must not leave the chip (and the clean-ups) held.
    struct Release {
      std::shared_ptr<sim::Chip> chip;
      ~Release() { chip->faults().disarm("hif.stall"); }
    } release{chip(0)};
    std::vector<std::unique_ptr<VisionTensors>> inputs;
    std::vector<zq_infer_request*> requests;
    for (int i = 0; i < kInferences; ++i) {
      inputs.push_back(std::make_unique<VisionTensors>(victim_, static_cast<uint8_t>(i)));
      zq_infer_request* request = nullptr;
      ASSERT_EQ(
          zq_infer_async(waiting.session, &waiting.endpoints[0], model, inputs[i]->inputs.data(),
                         inputs[i]->output_buffers.data(), 0, &request),
          ZQ_SUCCESS);
      requests.push_back(request);
    }
    ASSERT_TRUE(proxy::transporter::testing::eventually(
        [&] { return tensors->borrowers_waiting(held_model) == 1; }, ServiceStack::kTimeout))
        << "no inference waits for a buffer set";

    // The waiting client gives the model up first: the other holder keeps it, and its sets.
    auto unloaded = std::async(std::launch::async, [model] { return zq_model_unload(model); });
    ASSERT_EQ(unloaded.wait_for(ServiceStack::kTimeout), std::future_status::ready);
    EXPECT_EQ(unloaded.get(), ZQ_SUCCESS);
    EXPECT_EQ(tensors->borrowers_waiting(held_model), 1U);
    // The other holder, now the last, leaves: its clean-up takes the sets away. The inference
    // that waited for one is the first of the client's to end, while the chip holds the others.
    // (Waited for through the client, not by polling the service's log: the observer's lines
    // make the log grow by megabytes a second, and each look reads all of it.)
    last.cut();
    zq_infer_request* ended = nullptr;
    EXPECT_EQ(zq_infer_wait_for_completion(waiting.session, nullptr, 0, kWaitMs, &ended),
              kNoBufferSet)
        << "the inference waiting for a buffer set did not end when its model was unloaded";
    EXPECT_NE(std::find(requests.begin(), requests.end(), ended), requests.end());
    EXPECT_NE(stack_->log().contents().find(kEnded), std::string::npos);

    // The chip takes requests again: the held inferences end.
    chip(0)->faults().disarm("hif.stall");
    int failed = 0;
    for (zq_infer_request* request : requests) {
      zq_infer_request* finished = nullptr;
      const int status =
          zq_infer_wait_for_completion(waiting.session, &request, 0, kWaitMs, &finished);
      failed += status != ZQ_SUCCESS ? 1 : 0;
      (void)zq_infer_free(request);
    }
    EXPECT_EQ(failed, 1) << "the inference that waited for a set is answered with a failure";
    inputs.clear();
    waiting.cut();
    EXPECT_TRUE(waiting_client->wait_until_cleaned_up(ServiceStack::kTimeout));
    EXPECT_EQ(zq_model_free_parameters(last_model), ZQ_SUCCESS);
  }
  expect_baseline();

  // The chip's inference task serves a fresh client.
  {
    CutSession fresh(*stack_);
    ASSERT_TRUE(fresh.ready());
    zq_model_t* model = nullptr;
    ASSERT_EQ(fresh.load(observed_, &model), ZQ_SUCCESS);
    VisionTensors tensors(observed_, 5);
    zq_infer_request* request = nullptr;
    EXPECT_EQ(zq_infer_sync(fresh.session, &fresh.endpoints[0], model, tensors.inputs.data(),
                            tensors.output_buffers.data(), kWaitMs, 0, &request),
              ZQ_SUCCESS);
    if (request != nullptr) {
      (void)zq_infer_free(request);
    }
    EXPECT_TRUE(vision_outputs_match(observed_, tensors));
    EXPECT_EQ(zq_model_unload(model), ZQ_SUCCESS);
  }
  expect_baseline();
}

// A 64 MiB block read of device memory on its way when the connection goes.
TEST_F(DisconnectStackTest, BlockReadInFlight) {
  constexpr uint32_t kDdr = 0x80400000;
  constexpr uint32_t kSize = 64u << 20;
  {
    CutSession client(*stack_);
    ASSERT_TRUE(client.ready());
    std::vector<uint8_t> destination(kSize);
    auto read = std::async(std::launch::async, [&] {
      uint32_t time_ms = 0;
      return zq_bulk_read(client.session, &client.endpoints[0], kDdr, kSize, destination.data(), 0,
                          &time_ms);
    });
    ASSERT_TRUE(flows_reach(1));
    client.cut();
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    const int status = read.get();
    // The answer may have come in just before the cut.
    if (status != ZQ_SUCCESS) {
      expect_connection_loss({status});
    }
  }
  expect_baseline();
}

// The client process is killed with a model loaded and inferences queued behind one the chip
// holds back. The child is this test program again, running the test below.
TEST_F(DisconnectStackTest, AKilledClientProcess) {
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    env_strings.emplace_back(*e);
  }
  env_strings.push_back(std::string(kChildSocketVariable) + "=" + stack_->socket_path());
  env_strings.push_back(std::string(kChildModelVariable) + "=" + victim_.path);
  std::vector<char*> envp;
  for (auto& s : env_strings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=DisconnectChildProcess.LoadsInfersAndWaits";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), filter.data(), nullptr};
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);

  // Long enough for all four to reach the service while the first is held, even under a
  // sanitizer on a loaded machine.
  hold_next_answer(sysapi::kHifVisionInfer, 5'000'000);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child says when its inferences are sent.
  std::string said;
  bool ready = false;
  {
    TestSocket out(from_child[0]);
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + ServiceStack::kTimeout;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) {
        continue;
      }
      const ssize_t n = ::read(out.fd(), buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      said.append(buffer, static_cast<std::size_t>(n));
      ready = said.find(kChildReady) != std::string::npos;
    }
    EXPECT_TRUE(ready) << "the child said: " << said;
    if (ready) {
      EXPECT_TRUE(held_request_arrived());
      EXPECT_TRUE(flows_reach(4));
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << said;
  }
  ::close(to_child[1]);
  expect_baseline();
}

// The session is closed by its owner while a 2 MiB answer is arriving and more are queued; the
// output buffers are freed right after the close.
TEST_F(DisconnectStackTest, ClosingTheSessionWhileAnAnswerArrives) {
  const SimVisionModel large =
      write_vision_model(dir_, 0x4503, kPatternKind, {256}, {2 << 20}, 0, 9);
  zq_session* session = nullptr;
  ASSERT_EQ(zq_session_create_via_unix_socket(stack_->socket_path().c_str(), &session), ZQ_SUCCESS);
  zq_endpoint* endpoints = nullptr;
  int count = 0;
  ASSERT_EQ(zq_endpoint_get_list(session, &endpoints, &count), ZQ_SUCCESS);
  zq_model_t* model = nullptr;
  ASSERT_EQ(zq_model_load_from_file(session, &endpoints[0], large.path.c_str(), "large", 0, &model),
            ZQ_SUCCESS);
  constexpr int kAsync = 6;
  std::vector<std::unique_ptr<VisionTensors>> tensors;
  std::vector<zq_infer_request*> requests(kAsync, nullptr);
  const uint64_t answered = chip(0)->stats().requests_by_code[sysapi::kHifVisionInfer];
  for (int i = 0; i < kAsync; ++i) {
    tensors.push_back(std::make_unique<VisionTensors>(large, static_cast<uint8_t>(i)));
    ASSERT_EQ(zq_infer_async(session, &endpoints[0], model, tensors[i]->inputs.data(),
                             tensors[i]->output_buffers.data(), 0, &requests[i]),
              ZQ_SUCCESS);
  }
  // The first answer has left the chip: its 2 MiB are on their way to the client.
  ASSERT_TRUE(proxy::transporter::testing::eventually(
      [&] { return chip(0)->stats().requests_by_code[sysapi::kHifVisionInfer] > answered; },
      ServiceStack::kTimeout));
  EXPECT_EQ(zq_session_close(session), ZQ_SUCCESS);
  tensors.clear();
  for (zq_infer_request* request : requests) {
    EXPECT_EQ(zq_infer_free(request), ZQ_SESSION_INVALID_HANDLE);
  }
  EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
  expect_baseline();
}

// The child of AKilledClientProcess: loads the model the parent names on the first chip, sends
// four inferences, says so, and waits for the parent to kill it. Skipped in a normal run.
TEST(DisconnectChildProcess, LoadsInfersAndWaits) {
  const char* socket = std::getenv(kChildSocketVariable);
  const char* path = std::getenv(kChildModelVariable);
  if (socket == nullptr || path == nullptr) {
    GTEST_SKIP() << "the child of DisconnectStackTest.AKilledClientProcess";
  }
  zq_session* session = nullptr;
  ASSERT_EQ(zq_session_create_via_unix_socket(socket, &session), ZQ_SUCCESS);
  zq_endpoint* endpoints = nullptr;
  int count = 0;
  ASSERT_EQ(zq_endpoint_get_list(session, &endpoints, &count), ZQ_SUCCESS);
  zq_model_t* model = nullptr;
  ASSERT_EQ(zq_model_load_from_file(session, &endpoints[0], path, "child", 0, &model), ZQ_SUCCESS);
  std::vector<uint8_t> input(256, 7);  // the parent's model: 256 bytes in, 256 out
  std::vector<std::vector<uint8_t>> outputs(4, std::vector<uint8_t>(256));
  for (auto& output : outputs) {
    zq_tensor_buffer in{input.data(), 0, input.size(), 0};
    zq_tensor_buffer out{output.data(), 0, output.size(), 0};
    zq_infer_request* request = nullptr;
    ASSERT_EQ(zq_infer_async(session, &endpoints[0], model, &in, &out, 0, &request), ZQ_SUCCESS);
  }
  const std::string ready = std::string(kChildReady) + "\n";
  ASSERT_EQ(::write(1, ready.data(), ready.size()), static_cast<ssize_t>(ready.size()));
  char byte = 0;
  (void)::read(0, &byte, 1);  // ends when the parent goes
}

}  // namespace
}  // namespace vlt::zeu::integration
