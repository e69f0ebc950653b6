/* Functions of the client library outside its zq_ interface, for this project's own libraries
 * (veltro-llm): liboxaclient.so and the service export them beside the zq_ functions, but they
 * are not installed and not for applications. C and C++; thread-safe as the zq_ functions are,
 * and like them they never throw. */
#pragma once

#include <oxa/zq_api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The payload bytes the request's answer carried (its outputs, then the 152-byte statistics
 * block); 0 before its answer was taken by a wait, or when it completed without one. 0, or
 * ZQ_INVALID_HOST_PTR for a null pointer and for a request the library does not hold (released,
 * or never handed out). */
ZQ_API int oxa_infer_get_response_size(zq_infer_request* request, uint64_t* size) ZQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif
