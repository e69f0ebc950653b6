// The device's pre-checked register and memory access, tensor transfers, model and LLM contexts
// with their load requests, readings and recovery operations, over recording chip I/O objects.
#include <gtest/gtest.h>
#include <oxa/zq_status.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent/wait_scale.h"
#include "common/logging/log_capture.h"
#include "oxadevice/fake_oxa_io.h"
#include "proxy/device_manager/device.h"
#include "proxy/device_manager/device_memory_test_util.h"
#include "proxy/device_manager/device_test_util.h"
#include "proxy/device_manager/dram_memory_stats.h"
#include "proxy/model/model_device_binding.h"
#include "proxy/tensor_manager/tensor_test_util.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using namespace std::chrono_literals;
using logger::testing::LogFileCapture;
using oxadevice::testing::FakeOxaIO;
using tensor_manager::testing::FakeModel;
using testing::CountingIO;
using testing::FixedTensor;
using testing::kReqDepth;
using testing::kReqPort;
using testing::kRspOccupancy;
using testing::kRspPort;
using testing::writes_to;
using Op = FakeOxaIO::Op;

constexpr uint64_t kMiB = 1024 * 1024;
// Register the fake chip reports for the transfer engine's readiness. The dump test sets it to 1.
constexpr uint64_t kTseReady = 0x10030640;

std::shared_ptr<std::vector<uint8_t>> bytes_of(size_t size, uint8_t fill = 0x5A) {
  return std::make_shared<std::vector<uint8_t>>(size, fill);
}

// Six in-memory sections; the command stream carries its length `length` at byte 20.
std::shared_ptr<model::ModelBins> vision_sections(uint32_t length) {
  // Each kind k uses k as its fill byte and as its ids, so the sections are told apart by their
  // bytes.
  auto bins = std::make_shared<model::ModelBins>();
  for (int kind = 0; kind < 6; ++kind) {
    auto data = bytes_of(64, static_cast<uint8_t>(kind));
    if (kind == model::kCmdStreamBin) {
      std::memcpy(data->data() + 20, &length, 4);
    }
    bins->push_back(std::make_shared<model::ModelBin>("bin", kind, kind, data));
  }
  return bins;
}

// Six 64-byte tensors 0x10000 apart, one per section kind. For example, kind 2 sits at 0x81020000.
std::shared_ptr<DeviceTensorList> section_tensors() {
  auto tensors = std::make_shared<DeviceTensorList>();
  for (uint64_t kind = 0; kind < 6; ++kind) {
    tensors->push_back(std::make_shared<FixedTensor>(0x81000000 + kind * 0x10000, 64));
  }
  return tensors;
}

// The request packets written into the service queue, in order.
std::vector<sysapi::hif_req_t> requests_in(const std::vector<FakeOxaIO::Call>& calls) {
  // The words written to the request port, in order.
  const std::vector<uint32_t> words = writes_to(calls, kReqPort);
  // Integer division drops any trailing words that do not fill a whole packet.
  std::vector<sysapi::hif_req_t> requests(words.size() / sysapi::kHifRequestWords);
  for (size_t i = 0; i < requests.size() * sysapi::kHifRequestWords; ++i) {
    // Word i lands in packet i / kHifRequestWords at position i % kHifRequestWords. With N words
    // per packet, word N + 1 is word 1 of the second packet.
    requests[i / sysapi::kHifRequestWords].set_word(i % sysapi::kHifRequestWords, words[i]);
  }
  return requests;
}

// A FakeOxaIO records every chip access and answers scripted reads. A counting memory manager of
// 1024 units backs a per-model tensor manager; the DRAM-statistics test expects that total as 1024
// * 4096 bytes.
class DeviceMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = FakeOxaIO::make();
    ASSERT_EQ(io_->set_pcie_interface(), 0);
    // The fake answers reads of the request-depth word with 64.
    io_->set_word(kReqDepth, 64);
    device_ = make_device(io_);
    memory_ = std::make_shared<tensor_manager::testing::CountingMemoryManager>(1024);
    ASSERT_TRUE(memory_->initialised());
    tensors_ = tensor_manager::make_tensor_manager(
        "TensorManager_0",
        tensor_manager::testing::small_settings(
            conf_mgmnt::proxy::TensorAllocationStrategy::PER_MODEL_BUFFER),
        memory_, std::make_shared<tensor_manager::Stats>());
    tensors_->init();
    device_->set_managers(tensors_, memory_);
  }
  void TearDown() override {
    (void)device_->abort_pending_hif_requests();
    (void)device_->exit();
  }
  // With exit set, an interface error ends the process (see
  // ChipFailureEndsTheServiceWhenConfiguredTo). The device starts in WORKING, so the pre-checks
  // pass.
  static std::shared_ptr<Device> make_device(std::shared_ptr<IOxaIO> io, bool exit = false) {
    auto device = std::make_shared<Device>("Device_0", 0, std::move(io), exit);
    EXPECT_EQ(device->set_device_state(ENDPOINT_STATE_WORKING), 0);
    return device;
  }
  // The next answer of the service queue: `verdict` at byte `at`, word 0 `cmd_id`.
  void answer(uint32_t cmd_id, size_t at, uint32_t verdict) {
    sysapi::hif_rsp_t response;
    // Word 0 carries the command id that the response is matched to. Loads put their verdict at
    // byte 40, and configuration requests at byte 16.
    response.set_u32(0, cmd_id);
    response.set_u32(at, verdict);
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < sysapi::kHifResponseWords; ++i) {
      words.push_back(response.word(i));
    }
    // First the occupancy read reports one whole response waiting, then the port yields the
    // response's words in order.
    io_->script_reads(kRspOccupancy, {sysapi::kHifResponseWords});
    io_->script_reads(kRspPort, words);
  }
  // A vision FakeModel with fixed ip, op and last ids, whose command stream carries `length` at
  // byte 20.
  std::shared_ptr<FakeModel> vision_model(const std::string& name, uint32_t length = 48) {
    auto model = std::make_shared<FakeModel>();
    model->name = name;
    model->ip = 100;
    model->op = 5000;
    model->last_qid = 3;
    model->last_pktid = 0x44;
    model->last_cmdid = 0x55;
    model->bins = vision_sections(length);
    return model;
  }
  bool logged(const std::string& part) const {
    return log_.contents().find(part) != std::string::npos;
  }

  LogFileCapture log_;
  std::shared_ptr<FakeOxaIO> io_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<tensor_manager::testing::CountingMemoryManager> memory_;
  std::shared_ptr<tensor_manager::ITensorManager> tensors_;
};

