/* The public header as a C11 program sees it: every function's signature and every record's
 * layout, checked at compile time; then, at run time, that loading the library opened no file and
 * the functions that need no service. Likewise the functions the library exports for this
 * project's own libraries (client_lib/oxa_internal_api.h). */
#define _POSIX_C_SOURCE 200809L

#include <oxa/zq_api.h>

#include "client_lib/oxa_internal_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* _Generic does not evaluate its operand, so functions built later need not link yet. */
#define SIGNATURE(fn, type) _Static_assert(_Generic(&fn, type: 1, default: 0), #fn " signature")
/* Fails the build with the message "type.field" when the field does not start at byte `at`;
   offsetof gives a compile-time constant, so the check costs nothing at run time. */
#define OFFSET(type, field, at) _Static_assert(offsetof(type, field) == (at), #type "." #field)
/* Pins the whole record, tail padding included: a field that is widened or moved changes the size
   even when every asserted offset still holds. */
#define SIZE(type, n) _Static_assert(sizeof(type) == (n), "sizeof " #type)

/* Sessions, versions, status text. */
SIGNATURE(zq_session_create_via_named_pipe, int (*)(const char*, zq_session**));
SIGNATURE(zq_session_create_via_unix_socket, int (*)(const char*, zq_session**));
/* The _with_options forms add only a trailing int*, so a declaration that mixes up the plain and
   _with_options shapes fails its own assertion. */
SIGNATURE(zq_session_create_via_unix_socket_with_options, int (*)(const char*, zq_session**, int*));
/* The TCP forms take an int between the address text and the session out-pointer, which the socket
   forms lack. */
SIGNATURE(zq_session_create_via_tcp_ipv4_socket, int (*)(const char*, int, zq_session**));
SIGNATURE(zq_session_create_via_tcp_ipv4_socket_with_options,
          int (*)(const char*, int, zq_session**, int*));
/* _Generic matches the exact pointer type, so a changed return type, a dropped const or one
   parameter more or fewer selects the default branch and stops the build. */
SIGNATURE(zq_session_close, int (*)(zq_session*));
SIGNATURE(zq_get_client_lib_version, int (*)(uint32_t*));
/* Retrieve and exchange must keep one identical signature: a record out-pointer followed by a
   uint8_t*. */
SIGNATURE(zq_retrieve_version_details, int (*)(zq_session*, zq_version_record**, uint8_t*));
SIGNATURE(zq_exchange_current_version_details, int (*)(zq_session*, zq_version_record**, uint8_t*));
SIGNATURE(zq_free_version_details, int (*)(zq_version_record*));
/* This is the only function in this group that returns a pointer rather than an int status; main
   checks its text for three codes. */
SIGNATURE(zq_stringify_status_code, const char* (*)(int));

/* Endpoints. */
SIGNATURE(zq_endpoint_get_list, int (*)(zq_session*, zq_endpoint**, int*));
SIGNATURE(zq_endpoint_get_default_group, int (*)(zq_session*, int, zq_endpoint**));
SIGNATURE(zq_endpoint_create_group, int (*)(zq_session*, zq_endpoint**, int, zq_endpoint**));
SIGNATURE(zq_endpoint_free_group, int (*)(zq_endpoint*));
SIGNATURE(zq_endpoint_check_status, int (*)(zq_session*, zq_endpoint*, int*));
SIGNATURE(zq_get_endpoint_busyness, int (*)(zq_session*, zq_endpoint*, uint8_t*));
SIGNATURE(zq_endpoint_get_statistics, int (*)(zq_session*, zq_endpoint*, zq_endpoint_stats**, int*));
SIGNATURE(zq_endpoint_get_dram_statistics,
          int (*)(zq_session*, zq_endpoint*, zq_endpoint_dram_stats**, int*));
SIGNATURE(zq_endpoint_get_hw_statistics,
          int (*)(zq_session*, zq_endpoint*, zq_endpoint_hw_stats**, int*));
/* The free functions differ in shape: plain and hw statistics take the pointer and an int, while
   DRAM statistics take only the pointer. */
