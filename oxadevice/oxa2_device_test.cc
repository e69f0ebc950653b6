// The device runtime and host requests over a recording chip I/O: checks of a host request, the
// access operations, the model sections' layout, model load, unload and inference, and the
// inference work items' road through the runtime's two tasks.
#include "oxadevice/oxa2_device.h"

#include <gtest/gtest.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "oxadevice/base_host_request.h"
#include "oxadevice/device_test_util.h"
#include "oxadevice/fake_oxa_io.h"
#include "tools/oxa-modelgen/vision_blob.h"

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

using logger::testing::LogFileCapture;
using testing::contains;
using testing::FakeOxaIO;
using Op = FakeOxaIO::Op;
using namespace std::chrono_literals;

class NoOpRequest final : public runner::BaseHostRequest {
 public:
  using BaseHostRequest::BaseHostRequest;
  void run() override {}
};

// Checks run in the order of their names, not the order they were added, and a failing check does
// not stop the ones after it. The request hands itself to each check, so it must be owned by a
// std::shared_ptr.
TEST(BaseHostRequestTest, ChecksRunInNameOrderAndAllRun) {
  LogFileCapture capture;
  auto device = std::make_shared<Oxa2Device>(FakeOxaIO::make());
  auto request = std::make_shared<NoOpRequest>(1, device);
  EXPECT_EQ(request->get_instance_name(), "1");
  EXPECT_EQ(request->get_request_id(), 1u);
  EXPECT_EQ(request->get_details(), "");
  // With no checks added, check() passes.
  EXPECT_TRUE(request->check());  // no checks

  std::vector<std::string> called;
  std::shared_ptr<runner::IRequest> seen;
  request->add_check("b_passes", [&](std::shared_ptr<runner::IRequest> r) {
    called.push_back("b");
    seen = r;
    return true;
  });
  request->add_check("a_fails", [&](std::shared_ptr<runner::IRequest>) {
    called.push_back("a");
    return false;
  });
  EXPECT_FALSE(request->check());
  // "a_fails" runs before "b_passes" even though it was added second, and b still runs after a
  // returned false; check() as a whole is false.
  EXPECT_EQ(called, (std::vector<std::string>{"a", "b"}));
  // The callback receives the same shared object as `request`, seen through its IRequest base.
  EXPECT_EQ(seen, request);

  // A check of the same name replaces the earlier one.
  called.clear();
  request->add_check("a_fails", [&](std::shared_ptr<runner::IRequest>) {
    called.push_back("a2");
    return true;
  });
  EXPECT_TRUE(request->check());
  EXPECT_EQ(called, (std::vector<std::string>{"a2", "b"}));
  // Check activity is logged under the instance name followed by ",check".
  EXPECT_TRUE(contains(capture.contents(), "1,check")) << capture.contents();

  NoOpRequest unshared(7, device);
  EXPECT_EQ(unshared.get_instance_name(), "7");
  // A request that is not owned by a std::shared_ptr cannot hand itself to its checks, so check()
  // throws std::bad_weak_ptr.
  EXPECT_THROW((void)unshared.check(), std::bad_weak_ptr);
}

