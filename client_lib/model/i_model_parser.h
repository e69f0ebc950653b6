// The interface of the client-side model parsers. Parser objects keep no per-parse state, so one
// object may be used by several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <oxa/zq_api.h>

#include "client_lib/model/model_node.h"
#include "common/utils/version.h"

namespace vlt::zeu::client_lib::model {

// Fills a version table: the built-in one unless a test supplies another.
using VersionTableLoader = std::function<void(utils::VersionTable&)>;

// `load` itself, or the built-in table's loader when `load` is empty.
inline VersionTableLoader or_builtin_table(VersionTableLoader load) {
  if (load) {
    return load;
  }
  return [](utils::VersionTable& table) { utils::load_version_table(table); };
}

class IModelParser {
 public:
  virtual ~IModelParser() = default;

  // The parser's name as the factory gave it.
  [[nodiscard]] virtual std::string get_instance_name() const = 0;

  // Fills `node` from `blob` (the model file's bytes, or for the LLM parser the file's path).
  // Returns 0, 243 ZQ_MODEL_PARSE_FAILURE, 244 ZQ_MODEL_UNSUPPORTED_VERSION or 400
  // ZQ_HOST_OUT_OF_MEMORY. Never throws.
  [[nodiscard]] virtual int parse(std::shared_ptr<modelNode> node, const zq_blob* blob) = 0;

  // Releases every block a parse allocated into `node` and clears the pointers; null is ignored.
  virtual void free(modelNode* node) = 0;
};

}  // namespace vlt::zeu::client_lib::model
