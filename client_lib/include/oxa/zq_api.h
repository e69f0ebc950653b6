/* The zq_ C interface of the Oxa-2 client library (liboxaclient.so; the service exports the same).
 * Every function may be called from any thread and never throws. All return an int status of
 * zq_status_code (0 is success) except zq_stringify_status_code, zq_model_compare_handles and
 * zq_get_req_id. Required pointers are checked first (202), then the session handle (223).
 * Records the library returns are allocated by it and released by the matching zq_ free function.
 * Records hold their fields in the order given with the natural alignment of each field. */
#ifndef OXA_ZQ_API_H_
#define OXA_ZQ_API_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include <oxa/zq_export.h>
#include <oxa/zq_status.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Sessions and versions
 * ---------------------------------------------------------------------------------------------- */

/* A session handle: opaque, only passed back. Valid until zq_session_close returns. */
typedef struct zq_session zq_session;
/* The handle of a loaded model (defined with the model records below). */
typedef struct zq_model_handle_t zq_model_handle_t;

/* One product version as the service reports it (8 bytes, the same layout as on the wire).
 * product_id: 0 "proxy", 1 "pci_driver", 2 "firmware", 3 "cnn_model", 4 "llm_model",
 * 5 "client_lib", 6 "sysapi", 0xFFFFFFFF any other product. */
typedef struct zq_version_record {
  uint32_t product_id;
  uint8_t version[4]; /* major, minor, patch, build */
} zq_version_record;

/* zq_session_create_via_named_pipe and zq_session_create_via_unix_socket are one function:
 * connect to the service at `path` (a socket file) and validate the client version. */
ZQ_API int zq_session_create_via_named_pipe(const char* path, zq_session** session) ZQ_NOEXCEPT;
ZQ_API int zq_session_create_via_unix_socket(const char* path, zq_session** session) ZQ_NOEXCEPT;
/* `option` may be null (the same as a value of 0); the value is stored and not used further. */
ZQ_API int zq_session_create_via_unix_socket_with_options(const char* path, zq_session** session,
                                                          int* option) ZQ_NOEXCEPT;
ZQ_API int zq_session_create_via_tcp_ipv4_socket(const char* ipv4_address, int port,
                                                 zq_session** session) ZQ_NOEXCEPT;
ZQ_API int zq_session_create_via_tcp_ipv4_socket_with_options(const char* ipv4_address, int port,
                                                              zq_session** session,
                                                              int* option) ZQ_NOEXCEPT;
ZQ_API int zq_session_close(zq_session* session) ZQ_NOEXCEPT;

/* Writes 0x01000101 (1.1.0.1); needs no session. */
ZQ_API int zq_get_client_lib_version(uint32_t* version) ZQ_NOEXCEPT;
/* The product versions the service knows; `*records` is freed with zq_free_version_details. */
ZQ_API int zq_retrieve_version_details(zq_session* session, zq_version_record** records,
                                       uint8_t* count) ZQ_NOEXCEPT;
/* As zq_retrieve_version_details; the service also lists this client library ("client_lib"). */
ZQ_API int zq_exchange_current_version_details(zq_session* session, zq_version_record** records,
                                               uint8_t* count) ZQ_NOEXCEPT;
ZQ_API int zq_free_version_details(zq_version_record* records) ZQ_NOEXCEPT;

/* ------------------------------------------------------------------------------------------------
 * Endpoints
 * ---------------------------------------------------------------------------------------------- */

/* Chip part of an endpoint's details. The numbers in brackets are offsets in the endpoint record
 * of the wire from which the values come; texts are owned by the session's endpoint cache. */
typedef struct zq_endpoint_chip_info {
  char* id;         /* chip.id [32] */
  char* rev;        /* chip.rev [42] */
  uint32_t word52;  /* [52] */
  uint32_t word56;  /* [56] */
  uint32_t word60;  /* [60] */
} zq_endpoint_chip_info;

typedef struct zq_endpoint_dram_info {
  uint32_t word64;   /* [64] */
  char* vendor_name; /* [68] */
  uint32_t word78;   /* low half of the u64 at [78] */
  uint8_t byte86;    /* [86] */
  uint8_t byte87;    /* [87] */
  uint8_t byte88;    /* [88] */
  uint8_t byte89;    /* [89] */
} zq_endpoint_dram_info;

