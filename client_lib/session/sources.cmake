# Sessions and requests, the session registry. Their sources join the client library's own list;
# their tests, with the transport tests that need a live connection, run against the fake service
# of testing/ in client_session_test. Tests that assert the process's first session number and
# request id run in a binary of their own.
list(APPEND OXA_CLIENT_LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/client_call.cc
  ${CMAKE_CURRENT_LIST_DIR}/request.cc
  ${CMAKE_CURRENT_LIST_DIR}/process_fork.cc
  ${CMAKE_CURRENT_LIST_DIR}/session.cc
  ${CMAKE_CURRENT_LIST_DIR}/session_registry.cc)

oxa_add_tests(client_session_test
  SOURCES
    ${OXA_CLIENT_TRANSPORTER_CONNECTION_TESTS}
    ${CMAKE_CURRENT_LIST_DIR}/process_fork_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/request_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/session_registry_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../zq_session_api_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/connection_test_support.cc
  DEPS oxa::client_lib oxa::client_log oxa::fake_proxy_server oxa::stderr_capture
  LABELS unit concurrency)

oxa_add_tests(client_session_ids_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/first_ids_test.cc
  DEPS oxa::client_lib oxa::client_log oxa::fake_proxy_server
  LABELS unit concurrency)