SIGNATURE(zq_endpoint_free_statistics, int (*)(zq_endpoint_stats*, int));
SIGNATURE(zq_endpoint_free_hw_statistics, int (*)(zq_endpoint_hw_stats*, int));
SIGNATURE(zq_endpoint_free_dram_statistics, int (*)(zq_endpoint_dram_stats*));

/* Models. */
SIGNATURE(zq_model_get_parameters_from_file, int (*)(const char*, zq_model_t**));
SIGNATURE(zq_model_get_parameters_from_blob, int (*)(zq_blob*, zq_model_t**));
SIGNATURE(zq_model_load_from_blob,
          int (*)(zq_session*, zq_endpoint*, zq_blob*, const char*, int, zq_model_t**));
SIGNATURE(zq_model_load_from_file,
          int (*)(zq_session*, zq_endpoint*, const char*, const char*, int, zq_model_t**));
SIGNATURE(zq_model_load_from_file_with_flags,
          int (*)(zq_session*, zq_endpoint*, const char*, const char*, int, uint8_t, uint8_t,
                  zq_model_t**));
SIGNATURE(zq_model_load_from_file_with_options,
          int (*)(zq_session*, zq_endpoint*, const char*, zq_model_t**, zq_model_load_options*));
SIGNATURE(zq_model_load_from_blob_with_options,
          int (*)(zq_session*, zq_endpoint*, zq_blob*, zq_model_t**, zq_model_load_options*));
SIGNATURE(zq_model_set_llm_cfg_params,
          int (*)(zq_session*, zq_endpoint*, zq_model_t*, zq_llm_cfg_upd_req_t*));
SIGNATURE(zq_model_unload, int (*)(zq_model_t*));
SIGNATURE(zq_model_free_parameters, int (*)(zq_model_t*));
/* Returns bool, not an int status; both test programs expect false whenever either handle is null. */
SIGNATURE(zq_model_compare_handles, bool (*)(zq_model_handle_t*, zq_model_handle_t*));

/* Inference. */
SIGNATURE(zq_infer_async_with_options,
          int (*)(zq_session*, zq_endpoint*, zq_model_t*, zq_tensor_buffer*, zq_tensor_buffer*,
                  zq_infer_request**, zq_infer_options*));
/* The async and sync forms differ by one int: the sync ones carry two ints before the request
   out-pointer, the async ones one; the _with_flags forms of both add a trailing uint32_t. */
SIGNATURE(zq_infer_async, int (*)(zq_session*, zq_endpoint*, zq_model_t*, zq_tensor_buffer*,
                                  zq_tensor_buffer*, int, zq_infer_request**));
SIGNATURE(zq_infer_async_with_flags,
          int (*)(zq_session*, zq_endpoint*, zq_model_t*, zq_tensor_buffer*, zq_tensor_buffer*,
                  int, zq_infer_request**, uint32_t));
SIGNATURE(zq_infer_sync, int (*)(zq_session*, zq_endpoint*, zq_model_t*, zq_tensor_buffer*,
                                 zq_tensor_buffer*, int, int, zq_infer_request**));
SIGNATURE(zq_infer_sync_with_options,
          int (*)(zq_session*, zq_endpoint*, zq_model_t*, zq_tensor_buffer*, zq_tensor_buffer*,
                  int, zq_infer_request**, zq_infer_options*));
SIGNATURE(zq_infer_sync_with_flags,
          int (*)(zq_session*, zq_endpoint*, zq_model_t*, zq_tensor_buffer*, zq_tensor_buffer*,
                  int, int, zq_infer_request**, uint32_t));
/* The single wait takes a uint32_t where the wait for all takes an int, and only the wait for all
   has a trailing int* out-count. */
SIGNATURE(zq_infer_wait_for_completion,
          int (*)(zq_session*, zq_infer_request**, uint32_t, int, zq_infer_request**));
SIGNATURE(zq_infer_wait_for_all_completion,
          int (*)(zq_session*, zq_infer_request**, int, int, zq_infer_request**, int*));
