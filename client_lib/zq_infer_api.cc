// Inference functions of the zq_ interface.
#include <oxa/zq_api.h>

extern "C" {

ZQ_API int64_t zq_get_req_id(void) noexcept { return -1; }

}  // extern "C"