// ---- Pre-checked access ----

TEST_F(DeviceMemoryTest, AccessIsCheckedBeforeTheChipIsTouched) {
  uint32_t word = 0;
  uint8_t buffer[8] = {};
  using Access = int (*)(Device&, uint32_t*, uint8_t*, uint64_t);
  // Captureless lambdas convert to the plain function pointer, so one table can mix all four kinds
  // of access.
  const Access reg_read = [](Device& d, uint32_t* w, uint8_t*, uint64_t) {
    return d.reg_read(0x10005114, w, nullptr);
  };
  const Access reg_write = [](Device& d, uint32_t*, uint8_t*, uint64_t) {
    return d.reg_write(0x10005114, 7, nullptr);
  };
  const Access buf_read = [](Device& d, uint32_t*, uint8_t* b, uint64_t n) {
    return d.buf_read(0x80000000, b, n, nullptr);
  };
  const Access buf_write = [](Device& d, uint32_t*, uint8_t* b, uint64_t n) {
    return d.buf_write(0x80000000, b, n, nullptr);
  };
  struct Case {
    const char* what;
    ENDPOINT_STATE state;
    Access access;
    uint64_t size;
    int status;
    size_t chip_calls;
    const char* warning;
  };
  // The cases show the rules. In REINIT_FAILED, a 0-byte read is refused as unreachable, not as
  // invalid, because the state is checked first. A 0-byte access in an allowed state is refused as
  // invalid. NOT_READY and REINIT_FAILED are refused with a warning. NOT_RESPONDING, BAD and the
  // thermal levels still reach the chip, with one call each.
  const Case cases[] = {
      {"buffer read of 0 bytes", ENDPOINT_STATE_WORKING, buf_read, 0, ZQ_INVALID_VALUE, 0, nullptr},
      {"buffer write of 0 bytes", ENDPOINT_STATE_THERMAL_LEVEL_1, buf_write, 0, ZQ_INVALID_VALUE, 0,
       nullptr},
      {"0 bytes, reinitialisation failed: the state first", ENDPOINT_STATE_REINIT_FAILED, buf_read,
       0, ZQ_ENDPOINT_NOT_REACHABLE, 0,
       "pre checks failed, disallow buf read addr=80000000 size=0"},
      {"write while not ready", ENDPOINT_STATE_NOT_READY, buf_write, 8, ZQ_ENDPOINT_NOT_REACHABLE,
       0, "pre checks failed, disallow buf write addr="},
      {"register read while not ready", ENDPOINT_STATE_NOT_READY, reg_read, 0,
       ZQ_ENDPOINT_NOT_REACHABLE, 0, "pre checks failed rr"},
      {"register write, reinitialisation failed", ENDPOINT_STATE_REINIT_FAILED, reg_write, 0,
       ZQ_ENDPOINT_NOT_REACHABLE, 0, "pre checks failed rw"},
      {"register read while not responding", ENDPOINT_STATE_NOT_RESPONDING, reg_read, 0, 0, 1,
       nullptr},
      {"register write, bad device", ENDPOINT_STATE_BAD, reg_write, 0, 0, 1, nullptr},
      {"buffer read, working", ENDPOINT_STATE_WORKING, buf_read, 8, 0, 1, nullptr},
      {"buffer write, thermal level 3", ENDPOINT_STATE_THERMAL_LEVEL_3, buf_write, 8, 0, 1,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(device_->set_device_state(c.state), 0);
    (void)io_->take_calls();
    EXPECT_EQ(c.access(*device_, &word, buffer, c.size), c.status);
    EXPECT_EQ(io_->take_calls().size(), c.chip_calls);
    if (c.warning != nullptr) {
      EXPECT_TRUE(logged(c.warning)) << log_.contents();
    }
  }
}

// A client asking again and again for debug access to a chip that is not ready makes each kind of
// refusal's line at most once a second at the info level (every one at debug, as above).
TEST(DeviceMemoryLines, RefusalsAClientCanRepeatAreWrittenAtMostOnceASecond) {
  // Captured at INFO, where repeated refusals are rate-limited.
  LogFileCapture log(logger::testing::capture_config(conf_mgmnt::LogLevel::INFO));
  const auto io = FakeOxaIO::make();
  ASSERT_EQ(io->set_pcie_interface(), 0);
  const auto device = std::make_shared<Device>("Device_0", 0, io, false);
  ASSERT_EQ(device->set_device_state(ENDPOINT_STATE_NOT_READY), 0);
  const auto began = std::chrono::steady_clock::now();
  uint32_t word = 0;
  uint8_t buffer[8] = {};
  // 200 rounds of the four refused accesses.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(device->reg_read(0x10005114, &word, nullptr), ZQ_ENDPOINT_NOT_REACHABLE);
    ASSERT_EQ(device->reg_write(0x10005114, 7, nullptr), ZQ_ENDPOINT_NOT_REACHABLE);
    ASSERT_EQ(device->buf_read(0x80000000, buffer, 8, nullptr), ZQ_ENDPOINT_NOT_REACHABLE);
    ASSERT_EQ(device->buf_write(0x80000000, buffer, 8, nullptr), ZQ_ENDPOINT_NOT_REACHABLE);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  (void)device->exit();
  const std::string text = log.contents();
  for (const char* line : {"pre checks failed rr", "pre checks failed rw",
                           "disallow buf read", "disallow buf write"}) {
    SCOPED_TRACE(line);
    std::size_t count = 0;
    // Counts every occurrence of the line, searching again from one past each match.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    // At most one line of each kind per elapsed second plus one. A run shorter than a second
    // allows one line of each kind.
    EXPECT_LE(count, 1 + static_cast<std::size_t>(seconds));
  }
}

TEST_F(DeviceMemoryTest, ChipFailureIsReturnedWhenTheServiceIsToGoOn) {
  // With exit off, the chip's failure is returned as ZQ_ENDPOINT_DMA_FAILED and the process goes
  // on.
  io_->fail_register_writes(0x10005114, true);
  EXPECT_EQ(device_->reg_write(0x10005114, 1, nullptr), ZQ_ENDPOINT_DMA_FAILED);
  io_->fail_buffers(true);
  uint8_t buffer[4] = {};
  EXPECT_EQ(device_->buf_read(0x80000000, buffer, 4, nullptr), ZQ_ENDPOINT_DMA_FAILED);
}

TEST_F(DeviceMemoryTest, ChipFailureEndsTheServiceWhenConfiguredTo) {
  // Forked without a new start, so that the child writes into this test's log file.
  GTEST_FLAG_SET(death_test_style, "fast");
  auto strict = make_device(io_, true);
  // The first write succeeds. Only after the fault is armed does the next write end the process
  // with code 1.
  ASSERT_EQ(strict->reg_write(0x10005114, 1, nullptr), 0);
  io_->fail_register_writes(0x10005114, true);
  EXPECT_EXIT((void)strict->reg_write(0x10005114, 1, nullptr), ::testing::ExitedWithCode(1), "");
  // The child wrote this line into the same log file before exiting.
  EXPECT_TRUE(logged("exiting proxy at interface error"));
}

// ---- Tensor transfers ----

TEST_F(DeviceMemoryTest, TensorTransfersMoveTheTensorsBytes) {
  // The data is 24 bytes but the tensor is 16. Only the tensor's size is moved, which is why the
  // read-back is compared with the first 16 bytes.
  auto tensor = std::make_shared<FixedTensor>(0x80001000, 16);
  auto data = bytes_of(24, 0x11);
  (*data)[0] = 0xAB;
  ASSERT_EQ(device_->write_to_tensor(tensor, data, nullptr), 0);
  auto back = bytes_of(16, 0);
  ASSERT_EQ(device_->read_from_tensor(tensor, back, nullptr), 0);
  EXPECT_EQ(*back, std::vector<uint8_t>(data->begin(), data->begin() + 16));
  // An I/O object given is used as it is, without the device's checks.
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_NOT_READY), 0);
  // A given I/O object skips the NOT_READY check. With none given, the same write is refused.
  EXPECT_EQ(device_->write_to_tensor(tensor, data, io_), 0);
  EXPECT_EQ(device_->write_to_tensor(tensor, data, nullptr), ZQ_ENDPOINT_NOT_REACHABLE);
}