typedef struct zq_endpoint_iface_info {
  uint32_t kind;    /* [92]: 1 PCIe, 2 USB, 0 not set */
  uint32_t word96;  /* [96] */
  uint32_t word100; /* [100] */
  char* sysfs_path; /* [108], set only for PCIe */
  uint32_t word104; /* [104] */
} zq_endpoint_iface_info;

/* Details of one endpoint, owned by the session's endpoint cache. */
typedef struct zq_endpoint_info {
  uint32_t word24; /* [24] */
  uint32_t word28; /* [28] */
  zq_endpoint_chip_info* chip;
  zq_endpoint_dram_info* dram;
  zq_endpoint_iface_info* iface;
  uint64_t reserved;
  uint32_t word12; /* [12] */
  uint32_t word16; /* [16] */
  uint32_t word20; /* [20] */
} zq_endpoint_info;

/* A single endpoint (one chip) or a group of endpoints.
 * ep_type: 0 single endpoint of the list; 1 default group of all endpoints; 2 default group of the
 * endpoints on PCIe; 3 default group of the endpoints on USB; 4 group made by
 * zq_endpoint_create_group. Records of kinds 0 to 3 belong to the session. */
typedef struct zq_endpoint {
  uint64_t ep_mask; /* bit 1 << id of each member */
  zq_session* session;
  int32_t num_ep;
  int32_t ep_type;
  zq_endpoint_info** details; /* num_ep pointers */
} zq_endpoint;

/* Per-model entry of an endpoint's statistics. */
typedef struct zq_endpoint_model_stats {
  uint32_t unused0;
  uint32_t values[4]; /* bytes 4 to 19 of the wire entry */
  uint32_t input_size;
  uint32_t output_size;
  uint32_t unused1;
  zq_model_handle_t* handle; /* carries the model id; see zq_model_compare_handles */
} zq_endpoint_model_stats;

/* One 12-byte entry of an endpoint's statistics, as three words. */
typedef struct zq_endpoint_stats_entry {
  uint32_t values[3];
} zq_endpoint_stats_entry;

/* Statistics of one endpoint (zq_endpoint_get_statistics). */
typedef struct zq_endpoint_stats {
  zq_endpoint* endpoint; /* the cache's record, or null */
  uint32_t state;
  uint32_t clock;
  uint32_t fixed_value;
  uint32_t zero;
  float temperature; /* degrees Celsius, mean of the two sensors */
  int32_t num_entries;
  zq_endpoint_stats_entry* entries;
  int32_t num_models;
  zq_endpoint_model_stats* models;
  zq_endpoint* endpoint_again; /* the cache's record for the second endpoint bit, or null */
  uint64_t dram[6];
  int32_t value5232;
  uint32_t value5236;
} zq_endpoint_stats;

/* DRAM statistics of one endpoint (zq_endpoint_get_dram_statistics). */
typedef struct zq_endpoint_dram_stats {
  zq_endpoint* endpoint; /* the cache's record, or null */
  uint64_t values[6];
} zq_endpoint_dram_stats;

/* Hardware statistics of one endpoint (zq_endpoint_get_hw_statistics). */
typedef struct zq_endpoint_hw_stats {
  zq_endpoint* endpoint; /* the cache's record, or null */
  int32_t values[3];
  int32_t num_first;
  float* first;
  int32_t num_second;
  float* second;
} zq_endpoint_hw_stats;

/* `*list` and `*count`: the session's endpoints (owned by the session, never freed by the caller). */
ZQ_API int zq_endpoint_get_list(zq_session* session, zq_endpoint** list, int* count) ZQ_NOEXCEPT;
/* group_type: 0 all endpoints, 1 PCIe, 2 USB. The group belongs to the session. */
ZQ_API int zq_endpoint_get_default_group(zq_session* session, int group_type,
                                         zq_endpoint** group) ZQ_NOEXCEPT;
/* A group of `count` members; freed with zq_endpoint_free_group. */
ZQ_API int zq_endpoint_create_group(zq_session* session, zq_endpoint** members, int count,
                                    zq_endpoint** group) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_free_group(zq_endpoint* group) ZQ_NOEXCEPT;
/* `*status`: 0, 1, 2 (working), 3, 4, 5 (thermally inactive), 6 (other), 7 (bad). */
ZQ_API int zq_endpoint_check_status(zq_session* session, zq_endpoint* endpoint,
                                    int* status) ZQ_NOEXCEPT;
ZQ_API int zq_get_endpoint_busyness(zq_session* session, zq_endpoint* endpoint,
                                    uint8_t* busy) ZQ_NOEXCEPT;