SIGNATURE(zq_infer_get_inflight_count, int (*)(zq_session*, int*));
SIGNATURE(zq_infer_get_req_id, int (*)(zq_infer_request*, uint64_t*));
/* Takes no arguments; main and the C++ test both expect it to return -1. */
SIGNATURE(zq_get_req_id, int64_t (*)(void));
SIGNATURE(zq_infer_free, int (*)(zq_infer_request*));

/* Debug access and shared-memory buffers. */
SIGNATURE(zq_reg_read, int (*)(zq_session*, zq_endpoint*, uint32_t, uint32_t*));
SIGNATURE(zq_reg_write, int (*)(zq_session*, zq_endpoint*, uint32_t, uint32_t));
SIGNATURE(zq_mem_read, int (*)(zq_session*, zq_endpoint*, uint32_t, uint32_t*));
SIGNATURE(zq_mem_write, int (*)(zq_session*, zq_endpoint*, uint32_t, uint32_t));
/* Bulk read takes the destination as void*, bulk write the source as void**: zq_debug_api.cc
   copies from *source, so a caller passes the address of its buffer pointer. */
SIGNATURE(zq_bulk_read,
          int (*)(zq_session*, zq_endpoint*, uint32_t, uint32_t, void*, uint8_t, uint32_t*));
SIGNATURE(zq_bulk_write,
          int (*)(zq_session*, zq_endpoint*, uint32_t, uint32_t, void**, uint8_t, uint32_t*));
SIGNATURE(zq_shmfd_register, int (*)(zq_session*, int, int, int, uint64_t, zq_shm_desc**));
SIGNATURE(zq_shmfd_unregister, int (*)(zq_shm_desc*));

/* Reserved entry points. */
SIGNATURE(zq_endpoint_bringup, int (*)(zq_session*, zq_endpoint*));
/* Each reserved function is expected to return ZQ_SUCCESS without a working session; main calls
   two of them with a null session, and the C++ test calls the rest with made-up pointers. */
SIGNATURE(zq_endpoint_bringup_with_flags, int (*)(zq_session*, zq_endpoint*, uint32_t));
SIGNATURE(zq_endpoint_enter_power_state, int (*)(zq_session*, zq_endpoint*, int));
SIGNATURE(zq_endpoint_enter_power_state_with_flags,
          int (*)(zq_session*, zq_endpoint*, int, uint32_t));
SIGNATURE(zq_endpoint_takedown, int (*)(zq_session*, zq_endpoint*));
SIGNATURE(zq_endpoint_takedown_with_options_flags,
          int (*)(zq_session*, zq_endpoint*, void*, uint32_t));
SIGNATURE(zq_get_dynamic_op_size, int (*)(zq_session*, zq_infer_request*, int, uint64_t*));
SIGNATURE(zq_mem_read_with_flags, int (*)(zq_session*, zq_endpoint*, uint32_t, uint32_t*, uint32_t));
SIGNATURE(zq_model_get_loaded_endpoint_list,
          int (*)(zq_session*, zq_model_t*, zq_endpoint**, int*));
SIGNATURE(zq_model_load_from_blob_with_flags,
          int (*)(zq_session*, zq_endpoint*, zq_blob*, const char*, uint8_t, uint8_t,
                  zq_model_t**));
SIGNATURE(zq_model_load_from_file_cache,
          int (*)(zq_session*, zq_endpoint*, const char*, const char*, zq_model_t**));
SIGNATURE(zq_model_load_wait_for_completion, int (*)(zq_session*, zq_model_t*, int));
SIGNATURE(zq_register_endpoint_power_state_callback,
          int (*)(zq_session*, zq_endpoint_power_state_callback, void*));
SIGNATURE(zq_register_fault_callback, int (*)(zq_session*, zq_fault_callback, void*));
SIGNATURE(zq_session_close_abrupt, int (*)(zq_session*));
SIGNATURE(zq_session_close_with_flags, int (*)(zq_session*, uint32_t));

