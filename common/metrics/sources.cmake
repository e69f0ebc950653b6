set(OXA_COMMON_METRICS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/metric_collector.cc
  ${CMAKE_CURRENT_LIST_DIR}/stage_marks.cc)
set(OXA_COMMON_METRICS_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/metric_collector_test.cc)
