/* Status numbers shared by the client library, the service and every internal component.
 * Every zq_ function returns one of these (0 is success); responses on the wire carry them too.
 * Numbers without a name here (238, 239, 247, 404, 561, 605, ...) still reach callers unchanged. */
#ifndef OXA_ZQ_STATUS_H_
#define OXA_ZQ_STATUS_H_

#include <oxa/zq_export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum zq_status_code {
  ZQ_SUCCESS = 0,

  ZQ_ENDPOINT_OUT_OF_MEMORY = 100,

  /* Errors caused by the caller's arguments or handles. */
  ZQ_RESOURCE_NOT_FOUND = 200,
  ZQ_INVALID_VALUE = 201,
  ZQ_INVALID_HOST_PTR = 202,
  ZQ_INVALID_OPERATION = 203,
  ZQ_OPERATION_NOT_PERMITTED = 204,
  ZQ_OPERATION_NOT_SUPPORTED = 205,

  ZQ_SESSION_UNIX_SOCKET_FILE_TOO_LONG = 220,
  ZQ_SESSION_INVALID_TCP_IPV4_ADDR = 221,
  ZQ_SESSION_INVALID_TCP_IPV4_PORT = 222,
  ZQ_SESSION_INVALID_HANDLE = 223,

  ZQ_ENDPOINT_INVALID_HANDLE = 230,
  ZQ_ENDPOINT_INVALID_PARAMS = 231,
  ZQ_ENDPOINT_NOT_FOUND = 232,
  ZQ_ENDPOINT_NOT_AVAILABLE = 233,
  ZQ_ENDPOINT_GROUP_INVALID = 234,
  ZQ_ENDPOINT_POWER_SWITCH_FAILURE = 235,
  ZQ_ENDPOINT_POWER_GATED = 236,
  ZQ_ENDPOINT_INVALID_POWER_STATE = 237,

  ZQ_MODEL_INVALID_PARAMS = 240,
  ZQ_MODEL_INVALID_HANDLE = 241,
  ZQ_MODEL_INVALID_MODEL_FILE = 242,
  ZQ_MODEL_PARSE_FAILURE = 243,
  ZQ_MODEL_UNSUPPORTED_VERSION = 244,
  ZQ_MODEL_CACHING_FAILURE = 245,
  ZQ_MODEL_CACHE_FETCH_FAILURE = 246,

  ZQ_INFER_INVALID_SHM_BUFFERS = 250,
  ZQ_INFER_REQUEST_INVALID_HANDLE = 251,

  /* Client and connection. */
  ZQ_CLIENT_VERSION_MISMATCH = 300,
  ZQ_CONNECTION_ERROR = 301,

  /* Host. */
  ZQ_HOST_OUT_OF_MEMORY = 400,
  ZQ_INTERNAL_ERROR = 401,
  ZQ_REQUEST_TIMEDOUT = 402,
  ZQ_SHMBUF_NOT_PERMITTED = 403,

  /* Failures on the endpoint and in model and inference processing. */
  ZQ_ENDPOINT_DMA_FAILED = 500,
  ZQ_ENDPOINT_FIRMWARE_LOAD_FAILURE = 501,
  ZQ_ENDPOINT_FIRMWARE_BOOT_FAILURE = 502,
  ZQ_ENDPOINT_NO_FIRMWARE = 503,
  ZQ_ENDPOINT_NOT_REACHABLE = 504,

  ZQ_MODEL_LOAD_FAILURE = 520,
  ZQ_MODEL_RELOAD_FAILURE = 521,

  ZQ_TENSOR_WRITE_FAILURE = 541,
  ZQ_TENSOR_READ_FAILURE = 542,

  ZQ_INFER_TIME_OUT = 560,
  ZQ_INFER_QUEUE_FULL = 563,
  ZQ_INFER_QUEUE_EMPTY = 564
} zq_status_code;

/* "ZQ_" and the name of a named value, "ZQ_UNKNOWN" for every other number. The text is constant
 * and lives as long as the library. Never null; takes no lock; callable from any thread. */
ZQ_API const char* zq_stringify_status_code(int status) ZQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* OXA_ZQ_STATUS_H_ */
