# The client transport over libuv: the libuv wrapper, payloads, the loop thread, connectors,
# transporter and transceiver.
set(OXA_CLIENT_TRANSPORTER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/connection_address.cc
  ${CMAKE_CURRENT_LIST_DIR}/descriptor_ledger.cc
  ${CMAKE_CURRENT_LIST_DIR}/libuv.cc
  ${CMAKE_CURRENT_LIST_DIR}/oxa_payload.cc
  ${CMAKE_CURRENT_LIST_DIR}/tcp_liveness.cc
  ${CMAKE_CURRENT_LIST_DIR}/trace_dump.cc
  ${CMAKE_CURRENT_LIST_DIR}/uv_connector.cc
  ${CMAKE_CURRENT_LIST_DIR}/uv_event_loop.cc
  ${CMAKE_CURRENT_LIST_DIR}/uv_transceiver.cc
  ${CMAKE_CURRENT_LIST_DIR}/uv_transporter.cc)
set(OXA_CLIENT_TRANSPORTER_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/connection_address_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/libuv_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/oxa_payload_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/tcp_liveness_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/trace_dump_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/uv_event_loop_test.cc)
# Tests that connect to a fake service (built into client_session_test, see session/sources.cmake).
set(OXA_CLIENT_TRANSPORTER_CONNECTION_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/uv_transporter_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/uv_transceiver_test.cc)
