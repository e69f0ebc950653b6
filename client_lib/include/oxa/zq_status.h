/* Status numbers shared by the client library, the service and every internal component. */
#ifndef OXA_ZQ_STATUS_H_
#define OXA_ZQ_STATUS_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The full table is filled in with the client library's status codes. */
typedef enum zq_status_code {
  ZQ_SUCCESS = 0,
  ZQ_OPERATION_NOT_SUPPORTED = 205,
} zq_status_code;

#ifdef __cplusplus
}
#endif

#endif /* OXA_ZQ_STATUS_H_ */
