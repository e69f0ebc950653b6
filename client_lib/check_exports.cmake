# Compares the dynamic symbols that a shared library defines with an expected list; with
# -DSUBSET=ON only checks that each listed one is defined (a program that exports more).
# Usage: cmake -DLIB=<library> -DNM=<nm> -DEXPECTED=<list file> [-DSUBSET=ON] -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

file(STRINGS ${EXPECTED} expected_lines)
set(expected "")
foreach(line IN LISTS expected_lines)
  string(STRIP "${line}" line)
  if(line AND NOT line MATCHES "^#")
    list(APPEND expected ${line})
  endif()
endforeach()
list(SORT expected)

if(SUBSET)
  # A program exports tens of thousands of symbols (many more under a sanitizer): each listed one is
  # looked for in nm's output, instead of making a list of them all, which takes minutes in a
  # CMake script.
  set(missing "")
  foreach(name IN LISTS expected)
    string(REGEX MATCH "\n[0-9a-fA-F]+ [B-Za-z] ${name}(@|\n)" found "\n${nm_out}\n")
    if(NOT found)
      list(APPEND missing ${name})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "exported symbols differ from ${EXPECTED}\n  listed but not exported: ${missing}")
  endif()
  list(LENGTH expected n)
  message(STATUS "${n} functions exported as listed")
  return()
endif()

string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(actual "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@version]"; absolute symbols (A) name version nodes, not code.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^@ ]+)")
    if(NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND actual ${CMAKE_MATCH_2})
    endif()
  endif()
endforeach()
list(SORT actual)

set(extra "")
if(NOT SUBSET)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
endif()
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
if(extra OR missing)
  message(FATAL_ERROR "exported symbols differ from ${EXPECTED}\n  exported but not listed: ${extra}\n  listed but not exported: ${missing}")
endif()
list(LENGTH expected n)
message(STATUS "${n} functions exported as listed")
