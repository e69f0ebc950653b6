# Install rules (`cmake --install build [--prefix P]`), included last by the root CMakeLists.txt;
# the directories are set by OxaInstallDirs.cmake:
#   <libexecdir>/oxaproxy/         OxaProxyService and the proxy_config.yaml it reads beside itself
#   <bindir>/OxaProxyService       a link to it (the service finds itself through /proc/self/exe)
#   <datadir>/oxaproxy/sim-data/   the simulated chip's firmware, DDR files and model fixtures
#   <localstatedir>/lib/Veltro/OxaInstaller/Proxy/log_info/
#                                  the service's data directory with the firmware message tables
#   <libdir>/liboxaclient.so.1, libveltro-llm.so.1, their CMake packages and pkg-config files
#   <includedir>/oxa/, <includedir>/veltro-llm/llm/   the public headers
#   <datadir>/doc/oxaproxy/        the docs, and the example sources with a CMakeLists.txt of their own
#                                  and the LLM example's configuration for the installed tree
include(CMakePackageConfigHelpers)

# --- The service -------------------------------------------------------------------------------
install(TARGETS OxaProxyService RUNTIME DESTINATION ${OXA_INSTALL_SERVICE_DIR})

# bin/OxaProxyService links to the executable by a relative path, so the tree stays movable.
file(RELATIVE_PATH service_from_bin /${CMAKE_INSTALL_BINDIR} /${OXA_INSTALL_SERVICE_DIR}/OxaProxyService)
file(MAKE_DIRECTORY ${OXA_INSTALL_STAGING}/bin)
file(CREATE_LINK ${service_from_bin} ${OXA_INSTALL_STAGING}/bin/OxaProxyService SYMBOLIC)
install(FILES ${OXA_INSTALL_STAGING}/bin/OxaProxyService DESTINATION ${CMAKE_INSTALL_BINDIR})

# The shipped configurations of the service and of the LLM example name files relative to the
# build directory; the installed ones name the installed files by absolute path, which is known
# only once the prefix is.
install(CODE "
  set(OXA_SHIPPED_CONFIG \"${PROJECT_SOURCE_DIR}/conf_mgmnt/proxy_config.yaml\")
  set(OXA_EXAMPLE_CONFIG \"${PROJECT_SOURCE_DIR}/examples/llm_chat.json\")
  set(OXA_STAGING \"${OXA_INSTALL_STAGING}\")
  set(OXA_SIM_DATA_DIR \"${OXA_INSTALL_SIM_DATA_DIR}\")
  set(OXA_SERVICE_DATA_DIR \"${OXA_INSTALL_SERVICE_DATA_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_configs.cmake\")")
install(FILES ${OXA_INSTALL_STAGING}/proxy_config.yaml DESTINATION ${OXA_INSTALL_SERVICE_DIR})

# The simulated chip's data. The LLM embedding tables are sparse files of up to a gigabyte that
# hold a few megabytes: they are copied keeping their holes, which install(DIRECTORY) would fill.
install(DIRECTORY ${CMAKE_BINARY_DIR}/sim-data/ DESTINATION ${OXA_INSTALL_SIM_DATA_DIR}
        PATTERN "embedded_wts_*" EXCLUDE)
install(CODE "
  set(OXA_SPARSE_SOURCES \"${CMAKE_BINARY_DIR}/sim-data/models\")
  set(OXA_SPARSE_DESTINATION \"${OXA_INSTALL_SIM_DATA_DIR}/models\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_sparse_files.cmake\")")

# The service reads ./log_info in its data directory (docs/service.md), where it also writes its
# firmware logs.
install(DIRECTORY ${CMAKE_BINARY_DIR}/sim-data/log_info DESTINATION ${OXA_INSTALL_SERVICE_DATA_DIR})

# --- The libraries, their headers, CMake packages and pkg-config files ---------------------------
install(TARGETS oxaclient
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/oxa)
install(TARGETS veltro-llm
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veltro-llm/llm)

# Read by the package templates (cmake/packages/).
get_target_property(OXA_CLIENT_VERSION oxaclient VERSION)
get_target_property(OXA_CLIENT_SOVERSION oxaclient SOVERSION)
get_target_property(VELTRO_LLM_VERSION veltro-llm VERSION)
get_target_property(VELTRO_LLM_SOVERSION veltro-llm SOVERSION)

# pkg-config files find the prefix from their own folder when the directories are relative.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(OXA_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(OXA_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(OXA_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(OXA_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()

foreach(package oxaclient veltro-llm)
  set(version ${OXA_CLIENT_VERSION})
  if(package STREQUAL "veltro-llm")
    set(version ${VELTRO_LLM_VERSION})
  endif()
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/packages/${package}-config.cmake.in
    ${OXA_INSTALL_STAGING}/${package}-config.cmake
    INSTALL_DESTINATION ${OXA_INSTALL_PACKAGE_DIR}/${package}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(${OXA_INSTALL_STAGING}/${package}-config-version.cmake
    VERSION ${version} COMPATIBILITY SameMajorVersion)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/packages/${package}.pc.in
                 ${OXA_INSTALL_STAGING}/${package}.pc @ONLY)
  install(FILES
    ${OXA_INSTALL_STAGING}/${package}-config.cmake
    ${OXA_INSTALL_STAGING}/${package}-config-version.cmake
    DESTINATION ${OXA_INSTALL_PACKAGE_DIR}/${package})
  install(FILES ${OXA_INSTALL_STAGING}/${package}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# --- Docs and examples --------------------------------------------------------------------------
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${OXA_INSTALL_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${OXA_INSTALL_DOC_DIR})
file(GLOB example_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/examples/*.c ${PROJECT_SOURCE_DIR}/examples/*.cpp
  ${PROJECT_SOURCE_DIR}/examples/*.json)
list(FILTER example_sources EXCLUDE REGEX "/llm_chat\\.json$")
install(FILES ${example_sources} ${OXA_INSTALL_STAGING}/llm_chat.json
        DESTINATION ${OXA_INSTALL_DOC_DIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/packages/examples-CMakeLists.txt
        DESTINATION ${OXA_INSTALL_DOC_DIR}/examples RENAME CMakeLists.txt)
