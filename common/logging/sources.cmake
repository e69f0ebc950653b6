# Logging: the facade seam and thread names (common), the spdlog registry (common_log).
set(OXA_COMMON_LOGGING_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/thread_name.cc)
set(OXA_COMMON_LOGGING_LOG_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/logger_factory.cc)
set(OXA_COMMON_LOGGING_TEST_SUPPORT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cc)
set(OXA_COMMON_LOGGING_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/logger_facade_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/logger_factory_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/printable_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/repeated_line_test.cc)