// Register and buffer operations on the device reach the fake chip I/O unchanged. A value seeded
// on the fake shows through the device, and a device write lands on the fake.
TEST(Oxa2DeviceTest, AccessOperationsPassToTheChipIo) {
  LogFileCapture capture;
  auto io = FakeOxaIO::make();
  auto device = std::make_shared<Oxa2Device>(io);
  io->set_word(0x10005114, 0xA5A5);
  EXPECT_EQ(device->reg_read32(0x10005114, nullptr), 0xA5A5u);
  uint32_t value = 0;
  EXPECT_EQ(device->reg_read(0x10005114, value, nullptr), 0);
  EXPECT_EQ(value, 0xA5A5u);
  EXPECT_EQ(device->reg_write(0x10005118, 7, nullptr), 0);
  EXPECT_EQ(io->word(0x10005118), 7u);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  EXPECT_EQ(device->buf_write(0x80000010, bytes.data(), bytes.size(), nullptr), 0);
  std::vector<uint8_t> back(5);
  EXPECT_EQ(device->buf_read(0x80000010, back.data(), back.size(), nullptr), 0);
  EXPECT_EQ(back, bytes);

  // Failures come back unchanged; a failed 32-bit read is all ones.
  io->fail_register_reads(true);
  // The device's 32-bit read answers all ones on failure, while reg_read reports the fake's
  // status.
  EXPECT_EQ(device->reg_read32(0x10005114, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(device->reg_read(0x10005114, value, nullptr), ZQ_ENDPOINT_DMA_FAILED);
  // The failing range starts at 0x80000000 and is 0x100 bytes long. A read at 0x80000010 falls
  // inside it and fails. A read at 0x80000100 starts just past its end and succeeds.
  io->fail_reads(0x80000000, 0x100);
  EXPECT_EQ(device->buf_read(0x80000010, back.data(), back.size(), nullptr),
            ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_EQ(device->buf_read(0x80000100, back.data(), back.size(), nullptr), 0);
}

// Each section starts at the first 0x1000 boundary at or after the end of the one before. qpcmds
// ends at 0x12701001, so kernel_lib starts at 0x12702000. The 0x10 bytes of kernel_lib push
// weights to 0x12703000, and weights' 0x2000 bytes push params to 0x12705000. A single byte of
// params moves vpu_params to 0x12706000. vpu_params has size 0 and takes no room, so input shares
// 0x12706000. Input is exactly one page, so output starts at 0x12707000, and output's 3 bytes put
// scratch at 0x12708000.
TEST(Oxa2DeviceTest, SectionsStartOnPageBoundaries) {
  LogFileCapture capture;
  model::SectionSizes sizes;
  sizes.qpcmds = 0x1001;
  sizes.kernel_lib = 0x10;
  sizes.weights = 0x2000;
  sizes.params = 1;
  sizes.vpu_params = 0;
  sizes.input = 0x1000;
  sizes.output = 3;
  const model::Model m = model::layout_model_sections(0x12700000, sizes);
  EXPECT_EQ(m.qpcmds_addr, 0x12700000u);
  EXPECT_EQ(m.kernel_lib_addr, 0x12702000u);
  EXPECT_EQ(m.weights_addr, 0x12703000u);
  EXPECT_EQ(m.params_addr, 0x12705000u);
  EXPECT_EQ(m.vpu_params_addr, 0x12706000u);
  EXPECT_EQ(m.input_addr, 0x12706000u);
  EXPECT_EQ(m.output_addr, 0x12707000u);
  EXPECT_EQ(m.scratch_addr, 0x12708000u);
  // An unaligned base is rounded up as well: 0x12700001 becomes 0x12701000.
  EXPECT_EQ(model::layout_model_sections(0x12700001, sizes).qpcmds_addr, 0x12701000u);
  const std::string log = capture.contents();
  EXPECT_TRUE(contains(log, "kernel_lib_addr: 0x12702000")) << log;
  // The layout is logged, including a scratch size of 0x200000 even though `sizes` sets no scratch
  // size.
  EXPECT_TRUE(contains(log, "scratch_size: 0x200000")) << log;
}

// Builds a vision model blob with a 16-byte input and an 8-byte output. The loaded model is then
// found under `id`, as the tests below check with has_model.
std::shared_ptr<std::vector<uint8_t>> vision_blob(int32_t id) {
  namespace mg = tools::modelgen;
  mg::VisionModelDesc desc = mg::simple_vision_model({16}, {8});
  mg::add_sim_sections(desc, {}, id);
  return std::make_shared<std::vector<uint8_t>>(mg::build_vision_blob(desc));
}

// Blobs that are empty or hold only filler are refused. A good blob has each section written once
// and read back once. Loading the same id again writes nothing. A second unload fails. A section
// whose read-back fails leaves nothing loaded.
TEST(Oxa2DeviceTest, LoadWritesEverySectionAndChecksItBack) {
  LogFileCapture capture;
  auto io = FakeOxaIO::make();
  auto device = std::make_shared<Oxa2Device>(io);
  EXPECT_EQ(device->load_model(std::make_shared<std::vector<uint8_t>>()),
            ZQ_MODEL_INVALID_MODEL_FILE);
  EXPECT_EQ(device->load_model(std::make_shared<std::vector<uint8_t>>(100, 0x5A)),
            ZQ_MODEL_INVALID_MODEL_FILE);

  ASSERT_EQ(device->load_model(vision_blob(9)), 0);
  ASSERT_TRUE(device->has_model(9));
  const auto m = device->get_model(9);
  // The first section is placed at kInputRegion.
  EXPECT_EQ(m->qpcmds_addr, kInputRegion);
  EXPECT_EQ(m->input_size, 16u);
  EXPECT_EQ(m->output_size, 8u);
  // Each section was written, then read back, at its place.
  const auto calls = io->take_calls();
  for (uint64_t address :
       {m->qpcmds_addr, m->kernel_lib_addr, m->weights_addr, m->params_addr, m->vpu_params_addr}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const FakeOxaIO::Call& c) {
                              return c.op == Op::kBufWrite && c.address == address;
                            }),
              1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const FakeOxaIO::Call& c) {
                              return c.op == Op::kBufRead && c.address == address;
                            }),
              1);
  }
  EXPECT_TRUE(contains(capture.contents(), "model integrity check passed for weights"));

  // Loaded again: nothing is written.
  EXPECT_EQ(device->load_model(vision_blob(9)), 0);
  EXPECT_TRUE(io->take_calls().empty());
  EXPECT_TRUE(contains(capture.contents(), "model already loaded to device"));

  EXPECT_EQ(device->unload_model(9), 0);
  EXPECT_FALSE(device->has_model(9));
  EXPECT_EQ(device->unload_model(9), ZQ_MODEL_INVALID_HANDLE);

  // A section that cannot be read back leaves the model not loaded.
  io->fail_reads(m->weights_addr, 1);
  EXPECT_EQ(device->load_model(vision_blob(9)), ZQ_ENDPOINT_DMA_FAILED);
  EXPECT_FALSE(device->has_model(9));
}

