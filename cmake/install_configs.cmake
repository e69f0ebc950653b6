# Run at install time: writes into OXA_STAGING the installed copies of the two configurations that
# name files of the tree, with those files named by their installed, absolute paths:
#   proxy_config.yaml  the service's (OXA_SHIPPED_CONFIG): the simulated chip's data
#   llm_chat.json      the LLM example's (OXA_EXAMPLE_CONFIG): the service's socket file and the
#                      scripted model
# In: those two, OXA_SIM_DATA_DIR and OXA_SERVICE_DATA_DIR (relative to the prefix, or absolute),
# CMAKE_INSTALL_PREFIX (the prefix in force).
foreach(dir SIM_DATA_DIR SERVICE_DATA_DIR)
  if(IS_ABSOLUTE "${OXA_${dir}}")
    set(${dir} "${OXA_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${OXA_${dir}}")
  endif()
endforeach()

file(READ "${OXA_SHIPPED_CONFIG}" config)
# The shipped file's opening comment speaks of the build directory.
string(REGEX REPLACE "^(#[^\n]*\n)+" "" config "${config}")
string(REGEX REPLACE ": sim-data/([^\n]*)" ": \"${SIM_DATA_DIR}/\\1\"" config "${config}")
string(PREPEND config
  "# Configuration of OxaProxyService on the simulated Oxa-2 chips, as installed: the chips' data\n"
  "# is read from ${SIM_DATA_DIR}.\n"
  "# Relative paths (the socket file) are resolved against the service's data directory, which it\n"
  "# changes to at start (service.md). Every key is described in configuration.md (both in the\n"
  "# installed documentation, share/doc/oxaproxy/).\n")
file(WRITE "${OXA_STAGING}/proxy_config.yaml" "${config}")

file(READ "${OXA_EXAMPLE_CONFIG}" config)
string(REPLACE "\"oxa_proxy.sock\"" "\"${SERVICE_DATA_DIR}/oxa_proxy.sock\"" config "${config}")
string(REPLACE "\"sim-data/" "\"${SIM_DATA_DIR}/" config "${config}")
file(WRITE "${OXA_STAGING}/llm_chat.json" "${config}")
