# Run at install time: writes the installed service's proxy_config.yaml, the shipped one with the
# simulated chip's data named by its installed, absolute path.
# In: OXA_SHIPPED_CONFIG, OXA_INSTALLED_CONFIG (file to write), OXA_SIM_DATA_DIR (relative to the
# prefix, or absolute), CMAKE_INSTALL_PREFIX (the prefix in force).
if(IS_ABSOLUTE "${OXA_SIM_DATA_DIR}")
  set(sim_data "${OXA_SIM_DATA_DIR}")
else()
  set(sim_data "${CMAKE_INSTALL_PREFIX}/${OXA_SIM_DATA_DIR}")
endif()
file(READ "${OXA_SHIPPED_CONFIG}" config)
# The shipped file's opening comment speaks of the build directory.
string(REGEX REPLACE "^(#[^\n]*\n)+" "" config "${config}")
string(REGEX REPLACE ": sim-data/([^\n]*)" ": \"${sim_data}/\\1\"" config "${config}")
string(PREPEND config
  "# Configuration of OxaProxyService on the simulated Oxa-2 chips, as installed: the chips' data\n"
  "# is read from ${sim_data}.\n"
  "# Relative paths (the socket file) are resolved against the service's data directory, which it\n"
  "# changes to at start (service.md). Every key is described in configuration.md (both in the\n"
  "# installed documentation, share/doc/oxaproxy/).\n")
file(WRITE "${OXA_INSTALLED_CONFIG}" "${config}")