// An inference writes the input first, then sends the descriptor to the model's queue through
// eight register writes, and reads the output last.
TEST(Oxa2DeviceTest, InferenceMovesInputsDescriptorAndOutputs) {
  LogFileCapture capture;
  // Shrinks the device's wait bounds, so the time-out case below ends quickly.
  concurrent::ScopedWaitScale scale(0.01);
  auto io = FakeOxaIO::make();
  auto device = std::make_shared<Oxa2Device>(io);
  std::vector<uint8_t> output(8);
  // An unknown handle is refused before the null input is ever touched.
  EXPECT_EQ(device->run_inference(3, nullptr, output.data()), ZQ_MODEL_INVALID_HANDLE);

  ASSERT_EQ(device->load_model(vision_blob(3)), 0);
  const auto m = device->get_model(3);
  const std::vector<uint8_t> out_bytes = {9, 8, 7, 6, 5, 4, 3, 2};
  // Seeds the output region directly on the fake, so the bytes the device reads back can be
  // recognised.
  ASSERT_EQ(io->buf_write(m->output_addr, out_bytes.data(), out_bytes.size(), nullptr), 0);
  // Each queue has its own packet-id register, 4 bytes after the previous queue's. The fake
  // answers that register's reads with these values in turn, and only the last of them is the
  // model's last packet id.
  const uint64_t packet_register = 0x10030FEC + 4ull * m->queue_id;
  io->script_reads(packet_register, {5, 0, 1, m->last_packet_id});
  (void)io->take_calls();

  const std::vector<uint8_t> input(16, 0x11);
  ASSERT_EQ(device->run_inference(3, input.data(), output.data()), 0);
  EXPECT_EQ(output, out_bytes);
  const auto calls = io->take_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().op, Op::kBufWrite);
  EXPECT_EQ(calls.front().address, m->input_addr);
  EXPECT_EQ(calls.front().length, 16u);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [&](const FakeOxaIO::Call& c) {
                            // The queue's register lies at 0x10030000 plus 16 bytes per queue id.
                            return c.op == Op::kRegWrite &&
                                   c.address == 0x10030000 + 16ull * m->queue_id;
                          }),
            8);
  // In the table at 0x10031BB0, with 8 bytes per entry, entries 3 and 5 receive the low 32 bits of
  // the input and output addresses.
  EXPECT_EQ(io->word(0x10031BB0 + 8 * 3), static_cast<uint32_t>(m->input_addr));
  EXPECT_EQ(io->word(0x10031BB0 + 8 * 5), static_cast<uint32_t>(m->output_addr));
  EXPECT_EQ(calls.back().op, Op::kBufRead);
  EXPECT_EQ(calls.back().address, m->output_addr);
  EXPECT_TRUE(contains(capture.contents(), "infer_req success"));

  // A packet id that never comes ends the inference at its bound.
  io->script_reads(packet_register, {0});
  io->set_word(packet_register, m->last_packet_id + 1);
  EXPECT_EQ(device->run_inference(3, input.data(), output.data()), ZQ_INFER_TIME_OUT);
  // A failed packet-id read ends it with that failure.
  io->fail_register_reads(true);
  EXPECT_EQ(device->run_inference(3, input.data(), output.data()), ZQ_ENDPOINT_DMA_FAILED);
}

