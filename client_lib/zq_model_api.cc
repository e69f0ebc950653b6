// Model functions of the zq_ interface.
#include <oxa/zq_api.h>

extern "C" {

ZQ_API bool zq_model_compare_handles(zq_model_handle_t* a, zq_model_handle_t* b) noexcept {
  return a != nullptr && b != nullptr && a->model_id == b->model_id;
}

}  // extern "C"