/* `group` may be null for all endpoints. The arrays are freed with the matching free function. */
ZQ_API int zq_endpoint_get_statistics(zq_session* session, zq_endpoint* group,
                                      zq_endpoint_stats** stats, int* count) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_get_dram_statistics(zq_session* session, zq_endpoint* group,
                                           zq_endpoint_dram_stats** stats,
                                           int* count) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_get_hw_statistics(zq_session* session, zq_endpoint* group,
                                         zq_endpoint_hw_stats** stats, int* count) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_free_statistics(zq_endpoint_stats* stats, int count) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_free_hw_statistics(zq_endpoint_hw_stats* stats, int count) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_free_dram_statistics(zq_endpoint_dram_stats* stats) ZQ_NOEXCEPT;

/* ------------------------------------------------------------------------------------------------
 * Models
 * ---------------------------------------------------------------------------------------------- */

/* A model blob. After a successful load or parameter query the model record owns `data` and frees
 * it with free(): it must come from malloc() and the caller must not free it. */
typedef struct zq_blob {
  void* data;
  uint64_t reserved; /* 0 */
  uint64_t length;   /* bytes */
  uint32_t flags;    /* must be 0 */
} zq_blob;

/* model_kind: 0 or 1 vision model, 2 LLM model, 3 LLM v2 model. */
typedef struct zq_model_load_options {
  char* model_name; /* required */
  int32_t value;    /* stored in the model record */
  uint8_t flag1;
  uint8_t flag2;
  int32_t model_kind;
} zq_model_load_options;

/* The handle of a loaded model, owned by its zq_model_t. */
struct zq_model_handle_t {
  uint64_t reserved0;
  uint64_t ep_mask; /* endpoints given at load */
  uint32_t model_id;
  uint32_t reserved1;
  uint64_t reserved2;
  uint64_t reserved3;
  zq_blob blob;
  int16_t owns_blob; /* 1: blob.data is freed with the handle */
  uint64_t lock[8];  /* the handle's mutex, managed by the library */
};

/* Pre-processing parameters of one model input. */
typedef struct zq_model_input_preproc {
  uint32_t inputQn; /* bits of an f32 */
  float* scale;     /* five values; null when depth > 3 */
  float* mean;      /* five values; null when depth > 3 */
  uint8_t aspect_resize;
  uint8_t mirror;
  uint8_t center_crop;
  uint8_t bgr2rgb;
  int32_t interpolation;
  uint8_t isSigned;
  uint32_t bpp;
  uint32_t outputScale;         /* bits of an f32 */
  uint32_t aspect_resize_scale; /* bits of an f32 */
} zq_model_input_preproc;

typedef struct zq_model_input {
  zq_model_input_preproc* preproc;
  uint32_t layer_id;
  uint32_t blob_id;
  char* name;
  char* blob_name;
  char* type;
  char* layout;
  uint32_t size;
  uint32_t width;
  uint32_t height;
  uint32_t nc;
  uint32_t depth;
  uint32_t bpp;
  uint32_t reserved;
  uint32_t outer_dim;
} zq_model_input;

/* Quantisation parameters of one model output. */
typedef struct zq_model_output_quant {
  float outputQn;
  uint8_t isStructFormat;
  uint8_t isOutputFloat;
  uint8_t isSigned;
  float outputScale;
  uint32_t offset;
} zq_model_output_quant;

/* layer_output_type: 0 classification, 1 detection, 2 semantic_segmentation, 3 other. */
typedef struct zq_model_output {
  zq_model_output_quant* quant;
  uint32_t fused_parent_id;
  uint32_t blob_id;
  uint32_t aux_value;
  char* name;
  char* blob_name;
  char* fused_parent_name;
  char* type;
  char* layout;
  uint32_t output_buffer_size;
  uint32_t width;
  uint32_t height;
  uint32_t nc;
  uint32_t depth;
  uint32_t bpp;
  uint32_t num_classes;
  uint32_t layer_output_type;
  uint32_t outer_dim;
  uint32_t max_dynamic_id;
} zq_model_output;

/* Parameters of an LLM model. */
typedef struct zq_llm_params {
  uint32_t vocab_size;
  uint32_t embedding_size;
  uint32_t input_precision;
  uint32_t output_precision;
  uint32_t max_num_tokens;
  uint32_t is_dynamic;
  uint32_t num_inputs;
  uint32_t pad_token_id;
  uint32_t eos_token_id;
  uint32_t bos_token_id;
  uint64_t embedding_lookup_addr;
  uint64_t embedding_lookup_scale_addr;
} zq_llm_params;

