// The device runtime's view of one chip: register and device-memory access over the chip's
// IOxaIO, a small model loader and inference path, and the runtime's own tasks. Implementations
// say which threads may call what.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "oxadevice/i_oxa_io.h"

namespace vlt::zeu::oxadevice::oxa2device {

class IOxaDevice {
 public:
  using ContextPtr = IOxaIO::ContextPtr;

  virtual ~IOxaDevice() = default;

  // Writes the vision-model blob's sections into device memory and checks them: 0, or a status.
  virtual int load_model(std::shared_ptr<std::vector<uint8_t>> blob) = 0;
  virtual int unload_model(uint32_t model_id) = 0;
  // Runs one inference of a loaded model: the model's input size of bytes from `input`, its
  // output size of bytes into `output`.
  virtual int run_inference(uint32_t model_id, const void* input, void* output) = 0;
  // The register's value, or 0xFFFFFFFF when the read fails.
  virtual uint32_t reg_read32(uint64_t address, ContextPtr context) = 0;
  // The chip I/O's operations, their results unchanged.
  virtual int reg_read(uint64_t address, uint32_t& value, ContextPtr context) = 0;
  virtual int reg_write(uint64_t address, uint32_t value, ContextPtr context) = 0;
  virtual int buf_read(uint64_t address, void* destination, uint64_t size, ContextPtr context) = 0;
  virtual int buf_write(uint64_t address, const void* source, uint64_t size,
                        ContextPtr context) = 0;
  // Makes the runtime's queues and tasks / starts / stops / waits for its tasks; 0.
  virtual int init() = 0;
  virtual int run() = 0;
  virtual int exit() = 0;
  virtual int wait() = 0;
};

}  // namespace vlt::zeu::oxadevice::oxa2device
