// Parser of LLM model files: reads the 60396-byte parameter header of the file the blob names.
// Keeps no per-parse state: one object may parse on several threads at once.
#pragma once

#include <memory>
#include <string>

#include "client_lib/model/i_model_parser.h"

namespace vlt::zeu::client_lib::model {

class LLMModelParser final : public IModelParser {
 public:
  explicit LLMModelParser(std::string name, VersionTableLoader load_table = {});

  [[nodiscard]] std::string get_instance_name() const override { return name_; }

  // The blob holds the file's path: its text up to the first NUL, never past the blob's length.
  // Fills name "llm_model", one input and one output (two inputs for a dynamic v1 header) and the
  // model type: 3 for the v2 magic, 2 for a dynamic v1 header, otherwise unchanged. Returns 0, 243
  // (file missing or shorter than the header) or 244 (version not allowed for "llm_model"; the
  // header block stays in the node until free).
  [[nodiscard]] int parse(std::shared_ptr<modelNode> node, const zq_blob* blob) override;

  // Releases the header block.
  void free(modelNode* node) override;

 private:
  std::string name_;
  VersionTableLoader load_table_;
};

}  // namespace vlt::zeu::client_lib::model
