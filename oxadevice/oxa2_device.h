// Oxa2Device: the small device runtime over one chip's IOxaIO. Register and device-memory access
// pass straight to the chip I/O; beside them a model loader with its own model map, and an
// inference path fed through two queues by a submitter and a waiter task.
//
// Thread-safe: the access operations add no lock beyond the chip I/O's; the model map and the
// queues have their own locks. init, run, exit and wait are called by the owner, in that order,
// from one thread. Owned by a std::shared_ptr (the tasks find the runtime through it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/concurrent/map.h"
#include "common/concurrent/queue.h"
#include "common/concurrent/task.h"
#include "common/logging/logger_facade.h"
#include "oxadevice/i_inference_work_item.h"
#include "oxadevice/i_oxa_device.h"
#include "oxadevice/i_oxa_io.h"
#include "proxy/lb/endpoint.h"

namespace vlt::zeu::oxadevice::oxa2device {

namespace model {

// Where one loaded model's sections lie in device memory, and what its command stream ends with.
struct Model {
  uint64_t ddr_base = 0;
  uint64_t qpcmds_addr = 0;
  uint64_t kernel_lib_addr = 0;
  uint64_t weights_addr = 0;
  uint64_t params_addr = 0;
  uint64_t vpu_params_addr = 0;
  uint64_t input_addr = 0;
  uint64_t output_addr = 0;
  uint64_t scratch_addr = 0;
  uint64_t cmd_stream_size = 0;
  uint64_t input_size = 0;
  uint64_t output_size = 0;
  uint32_t last_packet_id = 0;
  uint8_t queue_id = 0;
  uint8_t command_id = 0;
};

struct SectionSizes {
  uint64_t qpcmds = 0;
  uint64_t kernel_lib = 0;
  uint64_t weights = 0;
  uint64_t params = 0;
  uint64_t vpu_params = 0;
  uint64_t input = 0;
  uint64_t output = 0;
};

inline constexpr uint64_t kSectionAlignment = 4096;
inline constexpr uint64_t kScratchSize = 0x200000;

// Lays the sections out from `ddr_base`, each on a 4096-byte boundary in the order qpcmds,
// kernel_lib, weights, params, vpu_params, input, output, scratch; logs every size and address.
[[nodiscard]] Model layout_model_sections(uint64_t ddr_base, const SectionSizes& sizes);

}  // namespace model

// Device regions the runtime's models use.
inline constexpr uint64_t kInputRegion = 0x12700000;
inline constexpr uint64_t kOutputRegion = 0x12780000;

class Oxa2Device final : public IOxaDevice,
                         public proxy::lb::Endpoint,
                         public std::enable_shared_from_this<Oxa2Device> {
 public:
  using ItemPtr = std::shared_ptr<IInferenceWorkItem>;

  explicit Oxa2Device(std::shared_ptr<IOxaIO> io);
  ~Oxa2Device() override;
  Oxa2Device(const Oxa2Device&) = delete;
  Oxa2Device& operator=(const Oxa2Device&) = delete;

  // ---- IOxaDevice ----
  // 0; ZQ_MODEL_INVALID_MODEL_FILE for an empty or unreadable blob; ZQ_MODEL_LOAD_FAILURE when
  // a section does not read back as written; a write's or read's own status.
  int load_model(std::shared_ptr<std::vector<uint8_t>> blob) override;
  // 0; ZQ_MODEL_INVALID_HANDLE for a model that is not loaded.
  int unload_model(uint32_t model_id) override;
  // 0; ZQ_MODEL_INVALID_HANDLE for a model that is not loaded; a chip access's failure.
  int run_inference(uint32_t model_id, const void* input, void* output) override;
  uint32_t reg_read32(uint64_t address, ContextPtr context) override;
  int reg_read(uint64_t address, uint32_t& value, ContextPtr context) override;
  int reg_write(uint64_t address, uint32_t value, ContextPtr context) override;
  int buf_read(uint64_t address, void* destination, uint64_t size, ContextPtr context) override;
  int buf_write(uint64_t address, const void* source, uint64_t size, ContextPtr context) override;
  int init() override;
  int run() override;
  int exit() override;
  int wait() override;

  // ---- lb::Endpoint ----
  // Queues an inference work item for the submitter task (true); any other item, or any item
  // before init, is refused (false).
  bool submit(std::shared_ptr<proxy::lb::IWorkItem> item) override;

  [[nodiscard]] bool has_model(uint32_t model_id) const;
  [[nodiscard]] std::shared_ptr<model::Model> get_model(uint32_t model_id);

 private:
  using Self = std::weak_ptr<Oxa2Device>;
  using TaskPtr = std::shared_ptr<concurrent::Task<Self>>;
  using ItemQueue = concurrent::Queue<ItemPtr>;

  static void submitter_body(concurrent::Task<Self>::Ptr task, Self self);
  static void waiter_body(concurrent::Task<Self>::Ptr task, Self self);
  // Reads the queue's packet-id register until `done` says so or a read fails; the read's status.
  int poll_packet_id(uint8_t queue_id, uint32_t until);

  const std::shared_ptr<IOxaIO> io_;
  logger::LoggerPtr logger_;
  mutable concurrent::Map<uint32_t, std::shared_ptr<model::Model>> models_;
  std::shared_ptr<ItemQueue> infer_queue_;    // set by init
  std::shared_ptr<ItemQueue> running_queue_;  // set by init
  TaskPtr submitter_;                         // set by init
  TaskPtr waiter_;                            // set by init
  bool running_ = false;                      // between run and wait; owner's thread only
  std::string name_;
};

}  // namespace vlt::zeu::oxadevice::oxa2device