// An inference work item that records its steps.
class RecordingItem final : public IInferenceWorkItem {
 public:
  RecordingItem(int id, std::vector<std::string>& log, std::mutex& mu)
      : id_(id), name_("item_" + std::to_string(id)), log_(log), mu_(mu) {}
  const std::string& get_instance_name() override { return name_; }
  uint64_t get_work_id() override { return static_cast<uint64_t>(id_); }
  int32_t get_work_type() override { return 0; }
  int32_t get_cycles() override { return 0; }
  std::optional<double> get_latency() override { return std::nullopt; }
  int set_latency(std::optional<double>) override { return 0; }
  int remove_from_active_load() override { return 0; }
  int submit() override { return record("submit"); }
  int wait() override { return record("wait"); }
  int finish() override { return record("finish"); }

 private:
  // Appends under the shared mutex, because the runtime's tasks call these steps while the test
  // body reads the log.
  int record(const char* step) {
    std::lock_guard lock(mu_);
    log_.push_back(get_instance_name() + " " + step);
    return 0;
  }
  const int id_;
  const std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

// submit() refuses an item before init, refuses a PlainWorkItem and a null item, and accepts the
// recording items once the device runs. Each item takes its three steps in order, and the items
// stay in order with one another.
TEST(Oxa2DeviceTest, WorkItemsRunSubmitWaitFinishInOrder) {
  LogFileCapture capture;
  concurrent::ScopedWaitScale scale(0.05);
  std::vector<std::string> steps;
  std::mutex mu;
  auto device = std::make_shared<Oxa2Device>(FakeOxaIO::make());
  EXPECT_FALSE(device->submit(std::make_shared<RecordingItem>(0, steps, mu)));  // before init
  ASSERT_EQ(device->init(), 0);
  EXPECT_FALSE(device->submit(std::make_shared<testing::PlainWorkItem>(1)));
  EXPECT_FALSE(device->submit(nullptr));
  ASSERT_EQ(device->run(), 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(device->submit(std::make_shared<RecordingItem>(i, steps, mu)));
  }
  // Bounded polling means a stuck runtime shows up as a wrong step count rather than a test that
  // never ends.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (steps.size() == 9 || std::chrono::steady_clock::now() > deadline) {
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  // Stops the runtime and joins its tasks before the log is read without contention.
  EXPECT_EQ(device->exit(), 0);
  EXPECT_EQ(device->wait(), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(steps.size(), 9u);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "item_" + std::to_string(i);
    const auto at = [&](const std::string& step) {
      // Gives the index of the step in the log, or the log's size when the step is absent.
      return std::find(steps.begin(), steps.end(), name + " " + step) - steps.begin();
    };
    EXPECT_LT(at("submit"), at("wait"));
    EXPECT_LT(at("wait"), at("finish"));
    if (i > 1) {
      // Items keep their order through both queues.
      const std::string previous = "item_" + std::to_string(i - 1);
      const auto before = [&](const std::string& step) {
        return std::find(steps.begin(), steps.end(), previous + " " + step) - steps.begin();
      };
      EXPECT_LT(before("submit"), at("submit"));
      EXPECT_LT(before("finish"), at("finish"));
    }
  }
}

// Work items sharing one step record; the first one's wait is held until the third item is
// submitted, or a tenth of a second has passed.
class HeldSteps {
 public:
  // Notifies on every record, so each held wait re-checks its condition.
  void record(const std::string& step) {
    std::lock_guard lock(mu_);
    steps_.push_back(step);
    cv_.notify_all();
  }
  // Returns when `step` has been recorded or when `bound` has passed, without saying which. A
  // position below the size means the step is present.
  void hold_until_recorded(const std::string& step, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return position(step) < steps_.size(); });
  }
  // True when at least `count` steps were recorded within `bound`.
  bool wait_for_count(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return steps_.size() >= count; });
  }
  // Where `step` stands in the record; the record's size when absent.
  std::size_t at(const std::string& step) {
    std::lock_guard lock(mu_);
    return position(step);
  }

 private:
  // The caller must hold mu_.
  std::size_t position(const std::string& step) const {
    return static_cast<std::size_t>(std::find(steps_.begin(), steps_.end(), step) - steps_.begin());
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> steps_;
};

