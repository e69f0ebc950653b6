// The bytes a zq_blob describes, read in one place, and the common frame of the byte parsers.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <new>

#include <oxa/zq_api.h>
#include <oxa/zq_status.h>

#include "client_lib/model/model_node.h"

namespace vlt::zeu::client_lib::model {

struct BlobView {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};

inline BlobView view_of(const zq_blob& blob) {
  return {static_cast<const uint8_t*>(blob.data), blob.length};
}

// Runs parse_bytes(data, length, node) over the blob's bytes; on failure releases the node's input
// and output blocks. A null node or blob gives 243, an allocation failure `oom_status`, any other
// exception 243: the callers are noexcept.
template <typename ParseBytes>
int parse_blob_bytes(const std::shared_ptr<modelNode>& node, const zq_blob* blob, int oom_status,
                     ParseBytes parse_bytes) {
  if (node == nullptr || blob == nullptr) {
    return ZQ_MODEL_PARSE_FAILURE;
  }
  int rc = ZQ_MODEL_PARSE_FAILURE;
  try {
    const BlobView view = view_of(*blob);
    rc = parse_bytes(view.data, view.length, *node);
  } catch (const std::bad_alloc&) {
    rc = oom_status;
  } catch (const std::exception&) {
    rc = ZQ_MODEL_PARSE_FAILURE;
  }
  if (rc != ZQ_SUCCESS) {
    release_io_blocks(*node);
  }
  return rc;
}

}  // namespace vlt::zeu::client_lib::model
