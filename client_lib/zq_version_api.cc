// Version functions of the zq_ interface.
#include <oxa/zq_api.h>

#include "client_lib/protocol/wire_protocol.h"

extern "C" {

ZQ_API int zq_get_client_lib_version(uint32_t* version) noexcept {
  if (version == nullptr) {
    return ZQ_INVALID_HOST_PTR;
  }
  *version = vlt::zeu::protocol::kClientLibVersion;
  return ZQ_SUCCESS;
}

}  // extern "C"
