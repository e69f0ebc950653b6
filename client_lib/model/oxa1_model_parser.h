// Parser of the legacy model format: a JSON description in the first 64 KiB of the file, plain or
// enciphered with the model-header key. Keeps no per-parse state: one object may parse on several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client_lib/model/i_model_parser.h"

namespace vlt::zeu::client_lib::model {

// Bytes of the file that hold the header text (padded with NUL bytes).
inline constexpr std::size_t kLegacyHeaderSize = 65536;

class Oxa1ModelParser final : public IModelParser {
 public:
  explicit Oxa1ModelParser(std::string name);

  [[nodiscard]] std::string get_instance_name() const override { return name_; }

  // Fills `node` from the header; returns 0 or 243 (the node's blocks are then released).
  [[nodiscard]] int parse(std::shared_ptr<modelNode> node, const zq_blob* blob) override;

  // The same release as the vision parser's.
  void free(modelNode* node) override;

  // The work of parse over (data, length), without the release on failure.
  [[nodiscard]] int parse_model_header(const uint8_t* data, uint64_t length, modelNode& node) const;

 private:
  std::string name_;
};

}  // namespace vlt::zeu::client_lib::model
