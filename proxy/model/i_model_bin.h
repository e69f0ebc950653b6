// One section of a model as the service holds it on the host, and where its bytes are. Sections
// are fixed at construction: any thread may read them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/files/memory_mapped_file.h"

namespace vlt::zeu::proxy::model {

// Section kinds; the vision parser names each section by the kind's text.
enum BinType : int32_t {
  kCmdStreamBin = 0,
  kNnpKernelBin = 1,
  kWeightsBin = 2,
  kParamsBin = 3,
  kVpuParamsBin = 4,
  kVpuKernelBin = 5,
};

// Where a section's bytes are on the host.
struct proxy_model_bin_meta {
  int32_t in_memory = 1;  // 1: the section's own byte vector; 0: a memory-mapped file
  // Keeps the bytes alive: empty for an in-memory section, the mapping for a mapped one.
  std::shared_ptr<utils::MemoryMappedFile> owner;
  uint64_t size = 0;          // number of bytes
  uint64_t host_address = 0;  // address of the first byte
};

class IModelBin {
 public:
  virtual ~IModelBin() = default;
  [[nodiscard]] virtual std::string get_name() const = 0;
  [[nodiscard]] virtual int32_t get_bin_type() const = 0;
  [[nodiscard]] virtual int32_t get_bin_id() const = 0;
  // The section's bytes when they live in memory; empty for a mapped section (use the meta).
  [[nodiscard]] virtual std::shared_ptr<std::vector<uint8_t>> get_data() const = 0;
  [[nodiscard]] virtual std::shared_ptr<proxy_model_bin_meta> get_bin_meta() const = 0;
};

using ModelBins = std::vector<std::shared_ptr<IModelBin>>;

}  // namespace vlt::zeu::proxy::model