typedef struct zq_compiler_stats {
  char* text;
  uint64_t value;
  int32_t count;
} zq_compiler_stats;

/* A model record, freed with zq_model_free_parameters (or by a successful zq_model_unload).
 * kind: 1 vision model, 2 or 3 LLM models, 0 otherwise. */
typedef struct zq_model_t {
  zq_model_handle_t* handle;
  zq_session* session;   /* null for a parameter query */
  zq_endpoint* endpoint; /* borrowed; null for a parameter query */
  uint32_t version;      /* packed model version */
  char* name;
  uint32_t kind;
  char* model_name;
  int32_t num_inputs;
  int32_t num_outputs;
  uint32_t value;
  zq_model_input* inputs;   /* vision models only */
  zq_model_output* outputs; /* vision models only */
  zq_llm_params* llm_params; /* LLM models only */
  int32_t num_compiler_stats;
  zq_compiler_stats* compiler_stats; /* vision models only */
  char** extra;
  uint8_t has_cp_layers;
} zq_model_t;

/* Sampling configuration of an LLM model (48 bytes, the payload of its update request). */
typedef struct zq_llm_cfg_upd_req_t {
  uint32_t top_k;
  float top_p;
  float temperature;
  float repeat_penalty;
  uint32_t target_token_post_mcp;
  uint32_t target_token_pre_mcp;
  uint32_t target_prompt_post_mcp;
  uint32_t target_prompt_pre_mcp;
  uint8_t reserved[16];
} zq_llm_cfg_upd_req_t;

ZQ_API int zq_model_get_parameters_from_file(const char* path, zq_model_t** model) ZQ_NOEXCEPT;
ZQ_API int zq_model_get_parameters_from_blob(zq_blob* blob, zq_model_t** model) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_from_blob(zq_session* session, zq_endpoint* endpoint, zq_blob* blob,
                                   const char* name, int reserved,
                                   zq_model_t** model) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_from_file(zq_session* session, zq_endpoint* endpoint, const char* path,
                                   const char* name, int reserved,
                                   zq_model_t** model) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_from_file_with_flags(zq_session* session, zq_endpoint* endpoint,
                                              const char* path, const char* name, int reserved,
                                              uint8_t flag1, uint8_t flag2,
                                              zq_model_t** model) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_from_file_with_options(zq_session* session, zq_endpoint* endpoint,
                                                const char* path, zq_model_t** model,
                                                zq_model_load_options* options) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_from_blob_with_options(zq_session* session, zq_endpoint* endpoint,
                                                zq_blob* blob, zq_model_t** model,
                                                zq_model_load_options* options) ZQ_NOEXCEPT;
ZQ_API int zq_model_set_llm_cfg_params(zq_session* session, zq_endpoint* endpoint,
                                       zq_model_t* model,
                                       zq_llm_cfg_upd_req_t* config) ZQ_NOEXCEPT;
ZQ_API int zq_model_unload(zq_model_t* model) ZQ_NOEXCEPT;
ZQ_API int zq_model_free_parameters(zq_model_t* model) ZQ_NOEXCEPT;
/* True when both handles are non-null and carry the same model id. */
ZQ_API bool zq_model_compare_handles(zq_model_handle_t* a, zq_model_handle_t* b) ZQ_NOEXCEPT;

/* ------------------------------------------------------------------------------------------------
 * Inference
 * ---------------------------------------------------------------------------------------------- */

/* One input or output tensor. kind 0: `base` is host memory; kind 1: `base` is a zq_shm_desc*;
 * kind 2: `base` is a handle number as zero-terminated decimal text (socket-file sessions).
 * All tensors of one inference have the kind of the first input. */
typedef struct zq_tensor_buffer {
  void* base;
  uint64_t offset;
  uint64_t size;
  int32_t kind;
} zq_tensor_buffer;

/* infer_type: 2 prompt processing, 3 follow-up prompt processing, 4 token generation, any other
 * value a plain (vision) inference. */
typedef struct zq_infer_options {
  uint8_t enable_stats;
  int32_t infer_type;
  uint64_t active_tokens;
  int32_t option_value;
} zq_infer_options;

