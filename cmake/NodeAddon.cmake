# add_node_addon(<name> SOURCES <files...> [LINK <targets...>])
#
# Builds <name>.node into build/Release/, where Node's convention (and the
# host) expects native modules. Headers come from the pinned npm packages
# node-api-headers and node-addon-api, never from a Node installation, so the
# addon builds the same on every machine.
set(MIXLOOM_NODE_MODULES "${PROJECT_SOURCE_DIR}/node_modules")
set(MIXLOOM_ADDON_DIR "${PROJECT_BINARY_DIR}/Release")

foreach(_pkg node-api-headers/include node-addon-api)
  if(NOT EXISTS "${MIXLOOM_NODE_MODULES}/${_pkg}")
    message(FATAL_ERROR "${MIXLOOM_NODE_MODULES}/${_pkg} is missing: run 'npm ci' (make test does)")
  endif()
endforeach()

# The binding toolkit itself (mixloom_napi, mixloom_napi_kit) is defined in
# shared/napi.

function(add_node_addon name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    LIBRARY_OUTPUT_DIRECTORY "${MIXLOOM_ADDON_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE mixloom_napi_kit ${ARG_LINK})
  mixloom_warnings(${name})
endfunction()
