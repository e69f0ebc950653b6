# Random numbers: per-thread generators (random.cc, also in the client library) and the process
# seed with its file (random_seed.cc, service only; linked only where referenced).
set(OXA_COMMON_RANDOM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/random.cc
  ${CMAKE_CURRENT_LIST_DIR}/random_seed.cc)
set(OXA_COMMON_RANDOM_TESTS
  ${CMAKE_CURRENT_LIST_DIR}/random_test.cc)