TEST_F(DeviceMemoryTest, ShortBuffersAreRefusedWithoutChipAccess) {
  auto tensor = std::make_shared<FixedTensor>(0x80001000, 16);
  struct Case {
    const char* what;
    bool write;
    std::shared_ptr<std::vector<uint8_t>> data;
    std::shared_ptr<IOxaIO> io;
    int status;
  };
  // A buffer shorter than the tensor is refused with the tensor failure codes. An empty or missing
  // write source returns 1. No case touches the chip.
  const Case cases[] = {
      {"write from fewer bytes", true, bytes_of(15), nullptr, ZQ_TENSOR_WRITE_FAILURE},
      {"write from fewer bytes, I/O given", true, bytes_of(1), io_, ZQ_TENSOR_WRITE_FAILURE},
      {"write from no bytes", true, bytes_of(0), nullptr, 1},
      {"write from no buffer", true, nullptr, io_, 1},
      {"read into a smaller destination", false, bytes_of(15), nullptr, ZQ_TENSOR_READ_FAILURE},
      {"read into a smaller destination, I/O given", false, bytes_of(0), io_,
       ZQ_TENSOR_READ_FAILURE},
      {"read into no destination", false, nullptr, nullptr, ZQ_TENSOR_READ_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)io_->take_calls();
    const int status = c.write ? device_->write_to_tensor(tensor, c.data, c.io)
                               : device_->read_from_tensor(tensor, c.data, c.io);
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(io_->take_calls().empty());
  }
  EXPECT_TRUE(logged(": buffer is empty"));
}

