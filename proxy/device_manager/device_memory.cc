// The device's register and memory access with its pre-checks, the tensor transfers, and the
// model and inference contexts with the model-load request.
#include <fmt/format.h>
#include <oxa/zq_status.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "app/process_exit.h"
#include "common/logging/logger_facade.h"
#include "proxy/device_manager/device.h"
#include "proxy/model/i_model.h"
#include "proxy/tensor_manager/i_tensor_manager.h"

namespace vlt::zeu::proxy::device_manager {
namespace {

using sysapi::hif_req_t;
using sysapi::hif_rsp_t;

// Mapped sections go to the device in pieces of this size, so that no buffer write grows
// without bound.
constexpr uint64_t kModelWritePiece = 100ULL * 1024 * 1024;

// The vision model context and where the firmware finds it.
constexpr std::size_t kVisionContextSize = 204;
constexpr uint64_t kVisionContextAddress = sysapi::kHifVisionContextAddress;
// The command stream's length lives at this byte of its section.
constexpr std::size_t kCmdStreamLengthOffset = 20;
// Where the caller's model context record keeps the command stream's length.
constexpr std::size_t kRecordCmdStreamLength = 28;
constexpr uint64_t kContextMarker = 500;
// A model of this name needs a fixed extra area.
constexpr const char* kExtraAreaModel = "VIT_577";
constexpr uint64_t kExtraAreaAddress = 0x12000000;
constexpr uint32_t kExtraAreaSize = 577;
// Buffer sets described in the context.
constexpr std::size_t kContextBufferSets = 3;

// Inference contexts: 32-byte slots and the doorbell that takes a slot's index. Layout: 0 u32
// slot index, 4 u32 buffer-set index, 8 u64 input bytes, 16 u64 output address, 24 u64 input
// address.
constexpr std::size_t kInferenceContextSize = 32;
constexpr uint64_t kInferenceContextBase = 0x40001D0;
constexpr uint64_t kInferenceDoorbell = 0x0013003C;

// The answer to a model load on the matched path.
constexpr uint32_t kModelLoadWaitUs = 60000000;
constexpr std::size_t kModelLoadVerdict = 40;

// The log texts of one kind of model load; `refused` formats the firmware's refusing word.
struct ModelLoadTexts {
  const char* push_failed;
  const char* wait_failed;
  const char* loaded;
  const char* refused;
};
constexpr ModelLoadTexts kLlmLoadTexts = {
    " push to hif failed", " wait on hif failed", "received positive response for model load",
    "model load failed, received negative response for model load hif request: {:#x}"};
constexpr ModelLoadTexts kVisionLoadTexts = {"failed to push hif", "failed to wait for hif",
                                             "model load via hif succeeded",
                                             "model load via hif failed status = {:x}"};

// The outcome of a model load exchange (see Device::exchange_request): the push's or wait's
// failure, else 0 when the firmware loaded the model (or had it loaded already, which is logged
// with `logged_id`), else ZQ_MODEL_LOAD_FAILURE.
int model_load_verdict(logger::LoggerFacade& log, const std::string& name, int sent, int status,
                       const hif_rsp_t& response, uint32_t logged_id, const ModelLoadTexts& texts) {
  if (sent != 0) {
    log.error(name, texts.push_failed);
    return sent;
  }
  if (status != 0) {
    log.error(name, texts.wait_failed);
    return status;
  }
  const uint32_t verdict = response.u32(kModelLoadVerdict);
  if (verdict == sysapi::kHifStatusOk) {
    log.debug(name, texts.loaded);
    return 0;
  }
  if (verdict == sysapi::kHifStatusAlreadyLoaded) {
    log.warning(name, fmt::format("model with id {} already loaded", logged_id));
    return 0;
  }
  log.error(name, fmt::format(fmt::runtime(texts.refused), verdict));
  return ZQ_MODEL_LOAD_FAILURE;
}

// Section tensors in the order the context names them, with their log names.
struct SectionName {
  int kind;
  const char* name;
};
constexpr SectionName kSectionNames[] = {
    {model::kCmdStreamBin, "cmd_stream_addr"}, {model::kNnpKernelBin, "nnp_kernel_lib_addr"},
    {model::kWeightsBin, "weights_addr"},      {model::kParamsBin, "params_addr"},
    {model::kVpuParamsBin, "vpu_params_addr"}, {model::kVpuKernelBin, "vpu_kernel_lib_addr"},
};

template <typename T>
void put(std::array<uint8_t, kVisionContextSize>& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

uint64_t address_of(const std::shared_ptr<tensor_manager::ITensor>& tensor) {
  return tensor ? tensor->get_address() : 0;
}

}  // namespace

// ---- Pre-checked access ----

int Device::interface_failure(int status) {
  if (status != 0 && exit_on_interface_error_) {
    logger_->error(name_, "exiting proxy at interface error");
    common::app1::end_process(1);
  }
  return status;
}

int Device::reg_read(uint64_t address, uint32_t* value, ContextPtr) {
  logger_->trace(name_, ": reg_read");
  if (!is_accessible()) {
    // A chip that is not ready refuses every access a client's debug request asks for, as often
    // as it asks: its refusals' lines go through the repeated-line rule.
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, "pre checks failed rr");
    return ZQ_ENDPOINT_NOT_REACHABLE;
  }
  if (value == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  uint32_t word = 0;
  const int status = io_->reg_read(address, word, nullptr);
  *value = word;
  return interface_failure(status);
}

int Device::reg_write(uint64_t address, uint32_t value, ContextPtr) {
  logger_->trace(name_, ": reg_write");
  if (!is_accessible()) {
    OXA_LOG_REPEATED(*logger_, logger::kWarning, name_, "pre checks failed rw");
    return ZQ_ENDPOINT_NOT_REACHABLE;
  }
  return interface_failure(io_->reg_write(address, value, nullptr));
}

int Device::buf_access_checks(const char* verb, uint64_t address, const void* buffer,
                              uint64_t size) {
  logger_->trace(name_, ": buf_", verb);
  if (!is_accessible()) {
    OXA_LOG_REPEATED(
        *logger_, logger::kWarning, name_,
        fmt::format("pre checks failed, disallow buf {} addr={:x} size={:x}", verb, address, size));
    return ZQ_ENDPOINT_NOT_REACHABLE;
  }
  if (size == 0) {
    return ZQ_INVALID_VALUE;
  }
  return buffer == nullptr ? ZQ_INVALID_HOST_PTR : ZQ_SUCCESS;
}

int Device::buf_read(uint64_t address, void* buffer, uint64_t size, ContextPtr) {
  if (const int status = buf_access_checks("read", address, buffer, size); status != ZQ_SUCCESS) {
    return status;
  }
  return interface_failure(io_->buf_read(address, buffer, size, nullptr));
}

int Device::buf_write(uint64_t address, const void* buffer, uint64_t size, ContextPtr) {
  if (const int status = buf_access_checks("write", address, buffer, size); status != ZQ_SUCCESS) {
    return status;
  }
  return interface_failure(io_->buf_write(address, buffer, size, nullptr));
}


int Device::transfer_to(const std::shared_ptr<IOxaIO>& io, uint64_t address, const void* source,
                        uint64_t size) {
  return io ? io->buf_write(address, source, size, nullptr)
            : buf_write(address, source, size, nullptr);
}

int Device::transfer_from(const std::shared_ptr<IOxaIO>& io, uint64_t address, void* destination,
                          uint64_t size) {
  return io ? io->buf_read(address, destination, size, nullptr)
            : buf_read(address, destination, size, nullptr);
}

// ---- Tensor transfers ----

int Device::write_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                            std::shared_ptr<ByteVector> data, std::shared_ptr<IOxaIO> io) {
  logger_->trace(name_, ": write_to_tensor");
  if (!data || data->empty()) {
    logger_->error(name_, ": buffer is empty");
    return 1;
  }
  if (!tensor) {
    logger_->error(name_, ": tensor is empty");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  const uint64_t size = tensor->get_size();
  // The whole tensor is written from the buffer: a shorter buffer would be read past its end.
  if (data->size() < size) {
    logger_->error(name_, ": buffer of", data->size(), "bytes is shorter than the tensor of", size,
                   "bytes");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  return transfer_to(io, tensor->get_address(), data->data(), size);
}

int Device::read_from_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                             std::shared_ptr<ByteVector> data, std::shared_ptr<IOxaIO> io) {
  logger_->trace(name_, ": read_from_tensor");
  if (!tensor || !data) {
    logger_->error(name_, ": tensor or destination is empty");
    return ZQ_TENSOR_READ_FAILURE;
  }
  const uint64_t size = tensor->get_size();
  if (data->size() < size) {
    logger_->error(name_, ": destination of", data->size(), "bytes is smaller than the tensor of",
                   size, "bytes");
    return ZQ_TENSOR_READ_FAILURE;
  }
  return transfer_from(io, tensor->get_address(), data->data(), size);
}

int Device::write_model_bin_to_tensor(std::shared_ptr<tensor_manager::ITensor> tensor,
                                      std::shared_ptr<model::IModelBin> bin,
                                      std::shared_ptr<IOxaIO> io) {
  const std::shared_ptr<model::proxy_model_bin_meta> meta = bin ? bin->get_bin_meta() : nullptr;
  if (!meta) {
    logger_->error(name_, "write_model_bin_to_tensor failed, could not fetch bin_meta");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  if (meta->in_memory == 1) {
    return write_to_tensor(std::move(tensor), bin->get_data(), std::move(io));
  }
  if (meta->in_memory != 0) {
    logger_->error(name_, "write_model_bin_to_tensor failed, unknown section kind",
                   meta->in_memory);
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  const std::shared_ptr<utils::MemoryMappedFile> mapping = meta->owner;
  if (!mapping || mapping->size() == 0 || mapping->data() == nullptr) {
    logger_->error(name_, "write_model_bin_to_tensor failed, mmap_handle not proper");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  if (!tensor) {
    logger_->error(name_, ": tensor is empty");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  const uint64_t size = tensor->get_size();
  // The tensor is filled from the mapping: a shorter file would be read past its end.
  if (mapping->size() < size) {
    logger_->error(name_, "write_model_bin_to_tensor failed, mapped file of", mapping->size(),
                   "bytes is shorter than the tensor of", size, "bytes");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  const auto* source = static_cast<const uint8_t*>(mapping->data());
  const uint64_t address = tensor->get_address();
  const auto start = std::chrono::steady_clock::now();
  // Stops at the first failed piece; a length that is a whole number of pieces ends with its last
  // whole piece, not with an empty write.
  for (uint64_t offset = 0; offset < size; offset += kModelWritePiece) {
    const uint64_t length = std::min(kModelWritePiece, size - offset);
    if (const int status = transfer_to(io, address + offset, source + offset, length);
        status != 0) {
      logger_->error(name_, "write_model_bin_to_tensor failed at offset", offset, "status", status);
      return status;
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  logger_->debug(name_, "Time taken for model write: ", elapsed.count());
  return 0;
}

// ---- Contexts ----

int Device::exchange_request(const std::shared_ptr<IOxaIO>& io, const hif_req_t& request,
                             hif_rsp_t* response, int* sent) {
  if (io) {
    *sent = write_hif_req_direct(io, sysapi::kHifServiceQueue, request);
    return *sent != 0 ? *sent : read_hif_rsp_direct(io, response);
  }
  auto handle = std::make_shared<hif_handle::HifHandle>(sysapi::kHifServiceQueue,
                                                        std::make_shared<hif_req_t>(request), 0);
  *sent = push_hif_req(handle);
  if (*sent != 0) {
    return *sent;
  }
  if (const int status = wait_for_hif_resp(handle, kModelLoadWaitUs); status != 0) {
    return status;
  }
  const std::shared_ptr<hif_rsp_t> answer = handle->get_rsp();
  if (!answer) {
    return hif_handle::kHifPopFailed;
  }
  *response = *answer;
  return 0;
}

int Device::prepare_and_write_model_context(std::shared_ptr<model::model_context> context,
                                            uint32_t model_id, std::shared_ptr<model::IModel> model,
                                            std::shared_ptr<DeviceTensorList> bin_tensors,
                                            std::shared_ptr<IOxaIO> io) {
  logger_->trace(name_, ": prepare_and_write_model_context");
  if (!model) {
    logger_->error(name_, ": no model to write a context for");
    return ZQ_INVALID_VALUE;
  }
  const int32_t type = model->get_model_type();
  // Deviation: this line, the sections' and the buffer sets' are written at debug, not info: a
  // load served writes one line at info, the sub-flow's line naming the model, the chip and where
  // it landed (a client that loads and unloads in a loop would otherwise add eleven lines a load).
  logger_->debug(name_, "model type: ", type, " device_type: ", device_type_);
  hif_rsp_t response;
  int sent = 0;

  if (model::is_llm_type(type)) {
    hif_req_t request = sysapi::hif_req_llm_load();
    request.set_cmd_id(sysapi::kHifCmdIdFirst);
    const int status = exchange_request(io, request, &response, &sent);
    return model_load_verdict(*logger_, name_, sent, status, response, 0, kLlmLoadTexts);
  }

  // Vision: the six section tensors, in the order the context names them.
  const std::size_t sections = std::size(kSectionNames);
  if (!bin_tensors || bin_tensors->size() < sections ||
      std::any_of(bin_tensors->begin(), bin_tensors->begin() + sections,
                  [](const auto& tensor) { return !tensor; })) {
    logger_->error(name_, ": tensor is empty");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  uint64_t addresses[std::size(kSectionNames)] = {};
  for (const SectionName& section : kSectionNames) {
    const auto& tensor = (*bin_tensors)[section.kind];
    addresses[section.kind] = tensor->get_address();
    logger_->debug(name_, fmt::format("model_crc {} {} {:#x} size {}", model_id, section.name,
                                      addresses[section.kind], tensor->get_size()));
  }
  hif_req_t request = sysapi::hif_req_vision_load(model_id, kVisionContextAddress);
  request.set_cmd_id(model_id);

  // The command stream's length, from the stream's own header.
  const std::shared_ptr<model::ModelBins> bins = model->get_model_bins();
  const std::shared_ptr<ByteVector> stream =
      bins && !bins->empty() && bins->front() ? bins->front()->get_data() : nullptr;
  if (!stream || stream->size() < kCmdStreamLengthOffset + sizeof(uint32_t)) {
    logger_->error(name_, ": command stream too short for its length field");
    return ZQ_MODEL_LOAD_FAILURE;
  }
  uint32_t length = 0;
  std::memcpy(&length, stream->data() + kCmdStreamLengthOffset, sizeof length);
  if (!context) {
    logger_->error(name_, ": no model context record");
    return ZQ_INVALID_VALUE;
  }
  (void)context->write<uint32_t>(kRecordCmdStreamLength, length);
  const uint64_t cmd_stream = addresses[model::kCmdStreamBin];
  const uint64_t last_word = cmd_stream + length - 4;

  const std::shared_ptr<tensor_manager::ITensorManager> tensors = get_tensor_manager();
  const std::shared_ptr<tensor_manager::IOSBufferList> sets =
      tensors ? tensors->get_ios_buffers(model) : nullptr;
  if (!sets || sets->empty()) {
    logger_->info(name_, " No ios slots allocated");
    return ZQ_MODEL_LOAD_FAILURE;
  }
  logger_->debug(name_, " ios_buf_vec size: ", sets->size());
  if (sets->size() < kContextBufferSets) {
    logger_->error(name_, ": the context describes", kContextBufferSets,
                   "buffer sets, the model has", sets->size());
    return ZQ_MODEL_LOAD_FAILURE;
  }

  std::array<uint8_t, kVisionContextSize> bytes{};
  put<uint32_t>(bytes, 0, model_id);
  put<uint64_t>(bytes, 4, addresses[model::kNnpKernelBin]);
  put<uint64_t>(bytes, 12, addresses[model::kWeightsBin]);
  put<uint64_t>(bytes, 20, addresses[model::kParamsBin]);
  put<uint32_t>(bytes, 28, static_cast<uint32_t>(addresses[model::kVpuKernelBin]));
  put<uint64_t>(bytes, 32, addresses[model::kVpuParamsBin]);
  put<uint64_t>(bytes, 40, cmd_stream);
  put<uint64_t>(bytes, 48, length);
  put<uint64_t>(bytes, 56, static_cast<uint64_t>(model->get_last_sg_qid()));
  put<uint64_t>(bytes, 64, static_cast<uint64_t>(model->get_last_sg_pktid()));
  put<uint64_t>(bytes, 72, static_cast<uint64_t>(model->get_last_sg_cmdid()));
  put<uint64_t>(bytes, 80, last_word);
  for (std::size_t set = 0; set < kContextBufferSets; ++set) {
    const auto& buffers = (*sets)[set];
    const uint64_t input = buffers ? address_of(buffers->get_input_tensor()) : 0;
    const uint64_t output = buffers ? address_of(buffers->get_output_tensor()) : 0;
    const uint64_t scratch = buffers ? address_of(buffers->get_scratch_tensor()) : 0;
    logger_->debug(name_, fmt::format("model_crc {} slot no {} input addr {:#x} output addr {:#x} "
                                      "scratch addr {:#x}",
                                      model_id, set, input, output, scratch));
    put<uint64_t>(bytes, 88 + 8 * set, input);
    put<uint64_t>(bytes, 112 + 8 * set, output);
    put<uint64_t>(bytes, 136 + 8 * set, scratch);
  }
  put<uint64_t>(bytes, 184, kContextMarker);
  if (model->get_model_name() == kExtraAreaModel) {
    put<uint64_t>(bytes, 192, kExtraAreaAddress);
    put<uint32_t>(bytes, 200, kExtraAreaSize);
  }

  if (const int status = transfer_to(io, kVisionContextAddress, bytes.data(), bytes.size());
      status != 0) {
    return status;
  }
  const int status = exchange_request(io, request, &response, &sent);
  return model_load_verdict(*logger_, name_, sent, status, response, model_id, kVisionLoadTexts);
}

int Device::prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer> ios,
                                                std::shared_ptr<ByteVector> input, uint32_t,
                                                uint32_t* index) {
  logger_->trace(name_, ": prepare_and_write_inference_context");
  if (!ios || index == nullptr) {
    return ZQ_INVALID_VALUE;
  }
  const std::shared_ptr<tensor_manager::ITensor> input_tensor = ios->get_input_tensor();
  const uint64_t input_size = input_tensor ? input_tensor->get_size() : 0;
  if (input_size != 0 && (!input || input->size() < input_size)) {
    logger_->error(name_, ": input bytes shorter than the input tensor");
    return ZQ_TENSOR_WRITE_FAILURE;
  }
  const uint32_t slot = next_context_index();
  *index = slot;
  std::array<uint8_t, kInferenceContextSize> bytes{};
  const uint32_t set = static_cast<uint32_t>(ios->get_index());
  const uint64_t output = address_of(ios->get_output_tensor());
  const uint64_t input_address = address_of(input_tensor);
  std::memcpy(bytes.data(), &slot, 4);
  std::memcpy(bytes.data() + 4, &set, 4);
  std::memcpy(bytes.data() + 8, &input_size, 8);
  std::memcpy(bytes.data() + 16, &output, 8);
  std::memcpy(bytes.data() + 24, &input_address, 8);
  int status = buf_write((slot + kInferenceContextBase) * kInferenceContextSize, bytes.data(),
                         bytes.size(), nullptr);
  // A zero-sized input area has nothing to write.
  if (status == 0 && input_size != 0) {
    status = buf_write(input_address, input->data(), input_size, nullptr);
  }
  if (status == 0) {
    status = reg_write(kInferenceDoorbell, slot, nullptr);
  }
  return status;
}

}  // namespace vlt::zeu::proxy::device_manager
