# The install directories, relative to the prefix unless GNUInstallDirs makes them absolute (prefix
# /usr: the service's data directory is /var/lib/...), so that `--prefix` at install time moves
# the rest of the tree. OXA_INSTALL_MOVABLE is true when every one of them is relative: then the
# whole tree can be installed into another prefix (the install test does).
include(GNUInstallDirs)

set(OXA_INSTALL_SERVICE_DIR ${CMAKE_INSTALL_LIBEXECDIR}/oxaproxy)
set(OXA_INSTALL_SIM_DATA_DIR ${CMAKE_INSTALL_DATADIR}/oxaproxy/sim-data)
# The state directory is <prefix>/var, except where GNUInstallDirs places it outside the prefix
# (prefix /usr or /: /var; /opt/<name>: /var/opt/<name>).
if(CMAKE_INSTALL_FULL_LOCALSTATEDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LOCALSTATEDIR}")
  set(OXA_INSTALL_SERVICE_DATA_DIR ${CMAKE_INSTALL_LOCALSTATEDIR}/lib/Veltro/OxaInstaller/Proxy)
else()
  set(OXA_INSTALL_SERVICE_DATA_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/Veltro/OxaInstaller/Proxy)
endif()
set(OXA_INSTALL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/oxaproxy)
set(OXA_INSTALL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake)
set(OXA_INSTALL_STAGING ${CMAKE_BINARY_DIR}/install-staging)
set(OXA_INSTALL_MOVABLE TRUE)
foreach(dir CMAKE_INSTALL_BINDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR OXA_INSTALL_SERVICE_DIR
            OXA_INSTALL_SIM_DATA_DIR OXA_INSTALL_SERVICE_DATA_DIR OXA_INSTALL_DOC_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(OXA_INSTALL_MOVABLE FALSE)
  endif()
endforeach()