// A mapped section is written straight from the mapping in pieces of at most 100 MiB, with each
// piece's source and address advancing together. For example, 250 MiB goes as 100, 100 and 50. The
// first failing piece ends the write, and a tensor larger than the file is refused before any
// write.
TEST_F(DeviceMemoryTest, MappedSectionsAreWrittenInPiecesUpToTheFirstFailure) {
  const auto dir = logger::testing::make_temp_dir();
  struct Case {
    const char* what;
    uint64_t file;
    uint64_t tensor;
    bool io_given;
    size_t failing_write;
    int status;
    std::vector<uint64_t> lengths;
  };
  // failing_write is the zero-based index of the piece that fails, and SIZE_MAX means no piece
  // fails.
  const Case cases[] = {
      {"250 MiB", 250 * kMiB, 250 * kMiB, false, SIZE_MAX, 0, {100 * kMiB, 100 * kMiB, 50 * kMiB}},
      {"250 MiB through the I/O given",
       250 * kMiB,
       250 * kMiB,
       true,
       SIZE_MAX,
       0,
       {100 * kMiB, 100 * kMiB, 50 * kMiB}},
      {"exactly 200 MiB: no empty last piece",
       200 * kMiB,
       200 * kMiB,
       false,
       SIZE_MAX,
       0,
       {100 * kMiB, 100 * kMiB}},
      {"a section smaller than a piece", 4097, 4097, false, SIZE_MAX, 0, {4097}},
      {"the second piece fails: nothing after it",
       250 * kMiB,
       250 * kMiB,
       false,
       1,
       ZQ_ENDPOINT_DMA_FAILED,
       {100 * kMiB, 100 * kMiB}},
      {"the last piece fails",
       250 * kMiB,
       250 * kMiB,
       true,
       2,
       ZQ_ENDPOINT_DMA_FAILED,
       {100 * kMiB, 100 * kMiB, 50 * kMiB}},
      {"a tensor larger than the file",
       100 * kMiB,
       100 * kMiB + 1,
       false,
       SIZE_MAX,
       ZQ_TENSOR_WRITE_FAILURE,
       {}},
  };
  constexpr uint64_t kAddress = 0x90000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh recording chip per case, so its writes belong to that case alone.
    auto chip = std::make_shared<CountingIO>();
    chip->fail_write(c.failing_write);
    auto device = make_device(chip);
    const auto bin = testing::sparse_mapped_bin(dir, c.file);
    ASSERT_NE(bin, nullptr);
    // Start of the mapping. Every piece's source must point into it, not at a copy.
    const auto* start = static_cast<const uint8_t*>(bin->get_bin_meta()->owner->data());
    auto tensor = std::make_shared<FixedTensor>(kAddress, c.tensor);
    EXPECT_EQ(device->write_model_bin_to_tensor(tensor, bin, c.io_given ? chip : nullptr),
              c.status);
    const auto writes = chip->writes();
    ASSERT_EQ(writes.size(), c.lengths.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].address, kAddress + offset) << i;
      EXPECT_EQ(writes[i].source, start + offset) << i;
      EXPECT_EQ(writes[i].length, c.lengths[i]) << i;
      offset += c.lengths[i];
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(DeviceMemoryTest, SectionsWithoutUsableBytesAreRefused) {
  auto tensor = std::make_shared<FixedTensor>(0x80001000, 16);
  // in_memory 2 is a kind the device does not know. 0 marks a mapped section, and this one has no
  // mapping.
  auto unknown = std::make_shared<model::ModelBin>("bin", 0, 0, bytes_of(16));
  unknown->get_bin_meta()->in_memory = 2;
  auto unmapped = std::make_shared<model::ModelBin>("bin", 0, 0, bytes_of(16));
  unmapped->get_bin_meta()->in_memory = 0;
  struct Case {
    const char* what;
    std::shared_ptr<model::IModelBin> bin;
    int status;
  };
  // Only the in-memory section is written. The other three cases fail with
  // ZQ_TENSOR_WRITE_FAILURE.
  const Case cases[] = {
      {"no section", nullptr, ZQ_TENSOR_WRITE_FAILURE},
      {"an unknown kind", unknown, ZQ_TENSOR_WRITE_FAILURE},
      {"mapped without a mapping", unmapped, ZQ_TENSOR_WRITE_FAILURE},
      {"in memory", std::make_shared<model::ModelBin>("bin", 0, 0, bytes_of(16)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(device_->write_model_bin_to_tensor(tensor, c.bin, nullptr), c.status);
  }
  EXPECT_TRUE(logged("write_model_bin_to_tensor failed, could not fetch bin_meta"));
  EXPECT_TRUE(logged("write_model_bin_to_tensor failed, mmap_handle not proper"));
}

// ---- Model contexts ----

TEST_F(DeviceMemoryTest, VisionContextFollowsItsLayout) {
  struct Case {
    const char* name;
    uint64_t extra_address;
    uint32_t extra_size;
  };
  // Of these names, only "VIT_577" gets the extra area written at bytes 192 to 203, with address
  // 0x12000000 and size 577. The other two leave it zero.
  const Case cases[] = {{"VIT_577", 0x12000000, 577}, {"VIT_578", 0, 0}, {"", 0, 0}};
  constexpr uint32_t kCp = 9;
  constexpr uint32_t kLength = 48;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = vision_model(c.name, kLength);
    ASSERT_TRUE(tensors_->allocate_ios_buffer(model));
    const auto sets = tensors_->get_ios_buffers(model);
    // The tensor manager makes three buffer sets for the model.
    ASSERT_EQ(sets->size(), 3u);
    auto record = std::make_shared<model::model_context>();
    const auto sections = section_tensors();
    // Scripts the firmware's "loaded" answer for the load request that command id kCp will carry.
    answer(kCp, 40, sysapi::kHifStatusOk);
    (void)io_->take_calls();
    ASSERT_EQ(device_->prepare_and_write_model_context(record, kCp, model, sections, io_), 0);
    EXPECT_EQ(record->read<uint32_t>(28), kLength);

    for (const auto& buffers : *sets) {
      EXPECT_EQ(buffers->get_scratch_tensor(), nullptr);  // no scratch area: address 0
    }
    const auto expected = testing::vision_context_bytes(kCp, *sections, *sets, *model, kLength);
    std::array<uint8_t, 204> written{};
    ASSERT_EQ(io_->buf_read(0x8E000000, written.data(), written.size(), nullptr), 0);
    EXPECT_EQ(written, expected);
    uint64_t extra_address = 0;
    uint32_t extra_size = 0;
    // Bytes 192 to 199 hold the extra area's address, and bytes 200 to 203 hold its size.
    std::memcpy(&extra_address, written.data() + 192, 8);
    std::memcpy(&extra_size, written.data() + 200, 4);
    EXPECT_EQ(extra_address, c.extra_address);
    EXPECT_EQ(extra_size, c.extra_size);

    // Exactly one vision-load request is sent. It carries the index as its command id and at byte
    // 16, and the context's address at byte 20.
    const auto requests = requests_in(io_->take_calls());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cmd_id(), kCp);
    EXPECT_EQ(requests[0].code(), sysapi::kHifVisionLoad);
    EXPECT_EQ(requests[0].u32(16), kCp);
    EXPECT_EQ(requests[0].u64(20), 0x8E000000u);
    // Freed so that the next case can allocate buffer sets for a model again.
    EXPECT_TRUE(tensors_->deallocate_ios_buffer(model));
  }
}

