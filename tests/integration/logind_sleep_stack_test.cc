// Host sleep as a Linux host delivers it, through the whole stack: a stand-in for logind on a
// private system bus signals PrepareForSleep to the service on two simulated chips while clients
// infer on both. The host may sleep only once the service has quieted its devices and the driver
// has taken them out of D0; after the wake-up the driver brings them back to D0 before the
// service reinitialises them, so chips that lost power serve again, with the outputs they gave
// before. In a binary of its own: the process follows logind from its first power registration
// on, and the stand-in must be there before it.
#include <gtest/gtest.h>
#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/base/mutex.h"
#include "common/logging/logger_facade.h"
#include "platform/oxa2sim/chip.h"
#include "platform/power/power_notification.h"
#include "proxy/device_manager/device_bringup.h"
#include "proxy/flows/inference_barrier.h"
#include "proxy/host_sleep_handler.h"
#include "testing/logind_standin.h"
#include "testing/sim_chip_stack.h"
#include "tests/integration/host_sleep_util.h"
#include "tests/integration/stack_fixture.h"

namespace vlt::zeu::integration {
namespace {

using namespace std::chrono_literals;
using proxy::device_manager::ENDPOINT_STATE;
using proxy::device_manager::ENDPOINT_STATE_NOT_READY;
using proxy::device_manager::ENDPOINT_STATE_WORKING;
using proxy::device_manager::kScratchInitialised;
using proxy::device_manager::kScratchRegister;
using Bytes = std::vector<uint8_t>;

constexpr std::chrono::milliseconds kTimeout = ServiceStack::kTimeout;
// The driver's power request to the chip (sent for D3 at the sleep, for D0 at the wake-up).
constexpr uint32_t kPowerRequest = 0x211;
constexpr int kChips = 2;
constexpr int kClientsPerChip = 2;

// The host's sleeps as the test makes them: even while the host is awake and serving (the
// service has come back from the last sleep), odd from the moment a sleep is signalled until the
// service has come back from it.
using SleepPhase = std::atomic<int>;

// One client inferring on one endpoint in a loop, on a session and thread of its own, until
// stopped; it counts its answers and checks each successful one against the expected outputs.
// It tells apart the calls made and answered within one awake phase from those a sleep met.
class Client {
 public:
  // Loads the model at `path` on its session (a model belongs to the session that loaded it).
  Client(zq_session* session, zq_endpoint* endpoint, const std::string& path, Bytes input,
         std::vector<Bytes> expected, const SleepPhase* phase)
      : session_(session), endpoint_(endpoint), input_(std::move(input)),
        expected_(std::move(expected)), phase_(phase) {
    EXPECT_EQ(
        zq_model_load_from_file(session_, endpoint_, path.c_str(), "pattern", 0, &model_),
        ZQ_SUCCESS);
    if (model_ != nullptr) {
      thread_ = std::thread([this] { run(); });
    }
  }
  ~Client() {
    stop();
    if (model_ != nullptr) {
      (void)zq_model_free_parameters(model_);  // the record; the model goes with its session
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  [[nodiscard]] uint64_t successes() const { return successes_.load(); }
  [[nodiscard]] uint64_t wrong_outputs() const { return wrong_outputs_.load(); }
  // The statuses of the calls a sleep met (made or answered while one was under way).
  [[nodiscard]] std::map<int, uint64_t> statuses() const {
    MutexLock lock(mu_);
    return statuses_;
  }
  // The statuses of the calls made and answered while the host was awake.
  [[nodiscard]] std::map<int, uint64_t> awake_statuses() const {
    MutexLock lock(mu_);
    return awake_statuses_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      std::vector<Bytes> outputs;
      std::vector<zq_tensor_buffer> out;
      for (int i = 0; i < model_->num_outputs; ++i) {
        outputs.emplace_back(model_->outputs[i].output_buffer_size, 0);
      }
      for (auto& bytes : outputs) {
        out.push_back({bytes.data(), 0, bytes.size(), 0});
      }
      zq_tensor_buffer in{input_.data(), 0, input_.size(), 0};
      zq_infer_request* request = nullptr;
      const int began = phase_->load();
      const int status = zq_infer_sync(session_, endpoint_, model_, &in, out.data(),
                                       static_cast<int>(kTimeout.count()), 0, &request);
      const bool awake = began % 2 == 0 && phase_->load() == began;
      if (request != nullptr) {
        (void)zq_infer_free(request);
      }
      {
        MutexLock lock(mu_);
        ++(awake ? awake_statuses_ : statuses_)[status];
      }
      if (status == ZQ_SUCCESS) {
        if (outputs != expected_) {
          wrong_outputs_.fetch_add(1);
        }
        successes_.fetch_add(1);
      }
    }
  }

  zq_session* const session_;
  zq_endpoint* const endpoint_;
  zq_model_t* model_ = nullptr;
  Bytes input_;
  const std::vector<Bytes> expected_;
  const SleepPhase* const phase_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> successes_{0};
  std::atomic<uint64_t> wrong_outputs_{0};
  mutable Mutex mu_;
  std::map<int, uint64_t> statuses_ GUARDED_BY(mu_);
  std::map<int, uint64_t> awake_statuses_ GUARDED_BY(mu_);
  std::thread thread_;
};

class LogindSleepStack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fakes::LogindStandin::bus_daemon_available()) {
      logind_ = new fakes::LogindStandin;
    }
  }
  static void TearDownTestSuite() {
    delete logind_;
    logind_ = nullptr;
  }

