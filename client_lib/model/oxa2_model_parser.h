// Parser of vision-model blobs (the FlatBuffers model buffer). Keeps no per-parse state: one object
// may parse on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client_lib/model/i_model_parser.h"

namespace vlt::zeu::client_lib::model {

class Oxa2ModelParser final : public IModelParser {
 public:
  explicit Oxa2ModelParser(std::string name, VersionTableLoader load_table = {});

  [[nodiscard]] std::string get_instance_name() const override { return name_; }

  // Verifies the blob, then fills `node`: 0, 243 (not a well-formed model buffer, no io table or
  // version, a duplicate tensor or layer id, a layer without its tensor, a size that is not
  // positive or does not fit), 244 (version not allowed for "cnn_model") or 400. On failure the
  // node's blocks are released.
  [[nodiscard]] int parse(std::shared_ptr<modelNode> node, const zq_blob* blob) override;

  // Releases the input/output records and size arrays.
  void free(modelNode* node) override;

  // The work of parse over (data, length), without the release on failure.
  [[nodiscard]] int parse_model_header(const uint8_t* data, uint64_t length, modelNode& node) const;

 private:
  std::string name_;
  VersionTableLoader load_table_;
};

}  // namespace vlt::zeu::client_lib::model