TEST_F(DeviceMemoryTest, FirmwareVerdictOnAModelLoad) {
  struct Case {
    const char* what;
    int32_t type;
    uint32_t verdict;
    int status;
    const char* line;
  };
  // FAB0FAB0 and FAB0FAB1 count as success. Any other verdict fails the load. For the LLM types
  // the logged id is 0, not the index 9 passed in.
  const Case cases[] = {
      {"vision loaded", model::kModelTypeVision, 0xFAB0FAB0, 0, "model load via hif succeeded"},
      {"vision already loaded", model::kModelTypeVision, 0xFAB0FAB1, 0,
       "model with id 9 already loaded"},
      {"vision refused", model::kModelTypeVision, 0xFAB0E003, ZQ_MODEL_LOAD_FAILURE,
       "model load via hif failed status = fab0e003"},
      {"LLM loaded", model::kModelTypeLlm, 0xFAB0FAB0, 0,
       "received positive response for model load"},
      {"LLM v2 already loaded", model::kModelTypeLlmV2, 0xFAB0FAB1, 0,
       "model with id 0 already loaded"},
      {"LLM refused", model::kModelTypeLlmDynamic, 0xFAB0E006, ZQ_MODEL_LOAD_FAILURE,
       "received negative response for model load hif request: 0xfab0e006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = vision_model("m");
    model->type = c.type;
    ASSERT_TRUE(tensors_->allocate_ios_buffer(model));
    answer(9, 40, c.verdict);
    EXPECT_EQ(device_->prepare_and_write_model_context(std::make_shared<model::model_context>(), 9,
                                                       model, section_tensors(), io_),
              c.status);
    EXPECT_TRUE(logged(c.line)) << log_.contents();
    EXPECT_TRUE(tensors_->deallocate_ios_buffer(model));
  }
}

TEST_F(DeviceMemoryTest, LlmLoadSendsItsRequestAndWritesNoContext) {
  auto model = vision_model("llm");
  model->type = model::kModelTypeLlmV2;
  answer(sysapi::kHifCmdIdFirst, 40, sysapi::kHifStatusOk);
  (void)io_->take_calls();
  // An LLM load needs neither a context record nor section tensors.
  ASSERT_EQ(device_->prepare_and_write_model_context(nullptr, 0, model, nullptr, io_), 0);
  const auto calls = io_->take_calls();
  for (const auto& call : calls) {
    // No buffer write at all: no context is written for an LLM.
    EXPECT_NE(call.op, Op::kBufWrite);
  }
  const auto requests = requests_in(calls);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].cmd_id(), sysapi::kHifCmdIdFirst);
  EXPECT_EQ(requests[0].code(), sysapi::kHifLlmLoad);
  // The request's fixed fields: index 0 at byte 16, address 0x90000000 at byte 20, and the values
  // at bytes 40 and 44.
  EXPECT_EQ(requests[0].u32(16), 0u);
  EXPECT_EQ(requests[0].u64(20), 0x90000000u);
  EXPECT_EQ(requests[0].u32(40), 1860u);
  EXPECT_EQ(requests[0].u32(44), 140u);
}