  void SetUp() override {
    if (logind_ == nullptr || !logind_->ok()) {
      GTEST_SKIP() << "no private system bus (dbus-daemon, installed by scripts/setup)";
    }
    stack_ = std::make_unique<ServiceStack>(kChips);
    sleep_ = std::make_unique<proxy::HostSleepHandler>(logger::get_logger("proxy"));
    sleep_->register_notifications();
    sleep_->start_recovery();
    // The service follows logind and holds its delay lock.
    ASSERT_TRUE(wait_until([] { return platform::power::host_sleep_source_connected(); }));
    ASSERT_TRUE(logind_->wait_delay_locks(1, kTimeout));
    session_ = stack_->open_session();
    ASSERT_NE(session_, nullptr);
    int count = 0;
    ASSERT_EQ(zq_endpoint_get_list(session_, &endpoints_, &count), ZQ_SUCCESS);
    ASSERT_EQ(count, kChips);
  }
  void TearDown() override {
    clients_.clear();
    for (zq_model_t* model : models_) {
      if (zq_model_unload(model) != ZQ_SUCCESS) {
        EXPECT_EQ(zq_model_free_parameters(model), ZQ_SUCCESS);
      }
    }
    sleep_.reset();
    stack_.reset();
    proxy::flows::inference_barrier = false;
  }

  std::shared_ptr<platform::oxa2sim::Chip> chip(int index) { return stack_->chip(index); }
  ENDPOINT_STATE state(uint64_t id) {
    const auto devices = stack_->device_manager().get_list_of_devices();
    for (const auto& device : devices ? *devices : proxy::device_manager::DeviceList{}) {
      if (device->get_id() == id) {
        return device->get_device_state();
      }
    }
    return proxy::device_manager::ENDPOINT_STATE_BAD;
  }
  static std::string model_path() {
    return fakes::sim_data_dir() + "/models/vision_pattern.blob";
  }
  zq_model_t* load(int index) {
    zq_model_t* model = nullptr;
    EXPECT_EQ(zq_model_load_from_file(session_, &endpoints_[index], model_path().c_str(),
                                      "pattern", 0, &model),
              ZQ_SUCCESS);
    if (model != nullptr) {
      models_.push_back(model);
    }
    return model;
  }
  // One inference of `model` on endpoint `index`: its status, the outputs into `outputs`.
  int run_inference(int index, zq_model_t* model, const Bytes& input,
                    std::vector<Bytes>* outputs) {
    outputs->clear();
    std::vector<zq_tensor_buffer> out;
    for (int i = 0; i < model->num_outputs; ++i) {
      outputs->emplace_back(model->outputs[i].output_buffer_size, 0);
    }
    for (auto& bytes : *outputs) {
      out.push_back({bytes.data(), 0, bytes.size(), 0});
    }
    zq_tensor_buffer in{const_cast<uint8_t*>(input.data()), 0, input.size(), 0};
    zq_infer_request* request = nullptr;
    const int status = zq_infer_sync(session_, &endpoints_[index], model, &in, out.data(),
                                     static_cast<int>(kTimeout.count()), 0, &request);
    if (request != nullptr) {
      EXPECT_EQ(zq_infer_free(request), ZQ_SUCCESS);
    }
    return status;
  }
  std::vector<Bytes> infer(int index, zq_model_t* model, const Bytes& input) {
    std::vector<Bytes> outputs;
    EXPECT_EQ(run_inference(index, model, input, &outputs), ZQ_SUCCESS);
    return outputs;
  }

