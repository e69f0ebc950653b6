# Run at install time: copies every file of OXA_SPARSE_SOURCES matching "embedded_wts_*" into
# OXA_SPARSE_DESTINATION (relative to the prefix, or absolute), keeping the holes of sparse files,
# and lists the copies in the install manifest as install(FILES) would.
if(IS_ABSOLUTE "${OXA_SPARSE_DESTINATION}")
  set(destination "$ENV{DESTDIR}${OXA_SPARSE_DESTINATION}")
else()
  set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${OXA_SPARSE_DESTINATION}")
endif()
file(GLOB sources "${OXA_SPARSE_SOURCES}/embedded_wts_*")
file(MAKE_DIRECTORY "${destination}")
foreach(source IN LISTS sources)
  get_filename_component(name "${source}" NAME)
  message(STATUS "Installing: ${destination}/${name}")
  execute_process(COMMAND cp --sparse=always --preserve=mode,timestamps "${source}" "${destination}/${name}"
                  RESULT_VARIABLE copied)
  if(NOT copied EQUAL 0)
    message(FATAL_ERROR "could not copy ${source} to ${destination}")
  endif()
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}/${name}")
endforeach()
