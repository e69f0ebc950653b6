# The client transport over libuv: the libuv wrapper, payloads, transceiver and connectors.
set(OXA_CLIENT_TRANSPORTER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/libuv.cc
  ${CMAKE_CURRENT_LIST_DIR}/oxa_payload.cc)
set(OXA_CLIENT_TRANSPORTER_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/libuv_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/oxa_payload_test.cc)