/* The functions for this project's own libraries. */
SIGNATURE(oxa_infer_get_response_size, int (*)(zq_infer_request*, uint64_t*));

/* Records: fields in the order given, each at its natural alignment (LP64). */
SIZE(zq_version_record, 8);
/* Size 8 with version at 4 leaves bytes 0 to 3 for whatever precedes it. */
OFFSET(zq_version_record, version, 4);

SIZE(zq_endpoint_chip_info, 32);
OFFSET(zq_endpoint_chip_info, rev, 8);
/* With word60 at 24 in a 32-byte record, it and any tail padding fill the last 8 bytes. */
OFFSET(zq_endpoint_chip_info, word60, 24);
SIZE(zq_endpoint_dram_info, 24);
OFFSET(zq_endpoint_dram_info, vendor_name, 8);
OFFSET(zq_endpoint_dram_info, word78, 16);
/* byte89 at 23 in a 24-byte record can be only one byte, and it closes the record with no padding
   after it. */
OFFSET(zq_endpoint_dram_info, byte89, 23);
SIZE(zq_endpoint_iface_info, 32);
OFFSET(zq_endpoint_iface_info, sysfs_path, 16);
OFFSET(zq_endpoint_iface_info, word104, 24);
/* chip at 8 and iface at 24 are 16 bytes apart, reserved runs from 32 up to word20 at 48, and the
   size of 56 leaves 8 bytes from word20 on. */
SIZE(zq_endpoint_info, 56);
OFFSET(zq_endpoint_info, chip, 8);
OFFSET(zq_endpoint_info, iface, 24);
OFFSET(zq_endpoint_info, reserved, 32);
OFFSET(zq_endpoint_info, word20, 48);
SIZE(zq_endpoint, 32);
OFFSET(zq_endpoint, session, 8);
/* num_ep at 16 and ep_type at 20 are at most 4 bytes each, so details at 24 owns the last 8 bytes
   of the 32. */
OFFSET(zq_endpoint, num_ep, 16);
OFFSET(zq_endpoint, ep_type, 20);
OFFSET(zq_endpoint, details, 24);

/* handle at 32 in a 40-byte record takes the final 8 bytes. */
SIZE(zq_endpoint_model_stats, 40);
OFFSET(zq_endpoint_model_stats, values, 4);
OFFSET(zq_endpoint_model_stats, input_size, 20);
OFFSET(zq_endpoint_model_stats, handle, 32);
SIZE(zq_endpoint_stats_entry, 12);
SIZE(zq_endpoint_stats, 120);
/* Each count sits before its array pointer: num_entries at 28 fills the gap before entries at 32,
   and num_models has bytes 40 to 47 before models at 48. */
OFFSET(zq_endpoint_stats, state, 8);
OFFSET(zq_endpoint_stats, temperature, 24);
OFFSET(zq_endpoint_stats, num_entries, 28);
OFFSET(zq_endpoint_stats, entries, 32);
OFFSET(zq_endpoint_stats, num_models, 40);
OFFSET(zq_endpoint_stats, models, 48);
OFFSET(zq_endpoint_stats, endpoint_again, 56);
/* dram spans 64 to 111, 48 bytes, so value5232 and value5236 get at most 4 bytes each before the
   end at 120. */
OFFSET(zq_endpoint_stats, dram, 64);
OFFSET(zq_endpoint_stats, value5232, 112);
OFFSET(zq_endpoint_stats, value5236, 116);
SIZE(zq_endpoint_dram_stats, 56);
OFFSET(zq_endpoint_dram_stats, values, 8);
/* Two count-and-pointer pairs: num_first at 20 before first at 24, and num_second at 32 before
   second at 40, which ends the record at 48. */
SIZE(zq_endpoint_hw_stats, 48);
OFFSET(zq_endpoint_hw_stats, values, 8);
OFFSET(zq_endpoint_hw_stats, num_first, 20);
OFFSET(zq_endpoint_hw_stats, first, 24);
OFFSET(zq_endpoint_hw_stats, num_second, 32);
OFFSET(zq_endpoint_hw_stats, second, 40);

