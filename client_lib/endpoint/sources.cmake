# Endpoints and their cache, debug access and shared-memory buffers: their sources join the client
# library's own list; their tests run against the fake service of testing/ in client_endpoint_test.
list(APPEND OXA_CLIENT_LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/endpoint_conversions.cc
  ${CMAKE_CURRENT_LIST_DIR}/service_call.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_endpoints.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_endpoint.cc
  ${CMAKE_CURRENT_LIST_DIR}/../shm/descriptor_passing.cc
  ${CMAKE_CURRENT_LIST_DIR}/../shm/shm_registry.cc
  ${CMAKE_CURRENT_LIST_DIR}/../zq_debug_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/../zq_endpoint_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/../zq_shm_api.cc)

oxa_add_tests(client_endpoint_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../broken_service_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/endpoint_conversions_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/endpoint_test_support.cc
    ${CMAKE_CURRENT_LIST_DIR}/zq_endpoint_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../inference/inference_test_support.cc
    ${CMAKE_CURRENT_LIST_DIR}/../session/connection_test_support.cc
    ${CMAKE_CURRENT_LIST_DIR}/../shm/descriptor_passing_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../zq_debug_api_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../zq_endpoint_api_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../zq_shm_api_test.cc
  DEPS oxa::client_lib oxa::client_log oxa::fake_proxy_server oxa::stderr_capture oxa::modelgen
  # untrusted: the answers of a broken service, and the records of lost and closed sessions given to
  # the calls, meet the AddressSanitizer pass on every machine.
  LABELS unit concurrency untrusted)

# A service whose host vanishes, in network namespaces of the test's own: a binary of its own, whose
# library loop thread is made in the peers' namespace by its first session.
oxa_add_tests(client_vanished_service_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../vanished_service_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../inference/inference_test_support.cc
  DEPS oxa::client_lib oxa::client_log oxa::fake_proxy_server oxa::modelgen oxa::two_hosts
  LABELS unit)