/* Statistics of a finished inference. */
typedef struct zq_infer_stats {
  uint32_t ep_core_clk;
  uint32_t ep_nnp_clk;
  uint32_t ep_sbp_clk;
  uint32_t ep_dram_clk;
  uint32_t hw_total_cycles;
  uint32_t hw_fp_computation_cycles;
  float in_xfer_time;          /* ms */
  float out_xfer_time;         /* ms */
  float queue_submission_time; /* ms; -1 when not measured */
  uint32_t value44;
  uint32_t value48;
  uint8_t service_data[48]; /* bytes 104 to 151 of the service's statistics block */
  float latency;            /* hw_total_cycles / ep_sbp_clk */
  uint32_t value88;
  uint32_t value96;
} zq_infer_stats;

/* The library's own record of an inference; opaque to the caller. */
typedef struct zq_infer_request_record zq_infer_request_record;

/* An inference, owned by the library until zq_infer_free.
 * state: 0 sent, 2 completed, 4 completed with an error. */
typedef struct zq_infer_request {
  zq_infer_request_record* record;
  zq_session* session;
  zq_endpoint* endpoint_given;
  zq_endpoint* endpoint; /* the endpoint that ran it, once completed */
  zq_model_t* model;
  zq_tensor_buffer* inputs;
  zq_tensor_buffer* outputs;
  int32_t state;
  zq_infer_stats* stats;
  int32_t* llm_result; /* LLM v2 models only */
} zq_infer_request;

ZQ_API int zq_infer_async_with_options(zq_session* session, zq_endpoint* endpoint,
                                       zq_model_t* model, zq_tensor_buffer* inputs,
                                       zq_tensor_buffer* outputs, zq_infer_request** request,
                                       zq_infer_options* options) ZQ_NOEXCEPT;
ZQ_API int zq_infer_async(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                          zq_tensor_buffer* inputs, zq_tensor_buffer* outputs, int reserved,
                          zq_infer_request** request) ZQ_NOEXCEPT;
/* flags: bit 15 set selects token generation, else prompt processing; bits 0-14 active tokens. */
ZQ_API int zq_infer_async_with_flags(zq_session* session, zq_endpoint* endpoint,
                                     zq_model_t* model, zq_tensor_buffer* inputs,
                                     zq_tensor_buffer* outputs, int enable_stats,
                                     zq_infer_request** request, uint32_t flags) ZQ_NOEXCEPT;
ZQ_API int zq_infer_sync(zq_session* session, zq_endpoint* endpoint, zq_model_t* model,
                         zq_tensor_buffer* inputs, zq_tensor_buffer* outputs, int timeout_ms,
                         int reserved, zq_infer_request** request) ZQ_NOEXCEPT;
ZQ_API int zq_infer_sync_with_options(zq_session* session, zq_endpoint* endpoint,
                                      zq_model_t* model, zq_tensor_buffer* inputs,
                                      zq_tensor_buffer* outputs, int timeout_ms,
                                      zq_infer_request** request,
                                      zq_infer_options* options) ZQ_NOEXCEPT;
ZQ_API int zq_infer_sync_with_flags(zq_session* session, zq_endpoint* endpoint,
                                    zq_model_t* model, zq_tensor_buffer* inputs,
                                    zq_tensor_buffer* outputs, int timeout_ms, int enable_stats,
                                    zq_infer_request** request, uint32_t flags) ZQ_NOEXCEPT;
/* `request` null waits for the next finished inference of the session, up to `timeout_ms`. */
ZQ_API int zq_infer_wait_for_completion(zq_session* session, zq_infer_request** request,
                                        uint32_t reserved, int timeout_ms,
                                        zq_infer_request** finished) ZQ_NOEXCEPT;
ZQ_API int zq_infer_wait_for_all_completion(zq_session* session, zq_infer_request** requests,
                                            int count, int timeout_ms,
                                            zq_infer_request** finished,
                                            int* finished_count) ZQ_NOEXCEPT;
ZQ_API int zq_infer_get_inflight_count(zq_session* session, int* count) ZQ_NOEXCEPT;
ZQ_API int zq_infer_get_req_id(zq_infer_request* request, uint64_t* request_id) ZQ_NOEXCEPT;
/* Always -1. */
ZQ_API int64_t zq_get_req_id(void) ZQ_NOEXCEPT;
ZQ_API int zq_infer_free(zq_infer_request* request) ZQ_NOEXCEPT;

/* ------------------------------------------------------------------------------------------------
 * Debug access and shared-memory buffers
 * ---------------------------------------------------------------------------------------------- */

