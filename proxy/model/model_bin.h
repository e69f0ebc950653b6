// The two kinds of model section: bytes copied into memory, and a memory-mapped file. Immutable
// after construction; any thread may read them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "proxy/model/i_model_bin.h"

namespace vlt::zeu::proxy::model {

// Name, kind, id and descriptor of a section.
class ModelBinBase : public IModelBin {
 public:
  [[nodiscard]] std::string get_name() const override { return name_; }
  [[nodiscard]] int32_t get_bin_type() const override { return bin_type_; }
  [[nodiscard]] int32_t get_bin_id() const override { return bin_id_; }
  [[nodiscard]] std::shared_ptr<proxy_model_bin_meta> get_bin_meta() const override {
    return meta_;
  }

 protected:
  ModelBinBase(std::string name, int32_t bin_type, int32_t bin_id,
               std::shared_ptr<proxy_model_bin_meta> meta);

 private:
  std::string name_;
  int32_t bin_type_;
  int32_t bin_id_;
  std::shared_ptr<proxy_model_bin_meta> meta_;
};

class ModelBin final : public ModelBinBase {
 public:
  // `data` becomes the section's own bytes (an empty vector when null).
  ModelBin(std::string name, int32_t bin_type, int32_t bin_id,
           std::shared_ptr<std::vector<uint8_t>> data);

  [[nodiscard]] std::shared_ptr<std::vector<uint8_t>> get_data() const override { return data_; }

 private:
  struct NonNull {};
  ModelBin(std::string name, int32_t bin_type, int32_t bin_id,
           std::shared_ptr<std::vector<uint8_t>> data, NonNull);

  std::shared_ptr<std::vector<uint8_t>> data_;
};

class MMapModelBin final : public ModelBinBase {
 public:
  MMapModelBin(std::string name, int32_t bin_type, int32_t bin_id,
               std::shared_ptr<utils::MemoryMappedFile> mapping);

  // Empty: the bytes are reached through the descriptor.
  [[nodiscard]] std::shared_ptr<std::vector<uint8_t>> get_data() const override { return nullptr; }
};

}  // namespace vlt::zeu::proxy::model