class HeldItem final : public IInferenceWorkItem {
 public:
  HeldItem(int id, HeldSteps& steps) : id_(id), name_("item_" + std::to_string(id)), steps_(steps) {}
  const std::string& get_instance_name() override { return name_; }
  uint64_t get_work_id() override { return static_cast<uint64_t>(id_); }
  int32_t get_work_type() override { return 0; }
  int32_t get_cycles() override { return 0; }
  std::optional<double> get_latency() override { return std::nullopt; }
  int set_latency(std::optional<double>) override { return 0; }
  int remove_from_active_load() override { return 0; }
  int submit() override {
    steps_.record(get_instance_name() + " submit");
    return 0;
  }
  int wait() override {
    // Only item 1's wait is held. It records its step once item 3's submit appears, or after 100
    // ms.
    if (id_ == 1) {
      steps_.hold_until_recorded("item_3 submit", 100ms);
    }
    steps_.record(get_instance_name() + " wait");
    return 0;
  }
  int finish() override {
    steps_.record(get_instance_name() + " finish");
    return 0;
  }

 private:
  const int id_;
  const std::string name_;
  HeldSteps& steps_;
};

// One inference on the chip at a time: while the first item's wait runs and the second sits in
// the running queue, the third is not submitted. Were it submitted at once, the first item's
// wait would see it and end before that submission's record.
TEST(Oxa2DeviceTest, AnInferenceIsSubmittedOnceThePreviousOneLeftTheRunningQueue) {
  LogFileCapture capture;
  // The submitter's wait for the running queue (2 s) far outlasts the first item's hold.
  concurrent::ScopedWaitScale scale(2.0);
  HeldSteps steps;
  auto device = std::make_shared<Oxa2Device>(FakeOxaIO::make());
  ASSERT_EQ(device->init(), 0);
  for (int i = 1; i <= 3; ++i) {
    // All three items are queued before run(), so the runtime finds them all waiting when it
    // starts.
    ASSERT_TRUE(device->submit(std::make_shared<HeldItem>(i, steps)));
  }
  ASSERT_EQ(device->run(), 0);
  // Nine steps means three items times submit, wait and finish.
  EXPECT_TRUE(steps.wait_for_count(9, 60s));
  EXPECT_EQ(device->exit(), 0);
  EXPECT_EQ(device->wait(), 0);
  // Item 3 is submitted only after item 1 finished, which shows that item 1's hold ran out at its
  // bound rather than ending early.
  EXPECT_LT(steps.at("item_1 finish"), steps.at("item_3 submit"));
  EXPECT_LT(steps.at("item_3 submit"), steps.at("item_3 finish"));
}

}  // namespace
}  // namespace vlt::zeu::oxadevice::oxa2device
