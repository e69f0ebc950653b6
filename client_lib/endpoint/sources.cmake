# Endpoints and their cache, debug access and shared-memory buffers: their sources join the client
# library's own list; their tests run against the fake service of testing/ in client_endpoint_test.
list(APPEND OXA_CLIENT_LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/service_call.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_endpoints.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_endpoint.cc
  ${CMAKE_CURRENT_LIST_DIR}/../shm/shm_registry.cc)
