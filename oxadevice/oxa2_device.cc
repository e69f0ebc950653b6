/*
 * Loads models into the chip's device memory and runs inferences on it by writing descriptors and
 * polling registers over the chip I/O. load_model parses the blob, lays its sections out from
 * kInputRegion, writes each one and reads it back to compare, and only then keeps the Model record
 * in the map. run_inference uses that record: it writes the input, pushes the descriptor, waits
 * for the queue's packet id to return to 0, writes the address table, kicks, waits for the last
 * packet id and reads the output. Work items submitted as an Endpoint go through infer_queue_ to
 * the submitter task and through running_queue_ to the waiter task. The work items drive the chip
 * themselves.
 */
#include "oxadevice/oxa2_device.h"

#include <fmt/format.h>
#include <oxa/zq_status.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "common/concurrent/wait_scale.h"
#include "proxy/model/i_model_bin.h"
#include "proxy/model/oxa2_model_parser.h"

namespace vlt::zeu::oxadevice::oxa2device {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kTseQueueRegister = 0x10030000;
constexpr uint64_t kTsePacketIdRegister = 0x10030FEC;
constexpr uint64_t kTseAddressTable = 0x10031BB0;
constexpr uint64_t kTseKick = 0x100303B0;
constexpr size_t kDescriptorSize = 32;
// How long a packet-id poll may go on before the inference gives up.
constexpr std::chrono::milliseconds kPacketIdBound{5000};

// Rounds up to the next multiple of kSectionAlignment and leaves multiples unchanged. With 4096,
// 0x12700001 becomes 0x12701000 and 0x12700000 stays where it is.
uint64_t align_up(uint64_t value) {
  return (value + model::kSectionAlignment - 1) / model::kSectionAlignment *
         model::kSectionAlignment;
}

std::string hex(uint64_t value) { return fmt::format("0x{:x}", value); }

// The one 32-byte descriptor an inference pushes: command id, queue id, the rest zero.
std::array<uint32_t, 8> inference_descriptor(const model::Model& m) {
  std::array<uint8_t, kDescriptorSize> bytes{};
  bytes[0] = m.command_id;
  bytes[1] = m.queue_id;
  std::array<uint32_t, 8> words{};
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

}  // namespace

namespace model {

// Each section starts at the aligned end of the one before it, so the sizes decide every address.
// From base 0x12700000 with a 0x1234-byte qpcmds, the qpcmds section sits at 0x12700000 and
// kernel_lib at 0x12702000. A zero-sized section shares its address with the next one.
Model layout_model_sections(uint64_t ddr_base, const SectionSizes& sizes) {
  static const logger::LoggerPtr log = logger::get_logger("oxa2device_model");
  Model m;
  m.ddr_base = ddr_base;
  m.cmd_stream_size = sizes.qpcmds;
  m.input_size = sizes.input;
  m.output_size = sizes.output;
  m.qpcmds_addr = align_up(ddr_base);
  m.kernel_lib_addr = align_up(m.qpcmds_addr + sizes.qpcmds);
  m.weights_addr = align_up(m.kernel_lib_addr + sizes.kernel_lib);
  m.params_addr = align_up(m.weights_addr + sizes.weights);
  m.vpu_params_addr = align_up(m.params_addr + sizes.params);
  m.input_addr = align_up(m.vpu_params_addr + sizes.vpu_params);
  m.output_addr = align_up(m.input_addr + sizes.input);
  m.scratch_addr = align_up(m.output_addr + sizes.output);
  log->info("qp_size:", hex(sizes.qpcmds));
  log->info("kernel_lib_size:", hex(sizes.kernel_lib));
  log->info("rearranged_weights_size:", hex(sizes.weights));
  log->info("params_size:", hex(sizes.params));
  log->info("vpu_params_size:", hex(sizes.vpu_params));
  log->info("ip_size:", hex(sizes.input));
  log->info("op_size:", hex(sizes.output));
  log->info("scratch_size:", hex(kScratchSize));
  log->info("qpcmds_addr:", hex(m.qpcmds_addr));
  log->info("kernel_lib_addr:", hex(m.kernel_lib_addr));
  log->info("weights_addr:", hex(m.weights_addr));
  log->info("params_addr:", hex(m.params_addr));
  log->info("vpu_params_addr:", hex(m.vpu_params_addr));
  log->info("ip_addr:", hex(m.input_addr));
  log->info("op_addr:", hex(m.output_addr));
  log->info("scratch_addr:", hex(m.scratch_addr));
  return m;
}

}  // namespace model

Oxa2Device::Oxa2Device(std::shared_ptr<IOxaIO> io)
    : io_(std::move(io)), logger_(logger::get_logger("oxa2_device_model")) {}

// Only asks the tasks to stop and does not join them.
Oxa2Device::~Oxa2Device() {
  // Tasks find the runtime through a weak reference: once it is gone they end on their own.
  if (submitter_) {
    submitter_->stop();
  }
  if (waiter_) {
    waiter_->stop();
  }
}

// Unlike IOxaIO::reg_read32, which returns 0 on failure, this returns 0xFFFFFFFF when the read
// fails.
uint32_t Oxa2Device::reg_read32(uint64_t address, ContextPtr context) {
  uint32_t value = 0;
  if (io_->reg_read(address, value, std::move(context)) != 0) {
    return 0xFFFFFFFF;
  }
  return value;
}

int Oxa2Device::reg_read(uint64_t address, uint32_t& value, ContextPtr context) {
  return io_->reg_read(address, value, std::move(context));
}

int Oxa2Device::reg_write(uint64_t address, uint32_t value, ContextPtr context) {
  return io_->reg_write(address, value, std::move(context));
}

int Oxa2Device::buf_read(uint64_t address, void* destination, uint64_t size, ContextPtr context) {
  return io_->buf_read(address, destination, size, std::move(context));
}

int Oxa2Device::buf_write(uint64_t address, const void* source, uint64_t size, ContextPtr context) {
  return io_->buf_write(address, source, size, std::move(context));
}

// This must run before run and before submit. Until it does, the queues and tasks are null, so run
// does nothing and submit refuses every item.
int Oxa2Device::init() {
  infer_queue_ = concurrent::make_queue<ItemPtr>("infer_req_queue");
  running_queue_ = concurrent::make_queue<ItemPtr>("running_infer_req_queue");
  submitter_ = concurrent::make_task<Self>("inference_submitter", &Oxa2Device::submitter_body);
  waiter_ = concurrent::make_task<Self>("inference_waiter", &Oxa2Device::waiter_body);
  return ZQ_SUCCESS;
}

int Oxa2Device::run() {
  // Returns early without init, or when the tasks are already running, so that a second run does
  // not start them twice.
  if (!submitter_ || running_) {
    return ZQ_SUCCESS;
  }
  // weak_from_this is empty unless a std::shared_ptr owns this object. With an empty reference,
  // both task bodies return on their first loop.
  submitter_->start(weak_from_this());
  waiter_->start(weak_from_this());
  running_ = true;
  return ZQ_SUCCESS;
}

int Oxa2Device::exit() {
  if (submitter_) {
    submitter_->stop();
    waiter_->stop();
  }
  return ZQ_SUCCESS;
}

int Oxa2Device::wait() {
  // Joins only when run started the tasks. Clearing running_ lets a later run call start() again.
  if (running_) {
    (void)submitter_->join();
    (void)waiter_->join();
    running_ = false;
  }
  return ZQ_SUCCESS;
}

bool Oxa2Device::submit(std::shared_ptr<proxy::lb::IWorkItem> item) {
  // A null item also fails the cast, and the log then names it "null".
  auto inference = std::dynamic_pointer_cast<IInferenceWorkItem>(item);
  if (!inference || !infer_queue_) {
    logger_->error("submit refused: not an inference work item or runtime not initialised",
                   item ? item->get_instance_name() : std::string("null"));
    return false;
  }
  infer_queue_->push(std::move(inference));
  return true;
}

void Oxa2Device::submitter_body(concurrent::Task<Self>::Ptr task, Self self) {
  while (!task->stop_requested()) {
    task->increment_progress();
    std::shared_ptr<ItemQueue> in;
    std::shared_ptr<ItemQueue> running;
    // The runtime is locked again on each loop and only its queue pointers are kept. This means
    // the runtime is not held alive while the task blocks in wait_pop, and the task ends once the
    // runtime is gone.
    if (auto device = self.lock()) {
      in = device->infer_queue_;
      running = device->running_queue_;
    } else {
      return;
    }
    std::optional<ItemPtr> item = in->wait_pop(1s);
    if (!item) {
      continue;
    }
    // One inference on the chip at a time: the waiter must have taken the previous one.
    (void)running->wait_empty(1s);
    // A failed submit is only logged. The item still goes to running_queue_, so the waiter calls
    // wait and finish on it too.
    if (const int status = (*item)->submit(); status != ZQ_SUCCESS) {
      task->logger()->error("inference submit failed", (*item)->get_instance_name(), status);
    }
    running->push(std::move(*item));
  }
}

void Oxa2Device::waiter_body(concurrent::Task<Self>::Ptr task, Self self) {
  while (!task->stop_requested()) {
    task->increment_progress();
    std::shared_ptr<ItemQueue> running;
    if (auto device = self.lock()) {
      running = device->running_queue_;
    } else {
      return;
    }
    // When the pop times out, the loop also sleeps a scaled second before it checks for a stop
    // again.
    std::optional<ItemPtr> item = running->wait_pop(1s);
    if (!item) {
      std::this_thread::sleep_for(concurrent::scaled_wait(1s));
      continue;
    }
    (void)(*item)->wait();
    (void)(*item)->finish();
  }
}

bool Oxa2Device::has_model(uint32_t model_id) const { return models_.contains(model_id); }

std::shared_ptr<model::Model> Oxa2Device::get_model(uint32_t model_id) {
  return models_.get(model_id).value_or(nullptr);
}

// When a model id is already in the map, the call returns 0 and neither rewrites nor re-checks
// that model.
int Oxa2Device::load_model(std::shared_ptr<std::vector<uint8_t>> blob) {
  logger_->info(fmt::format("incoming model buf size: {:d}", blob ? blob->size() : 0));
  if (!blob || blob->empty()) {
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  auto [parsed, ok] = proxy::model::Oxa2ModelParser(logger_).parse(blob);
  if (!ok || !parsed) {
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }
  const uint32_t model_id = parsed->get_model_id();
  if (has_model(model_id)) {
    logger_->warning("model already loaded to device");
    return ZQ_SUCCESS;
  }

  // The sections by kind (a section's place is its BinType), as host bytes.
  struct Section {
    const char* name = nullptr;
    const uint8_t* bytes = nullptr;
    uint64_t size = 0;
  };
  std::array<Section, 5> sections = {
      {{"qpcmds"}, {"kernel_lib"}, {"weights"}, {"params"}, {"vpu_params"}}};
  for (const auto& bin : *parsed->get_model_bins()) {
    const auto meta = bin->get_bin_meta();
    const auto type = static_cast<std::size_t>(bin->get_bin_type());
    // Bins whose type is 5 or higher, and bins without metadata, are skipped. A later bin of the
    // same type replaces the earlier one.
    if (type < sections.size() && meta) {
      sections[type].bytes = reinterpret_cast<const uint8_t*>(meta->host_address);
      sections[type].size = meta->size;
    }
  }
  const Section& qpcmds = sections[proxy::model::kCmdStreamBin];
  // The last 32 bytes of the command stream are read as the final descriptor, so a shorter stream
  // is rejected as an invalid file.
  if (qpcmds.size < kDescriptorSize || qpcmds.bytes == nullptr) {
    logger_->error("command stream holds no final descriptor, size", qpcmds.size);
    return ZQ_MODEL_INVALID_MODEL_FILE;
  }

  const uint8_t* last = qpcmds.bytes + qpcmds.size - kDescriptorSize;
  model::SectionSizes sizes;
  sizes.qpcmds = qpcmds.size;
  sizes.kernel_lib = sections[proxy::model::kNnpKernelBin].size;
  sizes.weights = sections[proxy::model::kWeightsBin].size;
  sizes.params = sections[proxy::model::kParamsBin].size;
  sizes.vpu_params = sections[proxy::model::kVpuParamsBin].size;
  sizes.input = parsed->get_ip_size();
  sizes.output = parsed->get_op_size();
  uint32_t packet_id = 0;
  // The packet id sits at bytes 5 to 8 of the final descriptor. That offset is not aligned, so the
  // value is copied out with memcpy.
  std::memcpy(&packet_id, last + 5, sizeof packet_id);
  logger_->info(fmt::format("final tse desc info:- qid :{:#x}, pkid :{:#x}, cmdid :{:#x}", last[1],
                            packet_id, last[0]));
  logger_->info(fmt::format("ip_size: {:#x}, op_size: {:#x}", sizes.input, sizes.output));
  logger_->info(fmt::format("ddr base addr: {:#x}", kInputRegion));
  auto record = std::make_shared<model::Model>(model::layout_model_sections(kInputRegion, sizes));
  record->command_id = last[0];
  record->queue_id = last[1];
  record->last_packet_id = packet_id;
  // The record is stored before any section is written. Because of this, a load that fails below
  // has to erase it again.
  models_.set(model_id, record);

  const std::array<std::pair<const Section*, uint64_t>, 5> placed = {{
      {&sections[proxy::model::kCmdStreamBin], record->qpcmds_addr},
      {&sections[proxy::model::kNnpKernelBin], record->kernel_lib_addr},
      {&sections[proxy::model::kWeightsBin], record->weights_addr},
      {&sections[proxy::model::kParamsBin], record->params_addr},
      {&sections[proxy::model::kVpuParamsBin], record->vpu_params_addr},
  }};
  int status = ZQ_SUCCESS;
  // Zero-sized sections are skipped. The first failed write stops the loop, and its status becomes
  // the result.
  for (const auto& [section, address] : placed) {
    if (section->size != 0) {
      status = io_->buf_write(address, section->bytes, section->size, nullptr);
    }
    if (status != ZQ_SUCCESS) {
      break;
    }
  }
  // The read-back check runs only when every write succeeded. It compares each section byte for
  // byte and names the first section that differs.
  for (size_t i = 0; status == ZQ_SUCCESS && i < placed.size(); ++i) {
    const auto& [section, address] = placed[i];
    std::vector<uint8_t> back(section->size);
    if (section->size != 0) {
      status = io_->buf_read(address, back.data(), back.size(), nullptr);
    }
    if (status != ZQ_SUCCESS) {
      break;
    }
    if (section->size != 0 && std::memcmp(back.data(), section->bytes, section->size) != 0) {
      logger_->error(fmt::format("model integrity check failed for {}", section->name));
      status = ZQ_MODEL_LOAD_FAILURE;
      break;
    }
    logger_->info(fmt::format("model integrity check passed for {}, addr - {:#x}, size - {}",
                              section->name, address, section->size));
  }
  if (status != ZQ_SUCCESS) {
    // A model whose sections did not land is not loaded: a later load must try again.
    models_.erase(model_id);
  }
  return status;
}

int Oxa2Device::unload_model(uint32_t model_id) {
  // take removes the record and reports whether there was one. Nothing in device memory is
  // cleared.
  if (!models_.take(model_id)) {
    logger_->error("model not found");
    return ZQ_MODEL_INVALID_HANDLE;
  }
  return ZQ_SUCCESS;
}

int Oxa2Device::poll_packet_id(uint8_t queue_id, uint32_t until) {
  // Each queue has its own 4-byte register. For queue 2 the address is 0x10030FEC + 8 =
  // 0x10030FF4.
  const uint64_t address = kTsePacketIdRegister + 4ull * queue_id;
  // The 5000 ms bound goes through scaled_wait, as the task waits do.
  const auto deadline = std::chrono::steady_clock::now() + concurrent::scaled_wait(kPacketIdBound);
  // At least one read always happens, even if the deadline has already passed. The value of the
  // first read is not logged.
  for (bool first = true;; first = false) {
    uint32_t value = 0;
    if (const int status = io_->reg_read(address, value, nullptr); status != ZQ_SUCCESS) {
      return status;
    }
    if (!first) {
      logger_->debug(fmt::format("pkid : rdAddr-> {:#x}, rdVal-> {:#x}", address, value));
    }
    if (value == until) {
      return ZQ_SUCCESS;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      logger_->error(fmt::format("packet id {:#x} not reached, last {:#x}", until, value));
      return ZQ_INFER_TIME_OUT;
    }
  }
}

int Oxa2Device::run_inference(uint32_t model_id, const void* input, void* output) {
  const std::shared_ptr<model::Model> m = get_model(model_id);
  if (!m) {
    logger_->warning("model not found");
    return ZQ_MODEL_INVALID_HANDLE;
  }
  // A model with input size 0 writes no input. Otherwise input_size bytes are taken from `input`,
  // which must hold that many.
  int status = m->input_size == 0 ? ZQ_SUCCESS
                                  : io_->buf_write(m->input_addr, input, m->input_size, nullptr);
  if (status != ZQ_SUCCESS) {
    return status;
  }
  // Queue registers are 16 bytes apart. The eight descriptor words are all written to that one
  // register, one after the other.
  const uint64_t queue_register = kTseQueueRegister + 16ull * m->queue_id;
  const std::array<uint32_t, 8> descriptor = inference_descriptor(*m);
  for (uint32_t word : descriptor) {
    if ((status = io_->reg_write(queue_register, word, nullptr)) != ZQ_SUCCESS) {
      return status;
    }
  }
  // The descriptor is followed by a wait for the queue's packet id to read 0. Only after that are
  // the table and the kick written.
  if ((status = poll_packet_id(m->queue_id, 0)) != ZQ_SUCCESS) {
    return status;
  }
  logger_->info("last qid from cmd stream has been resetted");
  logger_->info("bin allocated addresses: ");
  logger_->info(fmt::format("\t qpcmds_addr: {:#x}", m->qpcmds_addr));
  logger_->info(fmt::format("\t kernel_lib_addr: {:#x}", m->kernel_lib_addr));
  logger_->info(fmt::format("\t weights_addr: {:#x}", m->weights_addr));
  logger_->info(fmt::format("\t ip_ddr_addr: {:#x}", m->input_addr));
  logger_->info(fmt::format("\t params_addr: {:#x}", m->params_addr));
  logger_->info(fmt::format("\t out_ddr_addr: {:#x}", m->output_addr));
  logger_->info(fmt::format("\t scratch addr : some random addr here: {:#x}", m->scratch_addr));
  logger_->info(fmt::format("\t vpu_params_addr: {:#x}", m->vpu_params_addr));

  // There are eight entries, and the first is 0, so the qpcmds address is not part of the table.
  const std::array<uint64_t, 8> table = {0,
                                         m->kernel_lib_addr,
                                         m->weights_addr,
                                         m->input_addr,
                                         m->params_addr,
                                         m->output_addr,
                                         m->scratch_addr,
                                         m->vpu_params_addr};
  // Each entry takes 8 bytes: its low 32 bits go at the entry's address and 0 goes in the next
  // word. An address such as 0x12701000 is therefore written as the pair 0x12701000 and 0.
  for (size_t i = 0; i < table.size(); ++i) {
    if ((status = io_->reg_write(kTseAddressTable + 8 * i, static_cast<uint32_t>(table[i]),
                                 nullptr)) != ZQ_SUCCESS ||
        (status = io_->reg_write(kTseAddressTable + 8 * i + 4, 0, nullptr)) != ZQ_SUCCESS) {
      return status;
    }
  }
  // The same descriptor is pushed again, this time through the kick register.
  for (uint32_t word : descriptor) {
    if ((status = io_->reg_write(kTseKick, word, nullptr)) != ZQ_SUCCESS) {
      return status;
    }
  }
  // The inference counts as complete once the queue's packet id reaches the one saved from the
  // final descriptor at load.
  if ((status = poll_packet_id(m->queue_id, m->last_packet_id)) != ZQ_SUCCESS) {
    return status;
  }
  logger_->info("command stream execution completed");
  // output_size bytes are read into `output` only after completion, and none are read when
  // output_size is 0.
  if (m->output_size != 0 &&
      (status = io_->buf_read(m->output_addr, output, m->output_size, nullptr)) != ZQ_SUCCESS) {
    return status;
  }
  logger_->info("infer_req success");
  return ZQ_SUCCESS;
}

}  // namespace vlt::zeu::oxadevice::oxa2device