ZQ_API int zq_reg_read(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                       uint32_t* value) ZQ_NOEXCEPT;
ZQ_API int zq_reg_write(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                        uint32_t value) ZQ_NOEXCEPT;
ZQ_API int zq_mem_read(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                       uint32_t* value) ZQ_NOEXCEPT;
ZQ_API int zq_mem_write(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                        uint32_t value) ZQ_NOEXCEPT;
/* `time_ms`, when not null, receives the bits of the service's f32 milliseconds. */
ZQ_API int zq_bulk_read(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                        uint32_t size, void* destination, uint8_t perf_mode,
                        uint32_t* time_ms) ZQ_NOEXCEPT;
ZQ_API int zq_bulk_write(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                         uint32_t size, void** source, uint8_t perf_mode,
                         uint32_t* time_ms) ZQ_NOEXCEPT;

/* A registered shared-memory buffer, freed by zq_shmfd_unregister. Its first 32 bits are the
 * buffer id a kind-1 tensor names. */
typedef struct zq_shm_desc {
  uint64_t buf_id; /* given by the service; 0 until it answered */
  zq_session* session;
  uint32_t fd;
  uint64_t size;
  uint64_t offset;
  uint32_t value;
} zq_shm_desc;

/* Socket-file sessions only (203 on TCP sessions). The handle stays open; the caller closes it. */
ZQ_API int zq_shmfd_register(zq_session* session, int fd, int size, int offset, uint64_t value,
                             zq_shm_desc** desc) ZQ_NOEXCEPT;
ZQ_API int zq_shmfd_unregister(zq_shm_desc* desc) ZQ_NOEXCEPT;

/* ------------------------------------------------------------------------------------------------
 * Reserved entry points: each does nothing, writes no output and returns ZQ_SUCCESS.
 * ---------------------------------------------------------------------------------------------- */

typedef void (*zq_endpoint_power_state_callback)(zq_endpoint* endpoint, int power_state,
                                                 void* user_data);
typedef void (*zq_fault_callback)(zq_endpoint* endpoint, int status, void* user_data);

ZQ_API int zq_endpoint_bringup(zq_session* session, zq_endpoint* endpoint) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_bringup_with_flags(zq_session* session, zq_endpoint* endpoint,
                                          uint32_t flags) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_enter_power_state(zq_session* session, zq_endpoint* endpoint,
                                         int power_state) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_enter_power_state_with_flags(zq_session* session, zq_endpoint* endpoint,
                                                    int power_state, uint32_t flags) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_takedown(zq_session* session, zq_endpoint* endpoint) ZQ_NOEXCEPT;
ZQ_API int zq_endpoint_takedown_with_options_flags(zq_session* session, zq_endpoint* endpoint,
                                                   void* options, uint32_t flags) ZQ_NOEXCEPT;
ZQ_API int zq_get_dynamic_op_size(zq_session* session, zq_infer_request* request,
                                  int output_index, uint64_t* size) ZQ_NOEXCEPT;
ZQ_API int zq_mem_read_with_flags(zq_session* session, zq_endpoint* endpoint, uint32_t address,
                                  uint32_t* value, uint32_t flags) ZQ_NOEXCEPT;
ZQ_API int zq_model_get_loaded_endpoint_list(zq_session* session, zq_model_t* model,
                                             zq_endpoint** endpoints, int* count) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_from_blob_with_flags(zq_session* session, zq_endpoint* endpoint,
                                              zq_blob* blob, const char* name, uint8_t flag1,
                                              uint8_t flag2, zq_model_t** model) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_from_file_cache(zq_session* session, zq_endpoint* endpoint,
                                         const char* path, const char* name,
                                         zq_model_t** model) ZQ_NOEXCEPT;
ZQ_API int zq_model_load_wait_for_completion(zq_session* session, zq_model_t* model,
                                             int timeout_ms) ZQ_NOEXCEPT;
ZQ_API int zq_register_endpoint_power_state_callback(zq_session* session,
                                                     zq_endpoint_power_state_callback callback,
                                                     void* user_data) ZQ_NOEXCEPT;
ZQ_API int zq_register_fault_callback(zq_session* session, zq_fault_callback callback,
                                      void* user_data) ZQ_NOEXCEPT;
ZQ_API int zq_session_close_abrupt(zq_session* session) ZQ_NOEXCEPT;
ZQ_API int zq_session_close_with_flags(zq_session* session, uint32_t flags) ZQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* OXA_ZQ_API_H_ */
