# Files: paths, whole-file reads, JSON files, read-only memory-mapped files, files opened for a
# client with its rights, whole reads and writes at a position of an open file, and whether a
# socket has bytes waiting unread (unread_bytes.h).
set(OXA_COMMON_FILES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/file_system.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_user.cc
  ${CMAKE_CURRENT_LIST_DIR}/memory_mapped_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/positioned_io.cc)
set(OXA_COMMON_FILES_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/file_system_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/file_user_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/memory_mapped_file_test.cc)