  static inline fakes::LogindStandin* logind_ = nullptr;
  std::unique_ptr<ServiceStack> stack_;
  std::unique_ptr<proxy::HostSleepHandler> sleep_;
  zq_session* session_ = nullptr;
  zq_endpoint* endpoints_ = nullptr;
  std::vector<zq_model_t*> models_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(LogindSleepStack, ChipsServeAgainAfterASleepWhetherTheyLostPowerOrNot) {
  SleepPhase phase{0};
  std::vector<zq_model_t*> models;
  std::vector<Bytes> inputs;
  std::vector<std::vector<Bytes>> expected;
  for (int i = 0; i < kChips; ++i) {
    models.push_back(load(i));
    ASSERT_NE(models.back(), nullptr);
    Bytes input(models.back()->inputs[0].size);
    for (size_t j = 0; j < input.size(); ++j) {
      input[j] = static_cast<uint8_t>(j * 7 + i);
    }
    inputs.push_back(input);
    expected.push_back(infer(i, models.back(), input));
  }
  for (int i = 0; i < kChips; ++i) {
    for (int c = 0; c < kClientsPerChip; ++c) {
      zq_session* session = stack_->open_session();
      ASSERT_NE(session, nullptr);
      zq_endpoint* endpoints = nullptr;
      int count = 0;
      ASSERT_EQ(zq_endpoint_get_list(session, &endpoints, &count), ZQ_SUCCESS);
      ASSERT_EQ(count, kChips);
      clients_.push_back(std::make_unique<Client>(session, &endpoints[i], model_path(),
                                                  inputs[i], expected[i], &phase));
    }
  }

  struct Case {
    const char* what;
    std::vector<int> losing_power;
  };
  const Case cases[] = {
      {"the chips keep their power", {}},
      {"both chips lose power", {0, 1}},
      {"chip 1 loses power", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every client is answered before the sleep.
    for (const auto& client : clients_) {
      const uint64_t before = client->successes();
      ASSERT_TRUE(wait_until([&] { return client->successes() > before; }));
    }
    std::vector<uint64_t> power_requests;
    for (int i = 0; i < kChips; ++i) {
      power_requests.push_back(requests(*chip(i), kPowerRequest));
    }

    ++phase;  // before the signal: a call answered before this was made, none met the sleep
    ASSERT_TRUE(logind_->prepare_for_sleep(true));
    // Logind lets the host sleep once the service has let its delay lock go: by then the
    // service holds inferences back and the driver has told each chip it leaves D0.
    ASSERT_TRUE(logind_->wait_delay_locks(0, kTimeout));
    EXPECT_TRUE(proxy::flows::inference_barrier.load());
    for (int i = 0; i < kChips; ++i) {
      EXPECT_EQ(state(i), ENDPOINT_STATE_NOT_READY) << "device " << i;
      EXPECT_GT(requests(*chip(i), kPowerRequest), power_requests[i]) << "chip " << i;
    }
    // Nothing reaches the chips while the host sleeps. (A client may still count an answer the
    // service gave before it let its lock go: the chips, not the clients, tell.)
    std::vector<platform::oxa2sim::Stats> asleep;
    for (int i = 0; i < kChips; ++i) {
      asleep.push_back(chip(i)->stats());
    }
    for (const int i : c.losing_power) {
      chip(i)->power_loss();
    }
    for (int i = 0; i < kChips; ++i) {
      const platform::oxa2sim::Stats now = chip(i)->stats();
      EXPECT_EQ(now.hif_requests, asleep[i].hif_requests) << "chip " << i;
      EXPECT_EQ(now.dma_transfers, asleep[i].dma_transfers) << "chip " << i;
      EXPECT_EQ(now.tse_descriptors, asleep[i].tse_descriptors) << "chip " << i;
    }

    ASSERT_TRUE(logind_->prepare_for_sleep(false));
    ASSERT_TRUE(logind_->wait_delay_locks(1, kTimeout));  // taken again for the next sleep
    ASSERT_TRUE(wait_until([&] {
      return state(0) == ENDPOINT_STATE_WORKING && state(1) == ENDPOINT_STATE_WORKING &&
             !proxy::flows::inference_barrier.load();
    })) << "device states " << state(0) << " " << state(1);
    ++phase;  // served again: a call made from now on meets no sleep until the next
    for (int i = 0; i < kChips; ++i) {
      EXPECT_EQ(chip(i)->read32(kScratchRegister), kScratchInitialised) << "chip " << i;
    }
    // Every client is answered again, with the outputs of before.
    for (const auto& client : clients_) {
      const uint64_t before = client->successes();
      ASSERT_TRUE(wait_until([&] { return client->successes() > before; }));
    }
  }
  for (const auto& client : clients_) {
    client->stop();
    EXPECT_EQ(client->wrong_outputs(), 0u);
    // A call the sleep met may succeed or end with a status of the step the suspend caught it
    // in: found no working device to take it, having passed the inference barrier just before
    // the suspend set it (232); lost with the request the chip held, or its device no longer
    // active (233); refused by the device it was under way on (504); aborted (702).
    for (const auto& [status, count] : client->statuses()) {
      EXPECT_TRUE(status == ZQ_SUCCESS || status == ZQ_ENDPOINT_NOT_FOUND ||
                  status == ZQ_ENDPOINT_NOT_AVAILABLE || status == ZQ_ENDPOINT_NOT_REACHABLE ||
                  status == 702)
          << status << " x" << count;
    }
    // A call made and answered while the host was awake succeeds.
    for (const auto& [status, count] : client->awake_statuses()) {
      EXPECT_EQ(status, ZQ_SUCCESS) << "x" << count << " while awake";
    }
  }
}

// A debug access while the host sleeps reaches no chip: it is answered with the chip's status
// (not ready), never with made-up zeros, and the caller's value and buffer are left as they
// were. Awake, the same calls read what the chip holds.
TEST_F(LogindSleepStack, DebugAccessWhileTheHostSleepsIsRefusedNotAnsweredWithZeros) {
  constexpr uint32_t kDdr = 0x80400000;
  constexpr uint32_t kWord = 0x5EEDF00D;
  constexpr uint32_t kUntouched = 0xA5A5A5A5;
  constexpr uint32_t kBlock = 64;
  zq_endpoint* const endpoint = &endpoints_[0];
  chip(0)->write32(kDdr, kWord);
  const auto read_all = [&](int expected, uint32_t* reg, uint32_t* word,
                            std::vector<uint8_t>* block) {
    *reg = kUntouched;
    *word = kUntouched;
    block->assign(kBlock, 0xA5);
    uint32_t time_ms = 0;
    EXPECT_EQ(zq_reg_read(session_, endpoint, kScratchRegister, reg), expected);
    EXPECT_EQ(zq_mem_read(session_, endpoint, kDdr, word), expected);
    EXPECT_EQ(zq_bulk_read(session_, endpoint, kDdr, kBlock, block->data(), 0, &time_ms),
              expected);
  };
  uint32_t reg = 0;
  uint32_t word = 0;
  std::vector<uint8_t> block;
  {
    SCOPED_TRACE("awake");
    read_all(ZQ_SUCCESS, &reg, &word, &block);
    EXPECT_EQ(reg, kScratchInitialised);
    EXPECT_EQ(word, kWord);
    uint32_t first = 0;
    std::memcpy(&first, block.data(), sizeof first);
    EXPECT_EQ(first, kWord);
  }
  for (const bool power_lost : {false, true}) {
    SCOPED_TRACE(power_lost ? "asleep, the chip lost power" : "asleep, the chip kept power");
    ASSERT_TRUE(logind_->prepare_for_sleep(true));
    ASSERT_TRUE(logind_->wait_delay_locks(0, kTimeout));
    if (power_lost) {
      chip(0)->power_loss();
    }
    read_all(ZQ_ENDPOINT_NOT_REACHABLE, &reg, &word, &block);
    EXPECT_EQ(reg, kUntouched);
    EXPECT_EQ(word, kUntouched);
    EXPECT_EQ(block, std::vector<uint8_t>(kBlock, 0xA5));
    std::vector<uint8_t> data(kBlock, 0x11);
    void* source = data.data();
    uint32_t time_ms = 0;
    EXPECT_EQ(zq_reg_write(session_, endpoint, kScratchRegister, 0xC0DE), ZQ_ENDPOINT_NOT_REACHABLE);
    EXPECT_EQ(zq_mem_write(session_, endpoint, kDdr, 0xC0DE), ZQ_ENDPOINT_NOT_REACHABLE);
    EXPECT_EQ(zq_bulk_write(session_, endpoint, kDdr, kBlock, &source, 0, &time_ms),
              ZQ_ENDPOINT_NOT_REACHABLE);

    ASSERT_TRUE(logind_->prepare_for_sleep(false));
    ASSERT_TRUE(logind_->wait_delay_locks(1, kTimeout));
    ASSERT_TRUE(wait_until([&] {
      return state(0) == ENDPOINT_STATE_WORKING && !proxy::flows::inference_barrier.load();
    })) << "device state " << state(0);
    if (power_lost) {
      chip(0)->write32(kDdr, kWord);  // the chip's memory went with its power
    }
    read_all(ZQ_SUCCESS, &reg, &word, &block);
    EXPECT_EQ(reg, kScratchInitialised);
    EXPECT_EQ(word, kWord);  // the refused writes changed nothing
  }
}

// A chip lost while the host is awake is refused from then on; the next host sleep reinitialises
// it, and it serves again with the outputs of before.
TEST_F(LogindSleepStack, AChipLostWhileAwakeServesAgainAfterTheNextSleep) {
  zq_model_t* model = load(0);
  ASSERT_NE(model, nullptr);
  const Bytes input(model->inputs[0].size, 3);
  const auto expected = infer(0, model, input);
  chip(0)->power_loss();
  std::vector<Bytes> outputs;
  EXPECT_NE(run_inference(0, model, input, &outputs), ZQ_SUCCESS);
  EXPECT_NE(state(0), ENDPOINT_STATE_WORKING);

  ASSERT_TRUE(logind_->prepare_for_sleep(true));
  ASSERT_TRUE(logind_->wait_delay_locks(0, kTimeout));
  ASSERT_TRUE(logind_->prepare_for_sleep(false));
  ASSERT_TRUE(wait_until([&] {
    return state(0) == ENDPOINT_STATE_WORKING && state(1) == ENDPOINT_STATE_WORKING &&
           !proxy::flows::inference_barrier.load();
  })) << "device states " << state(0) << " " << state(1);
  EXPECT_EQ(infer(0, model, input), expected);
}

}  // namespace
}  // namespace vlt::zeu::integration