TEST_F(DeviceMemoryTest, VisionContextNeedsItsSectionsAndBufferSets) {
  auto model = vision_model("m");
  auto five = section_tensors();
  five->pop_back();
  auto short_stream = vision_model("m");
  (*short_stream->bins)[0] = std::make_shared<model::ModelBin>("bin", 0, 0, bytes_of(23));
  struct Case {
    const char* what;
    std::shared_ptr<model::IModel> model;
    std::shared_ptr<DeviceTensorList> tensors;
    bool buffer_sets;
    int status;
  };
  // Each case is refused before the chip is touched. Five section tensors instead of six fail the
  // write. A model without buffer sets, or with too short a command stream, fails the load.
  const Case cases[] = {
      {"five section tensors", model, five, true, ZQ_TENSOR_WRITE_FAILURE},
      {"no buffer sets", model, section_tensors(), false, ZQ_MODEL_LOAD_FAILURE},
      {"a command stream too short for its length", short_stream, section_tensors(), true,
       ZQ_MODEL_LOAD_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.buffer_sets) {
      ASSERT_TRUE(tensors_->allocate_ios_buffer(c.model));
    }
    (void)io_->take_calls();
    EXPECT_EQ(device_->prepare_and_write_model_context(std::make_shared<model::model_context>(), 9,
                                                       c.model, c.tensors, io_),
              c.status);
    EXPECT_TRUE(io_->take_calls().empty());
    (void)tensors_->deallocate_ios_buffer(c.model);
  }
  EXPECT_TRUE(logged(" No ios slots allocated"));
}

TEST_F(DeviceMemoryTest, InferenceContextNamesItsInputAndRingsTheDoorbell) {
  auto model = vision_model("m");
  ASSERT_TRUE(tensors_->allocate_ios_buffer(model));
  const auto set = (*tensors_->get_ios_buffers(model))[1];
  const uint64_t input = set->get_input_tensor()->get_address();
  auto data = bytes_of(100, 0x77);
  uint32_t index = 99;
  (void)io_->take_calls();
  // The first free inference slot is 0, and it overwrites the 99 passed in.
  ASSERT_EQ(device_->prepare_and_write_inference_context(set, data, 0, &index), 0);
  EXPECT_EQ(index, 0u);
  uint8_t context[32] = {};
  // Slot i's 32-byte context lives at (0x40001D0 + i) * 32. For i = 0 that is 0x80003A00, and the
  // input's address sits at byte 24 of the context.
  ASSERT_EQ(io_->buf_read((0x40001D0 + index) * 32, context, 32, nullptr), 0);
  uint64_t named = 0;
  std::memcpy(&named, context + 24, 8);
  EXPECT_EQ(named, input);
  std::vector<uint8_t> written(100);
  ASSERT_EQ(io_->buf_read(input, written.data(), written.size(), nullptr), 0);
  EXPECT_EQ(written, *data);
  // The doorbell register receives one write, the slot index 0.
  EXPECT_EQ(writes_to(io_->take_calls(), 0x0013003C), std::vector<uint32_t>{0});
  // Fewer input bytes than the input area: nothing is written.
  EXPECT_EQ(device_->prepare_and_write_inference_context(set, bytes_of(99), 0, &index),
            ZQ_TENSOR_WRITE_FAILURE);
  EXPECT_TRUE(io_->take_calls().empty());
}

// ---- Readings ----

TEST_F(DeviceMemoryTest, ReadingsOfAnInaccessibleDeviceLeaveTheChipAlone) {
  auto chip = std::make_shared<CountingIO>();
  auto device = make_device(chip);
  struct Case {
    ENDPOINT_STATE state;
  };
  // Both states refuse the readings without touching the chip. The temperature comes back as -1
  // and the thermal state as UNKNOWN.
  for (const ENDPOINT_STATE state : {ENDPOINT_STATE_NOT_READY, ENDPOINT_STATE_REINIT_FAILED}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(device->set_device_state(state), 0);
    EXPECT_EQ(device->get_device_temp(0), -1);
    EXPECT_EQ(device->get_device_thermal_state(), ENDPOINT_STATE_THERMAL_UNKNOWN);
  }
  EXPECT_EQ(chip->accesses(), 0u);
  EXPECT_TRUE(logged("device is not in good state, do not allow access for checking temperature"));
  EXPECT_TRUE(
      logged("device is not in good state, not allowing thermal state check, return unknown"));
}