SIZE(zq_blob, 32);
OFFSET(zq_blob, length, 16);
OFFSET(zq_blob, flags, 24);
SIZE(zq_model_load_options, 24);
OFFSET(zq_model_load_options, value, 8);
/* An odd offset such as 13 fits only a field with one-byte alignment. */
OFFSET(zq_model_load_options, flag2, 13);
OFFSET(zq_model_load_options, model_kind, 16);
/* blob at 40 and owns_blob at 72 leave exactly the 32 bytes asserted for zq_blob; lock runs from
   80 to the end at 144, 64 bytes. */
SIZE(zq_model_handle_t, 144);
OFFSET(zq_model_handle_t, ep_mask, 8);
OFFSET(zq_model_handle_t, model_id, 16);
OFFSET(zq_model_handle_t, reserved2, 24);
OFFSET(zq_model_handle_t, blob, 40);
OFFSET(zq_model_handle_t, owns_blob, 72);
OFFSET(zq_model_handle_t, lock, 80);
SIZE(zq_model_input_preproc, 48);
OFFSET(zq_model_input_preproc, scale, 8);
OFFSET(zq_model_input_preproc, aspect_resize, 24);
OFFSET(zq_model_input_preproc, interpolation, 28);
OFFSET(zq_model_input_preproc, isSigned, 32);
/* aspect_resize_scale at 44 is the last 4 bytes of the 48. */
OFFSET(zq_model_input_preproc, aspect_resize_scale, 44);
/* name spans 16 to at most 47 before size at 48; outer_dim takes the last 4 bytes. */
SIZE(zq_model_input, 80);
OFFSET(zq_model_input, name, 16);
OFFSET(zq_model_input, size, 48);
OFFSET(zq_model_input, outer_dim, 76);
SIZE(zq_model_output_quant, 16);
OFFSET(zq_model_output_quant, outputScale, 8);
SIZE(zq_model_output, 104);
OFFSET(zq_model_output, name, 24);
OFFSET(zq_model_output, output_buffer_size, 64);
OFFSET(zq_model_output, max_dynamic_id, 100);
SIZE(zq_llm_params, 56);
OFFSET(zq_llm_params, embedding_lookup_addr, 40);
SIZE(zq_compiler_stats, 24);
/* has_cp_layers at 120 leaves 8 bytes before the end at 128, and extra at 112 has 8 bytes of its
   own. */
SIZE(zq_model_t, 128);
OFFSET(zq_model_t, version, 24);
OFFSET(zq_model_t, name, 32);
OFFSET(zq_model_t, kind, 40);
OFFSET(zq_model_t, model_name, 48);
OFFSET(zq_model_t, value, 64);
OFFSET(zq_model_t, inputs, 72);
OFFSET(zq_model_t, num_compiler_stats, 96);
OFFSET(zq_model_t, extra, 112);
OFFSET(zq_model_t, has_cp_layers, 120);
SIZE(zq_llm_cfg_upd_req_t, 48);
OFFSET(zq_llm_cfg_upd_req_t, top_p, 4);
OFFSET(zq_llm_cfg_upd_req_t, target_prompt_pre_mcp, 28);
/* reserved takes the last 16 bytes, 32 to 47. */
OFFSET(zq_llm_cfg_upd_req_t, reserved, 32);

SIZE(zq_tensor_buffer, 32);
OFFSET(zq_tensor_buffer, kind, 24);
SIZE(zq_infer_options, 24);
OFFSET(zq_infer_options, infer_type, 4);
OFFSET(zq_infer_options, active_tokens, 8);
OFFSET(zq_infer_options, option_value, 16);
SIZE(zq_infer_stats, 104);
OFFSET(zq_infer_stats, in_xfer_time, 24);
OFFSET(zq_infer_stats, value44, 36);
/* service_data runs from 44 up to latency at 92, 48 bytes. */
OFFSET(zq_infer_stats, service_data, 44);
OFFSET(zq_infer_stats, latency, 92);
OFFSET(zq_infer_stats, value96, 100);
/* The last four asserted fields sit 8 bytes apart from 48, so llm_result has the final 8-byte slot
   before 80. */
