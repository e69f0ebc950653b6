# Inference: the submission of inferences, their completion from the response and the waits.
# The sources join the client library's own list; the tests run against the fake service of
# testing/ in client_inference_test (the zq_ inference functions' tests included).
list(APPEND OXA_CLIENT_LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/completion.cc
  ${CMAKE_CURRENT_LIST_DIR}/infer_stats.cc
  ${CMAKE_CURRENT_LIST_DIR}/infer_submit.cc
  ${CMAKE_CURRENT_LIST_DIR}/inference.cc
  ${CMAKE_CURRENT_LIST_DIR}/tensor_payload.cc)

oxa_add_tests(client_inference_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/api_guard_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/infer_stats_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/infer_submit_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tensor_payload_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../zq_infer_api_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/inference_test_support.cc
  DEPS oxa::client_lib oxa::client_log oxa::fake_proxy_server oxa::stderr_capture oxa::modelgen
  LABELS unit concurrency)