TEST_F(DeviceMemoryTest, DramStatisticsAddSectionsAndBufferSets) {
  auto model = vision_model("m");
  // Two sections of 10 and 5000 bytes.
  model->bins = std::make_shared<model::ModelBins>(model::ModelBins{
      std::make_shared<model::ModelBin>("a", 0, 0, bytes_of(10)),
      std::make_shared<model::ModelBin>("b", 1, 1, bytes_of(5000)),
  });
  const auto before = device_->get_dram_memory_stats();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->get_model_bin_memory(), 0u);
  EXPECT_EQ(before->get_ios_buffer_memory(), 0u);

  ASSERT_TRUE(tensors_->allocate_ios_buffer(model));
  ASSERT_TRUE(device_->insert_in_model_device_bind_map(
      1,
      std::make_shared<model::ModelDeviceBinding>(model, nullptr, nullptr, nullptr, nullptr, 1)));
  const auto stats = device_->get_dram_memory_stats();
  const auto memory = memory_->get_stats()->snapshot();
  EXPECT_EQ(stats->get_total_memory(), 1024u * 4096);
  EXPECT_EQ(stats->get_total_memory(), memory.total_mem);
  EXPECT_EQ(stats->get_allocated_memory(), memory.allocated_mem);
  EXPECT_EQ(stats->get_free_memory(), memory.free_mem);
  EXPECT_EQ(stats->get_reserved_occupancy(), memory.reserved_occupancy_size);
  EXPECT_GT(stats->get_allocated_memory(), 0u);
  // 4096 + 8192 matches the 10 and 5000 bytes each rounded up to 4096-byte units.
  EXPECT_EQ(stats->get_model_bin_memory(), 4096u + 8192u);
  EXPECT_EQ(stats->get_ios_buffer_memory(), 36864u);
}

TEST_F(DeviceMemoryTest, IdleDeviceHasNothingToDoOrReload) {
  EXPECT_FALSE(device_->is_executing());
  // With no bindings, reload does nothing and succeeds.
  EXPECT_EQ(device_->reload_models(io_), 0);
  EXPECT_TRUE(logged("No models to reload"));
}

// ---- Recovery ----

TEST_F(DeviceMemoryTest, ConfigurationRequestAndItsAnswer) {
  zq_llm_cfg_upd_req_t config{};
  config.top_k = 3;
  config.temperature = 0.5f;
  config.target_prompt_pre_mcp = 1;
  // The last reserved byte is set, so the check proves the whole record is copied into the
  // request.
  config.reserved[15] = 0xEE;
  struct Case {
    const char* what;
    uint32_t verdict;
    int status;
  };
  // A negative verdict is returned as 303.
  const Case cases[] = {{"positive", 0xFAB0FAB0, 0}, {"negative", 0xFAB0E004, 303}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer(sysapi::kHifCmdIdDirect, 16, c.verdict);
    (void)io_->take_calls();
    EXPECT_EQ(device_->send_config_request(config, io_), c.status);
    const auto requests = requests_in(io_->take_calls());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cmd_id(), sysapi::kHifCmdIdDirect);
    EXPECT_EQ(requests[0].code(), sysapi::kHifLlmConfig);
    // The request carries the configuration record unchanged from byte 16 on.
    EXPECT_EQ(std::memcmp(requests[0].bytes.data() + 16, &config, sizeof config), 0);
  }
  EXPECT_TRUE(logged("[HIF_RSP] Received negative response for inference: 0xfab0e004"));
}

TEST_F(DeviceMemoryTest, ConfigurationWithoutAnswerOnTheMatchedPath) {
  zq_llm_cfg_upd_req_t config{};
  // Not sent: the device takes no requests.
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_NOT_RESPONDING), 0);
  // NOT_RESPONDING refuses to send, and the call returns 304.
  EXPECT_EQ(device_->send_config_request(config, nullptr), 304);
  EXPECT_TRUE(logged("infer timedout"));
  // Sent, then aborted: the wait's status, and no answer is read.
  ASSERT_EQ(device_->set_device_state(ENDPOINT_STATE_WORKING), 0);
  // Waits up to 30 s until the request is in flight, then aborts it. The send then returns the
  // abort status, and no response is read or logged.
  auto aborter = std::async(std::launch::async, [this] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!device_->is_executing() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return device_->abort_pending_hif_requests();
  });
  EXPECT_EQ(device_->send_config_request(config, nullptr), hif_handle::kHifAborted);
  EXPECT_EQ(aborter.get(), 0);
  EXPECT_FALSE(logged("[HIF_RSP] id="));
}

