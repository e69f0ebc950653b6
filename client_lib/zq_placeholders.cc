// Reserved entry points of the zq_ interface: kept for applications that name them; each does
// nothing, reads and writes none of its arguments and succeeds.
#include <oxa/zq_api.h>

namespace {

// Every entry point below answers through this one function, so the status they all give is set
// here once.
int reserved_entry_point() noexcept { return ZQ_SUCCESS; }

}  // namespace

extern "C" {

ZQ_API int zq_endpoint_bringup(zq_session*, zq_endpoint*) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_endpoint_bringup_with_flags(zq_session*, zq_endpoint*, uint32_t) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_endpoint_enter_power_state(zq_session*, zq_endpoint*, int) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_endpoint_enter_power_state_with_flags(zq_session*, zq_endpoint*, int,
                                                    uint32_t) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_endpoint_takedown(zq_session*, zq_endpoint*) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_endpoint_takedown_with_options_flags(zq_session*, zq_endpoint*, void*,
                                                   uint32_t) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_get_dynamic_op_size(zq_session*, zq_infer_request*, int, uint64_t*) noexcept {
  // The uint64_t out-parameter is never written: after this success it still holds whatever the
  // caller put there.
  return reserved_entry_point();
}

ZQ_API int zq_mem_read_with_flags(zq_session*, zq_endpoint*, uint32_t, uint32_t*,
                                  uint32_t) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_model_get_loaded_endpoint_list(zq_session*, zq_model_t*, zq_endpoint**,
                                             int*) noexcept {
  // Neither the endpoint array pointer nor the count is written, so a caller reading them after
  // success sees its own prior values.
  return reserved_entry_point();
}

ZQ_API int zq_model_load_from_blob_with_flags(zq_session*, zq_endpoint*, zq_blob*, const char*,
                                              uint8_t, uint8_t, zq_model_t**) noexcept {
  // The zq_model_t** output is left as the caller set it, so after success it does not point to a
  // loaded model.
  return reserved_entry_point();
}

ZQ_API int zq_model_load_from_file_cache(zq_session*, zq_endpoint*, const char*, const char*,
                                         zq_model_t**) noexcept {
  return reserved_entry_point();
}

ZQ_API int zq_model_load_wait_for_completion(zq_session*, zq_model_t*, int) noexcept {
  // Answers at once, whatever wait value the int argument carries.
  return reserved_entry_point();
}

ZQ_API int zq_register_endpoint_power_state_callback(zq_session*,
                                                     zq_endpoint_power_state_callback,
                                                     void*) noexcept {
  // The callback and its context are not stored, so they are never invoked.
  return reserved_entry_point();
}

ZQ_API int zq_register_fault_callback(zq_session*, zq_fault_callback, void*) noexcept {
  // As with the power-state callback, this callback and its context are never kept or invoked.
  return reserved_entry_point();
}

// The session is not passed to the registry, so its handle stays open and still answers
// zq_session_close.
ZQ_API int zq_session_close_abrupt(zq_session*) noexcept { return reserved_entry_point(); }

ZQ_API int zq_session_close_with_flags(zq_session*, uint32_t) noexcept {
  return reserved_entry_point();
}

}  // extern "C"
