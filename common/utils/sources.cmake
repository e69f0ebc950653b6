# Utilities of the common runtime: version table, bounded copies, data comparison, AES decryption,
# transfer-engine descriptor lengths.
set(OXA_COMMON_UTILS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/aes.cc
  ${CMAKE_CURRENT_LIST_DIR}/bounded_copy.cc
  ${CMAKE_CURRENT_LIST_DIR}/data_comparison.cc
  ${CMAKE_CURRENT_LIST_DIR}/tse_descriptor.cc
  ${CMAKE_CURRENT_LIST_DIR}/version.cc)
set(OXA_COMMON_UTILS_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/aes_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/bounded_copy_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/data_comparison_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/version_test.cc)
