# The zq_ interface and the client's sessions.
set(OXA_CLIENT_LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/zq_infer_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_model_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_placeholders.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_session_api.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_status.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_version_api.cc)
set(OXA_CLIENT_LIB_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/zq_api_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/zq_status_test.cc)