SIZE(zq_infer_request, 80);
OFFSET(zq_infer_request, outputs, 48);
OFFSET(zq_infer_request, state, 56);
OFFSET(zq_infer_request, stats, 64);
OFFSET(zq_infer_request, llm_result, 72);
SIZE(zq_shm_desc, 48);
OFFSET(zq_shm_desc, fd, 16);
OFFSET(zq_shm_desc, size, 24);
OFFSET(zq_shm_desc, value, 40);

/* Counts failed checks; main turns any nonzero count into exit status 1. */
static int failures = 0;

/* Records a failure without stopping, so every later check still runs and prints its own line. */
static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* The library opens no file as it is loaded: a process that links it and has made no session holds
 * no descriptor of the library's, such as one on the machine's load figures. */
static void expect_no_descriptor_of_the_library(void) {
  /* Each entry here is a symbolic link named by a descriptor number that points to what the
     descriptor refers to. */
  DIR* dir = opendir("/proc/self/fd");
  struct dirent* entry = NULL;
  if (dir == NULL) {
    return; /* no /proc: nothing to look at */
  }
  while ((entry = readdir(dir)) != NULL) {
    char target[256];
    ssize_t n = 0;
    /* Skips "." and "..", and also the descriptor that opendir itself holds, which would otherwise
       be reported as a file the library left open. */
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) {
      continue;
    }
    /* readlinkat writes no terminating NUL, so one byte is kept free for it; a target longer than
       255 bytes is cut short, but the prefix checks still work on it. */
    n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
    /* A failed read, for example on a descriptor closed since readdir listed it, is skipped rather
       than counted. */
    if (n <= 0) {
      continue;
    }
    target[n] = '\0';
    /* Any descriptor on a /proc or /sys path counts as a failure, and the path itself becomes the
       failure message. */
    expect(strncmp(target, "/proc/", 6) != 0 && strncmp(target, "/sys/", 5) != 0, target);
  }
  closedir(dir);
}

int main(void) {
  uint32_t version = 0;
  zq_session* session = NULL;
  zq_endpoint endpoint;
  /* 7 is a sentinel: the last check requires that a refused call leaves it untouched. */
  uint64_t size = 7;
  memset(&endpoint, 0, sizeof(endpoint));

  /* Runs before any other library call, so the descriptors it sees are only those from loading the
     library, not from the calls below. */
  expect_no_descriptor_of_the_library();
  expect(strcmp(zq_stringify_status_code(ZQ_SUCCESS), "ZQ_SUCCESS") == 0, "status 0");
  expect(strcmp(zq_stringify_status_code(402), "ZQ_REQUEST_TIMEDOUT") == 0, "status 402");
  /* A code with no name of its own is expected to give the text "ZQ_UNKNOWN", not null. */
  expect(strcmp(zq_stringify_status_code(238), "ZQ_UNKNOWN") == 0, "status 238");
  expect(zq_get_client_lib_version(&version) == ZQ_SUCCESS && version == 0x01000101u, "version");
  expect(zq_get_client_lib_version(NULL) == ZQ_INVALID_HOST_PTR, "version null");
  expect(zq_get_req_id() == -1, "zq_get_req_id");
  expect(!zq_model_compare_handles(NULL, NULL), "compare null handles");
  /* session is still NULL here, so the reserved call has to succeed without any session. */
  expect(zq_endpoint_bringup(session, &endpoint) == ZQ_SUCCESS, "reserved entry point");
  expect(zq_session_close_abrupt(session) == ZQ_SUCCESS, "reserved close");
  expect(oxa_infer_get_response_size(NULL, &size) == ZQ_INVALID_HOST_PTR && size == 7,
         "response size of no request");
  /* Exit status 0 only if every expect passed. */
  return failures == 0 ? 0 : 1;
}