TEST_F(DeviceMemoryTest, ReloadTriesEveryModelAndReportsTheFirstFailure) {
  auto refused = vision_model("first");
  auto second = vision_model("second");
  auto v2 = vision_model("llm");
  v2->type = model::kModelTypeLlmV2;
  v2->bins = std::make_shared<model::ModelBins>(
      model::ModelBins{std::make_shared<model::ModelBin>("llm", 0, 0, bytes_of(64))});
  v2->config_status = model::kLlmParamsNotSet;
  // Each binding's sections are shifted by cp * 0x100000, so the bindings' addresses differ. For
  // example, cp 2 starts at 0x81200000.
  auto bind = [&](uint32_t id, const std::shared_ptr<FakeModel>& model, uint64_t cp) {
    ASSERT_TRUE(tensors_->allocate_ios_buffer(model));
    auto tensors = std::make_shared<model::TensorList>();
    const auto sections = section_tensors();
    for (const auto& t : *sections) {
      tensors->push_back(std::make_shared<FixedTensor>(t->get_address() + cp * 0x100000, 64));
    }
    ASSERT_TRUE(device_->insert_in_model_device_bind_map(
        id, std::make_shared<model::ModelDeviceBinding>(
                model, nullptr, tensors, nullptr, std::make_shared<model::model_context>(), cp)));
  };
  bind(1, refused, 1);
  bind(2, second, 2);
  bind(3, v2, 3);
  // The bindings are visited in the map's order: answer each by its request.
  std::vector<uint32_t> order;
  const auto bindings = device_->get_models();
  for (const auto& binding : *bindings) {
    order.push_back(static_cast<uint32_t>(binding->get_cp_index()));
  }
  // Scripted answers are consumed in order, so they are queued in the order reload_models() visits
  // the map. The LLM's answer carries kHifCmdIdFirst, and cp 1 is refused.
  for (const uint32_t cp : order) {
    const bool llm = cp == 3;
    answer(llm ? sysapi::kHifCmdIdFirst : cp, 40, cp == 1 ? 0xFAB0E003 : sysapi::kHifStatusOk);
  }
  (void)io_->take_calls();
  // The refusal of cp 1 is reported, but all three loads are still sent.
  EXPECT_EQ(device_->reload_models(io_), ZQ_MODEL_LOAD_FAILURE);
  EXPECT_TRUE(logged("Reload model failed."));
  const auto requests = requests_in(io_->take_calls());
  ASSERT_EQ(requests.size(), 3u);  // no configuration: none was ever stored for the v2 model
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].code(), order[i] == 3 ? sysapi::kHifLlmLoad : sysapi::kHifVisionLoad);
  }

  // With a stored configuration the v2 model gets it again.
  v2->config_status = 0;
  v2->config.top_k = 5;
  // Binding 1 is removed, so every remaining load succeeds.
  ASSERT_TRUE(device_->remove_from_model_device_bind_map(1));
  const auto remaining = device_->get_models();
  for (const auto& binding : *remaining) {
    const bool llm = binding->get_cp_index() == 3;
    answer(llm ? sysapi::kHifCmdIdFirst : 2, 40, sysapi::kHifStatusOk);
    if (llm) {
      // After its load, the LLM needs a second answer for its configuration request.
      answer(sysapi::kHifCmdIdDirect, 16, sysapi::kHifStatusOk);
    }
  }
  EXPECT_EQ(device_->reload_models(io_), 0);
  size_t configurations = 0;
  for (const auto& request : requests_in(io_->take_calls())) {
    if (request.code() == sysapi::kHifLlmConfig) {
      ++configurations;
      EXPECT_EQ(request.u32(16), 5u);
    }
  }
  EXPECT_EQ(configurations, 1u);
}

TEST_F(DeviceMemoryTest, ReloadStopsAtASectionItCannotWrite) {
  auto model = vision_model("m");
  ASSERT_TRUE(device_->insert_in_model_device_bind_map(
      1, std::make_shared<model::ModelDeviceBinding>(
             model, nullptr, std::make_shared<model::TensorList>(), nullptr, nullptr, 1)));
  // An empty list of section tensors stops the reload with a write failure before any load is
  // sent.
  EXPECT_EQ(device_->reload_models(io_), ZQ_TENSOR_WRITE_FAILURE);
  EXPECT_TRUE(logged(": tensor is empty"));
}

// ---- Transfer-engine dump ----

TEST_F(DeviceMemoryTest, TseDumpWaitsABoundedTimeForTheEngine) {
  const auto dir = logger::testing::make_temp_dir();
  {
    // The scope ends before remove_all(), so the working directory is restored before the
    // directory is deleted.
    testing::ScopedWorkingDirectory here(dir);
    {
      concurrent::ScopedWaitScale fast(0.001);  // the wait is expected to run out
      device_->write_tse_debug_info("Flow_1");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_TRUE(logged("transfer engine not ready, no tse debug info written"));

    // The engine reports ready, so this dump is written in full.
    io_->set_word(kTseReady, 1);
    device_->write_tse_debug_info("Flow_2");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    // One file, named with the device index, PCIE and the flow, ending in .csv.
    EXPECT_EQ(names[0].rfind("debug_info_0_PCIE_Flow_2_", 0), 0u) << names[0];
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".csv");
    EXPECT_GT(std::filesystem::file_size(dir / names[0]), 0u);
    EXPECT_TRUE(logged("tse debug info written to  " + names[0]));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vlt::zeu::proxy::device_manager
