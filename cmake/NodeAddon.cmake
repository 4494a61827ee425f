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

add_library(mixloom_napi INTERFACE)
target_include_directories(mixloom_napi SYSTEM INTERFACE
  "${MIXLOOM_NODE_MODULES}/node-api-headers/include"
  "${MIXLOOM_NODE_MODULES}/node-addon-api")
target_include_directories(mixloom_napi INTERFACE "${PROJECT_SOURCE_DIR}/shared/napi")
# Every C++ exception that reaches a binding entry, not only Napi::Error,
# becomes a JavaScript error: a std::bad_alloc while copying a large argument
# must fail the call, not end the host through std::terminate. An error that
# can no longer be thrown, because its environment (a worker thread) is being
# torn down, is dropped instead of ending the process.
target_compile_definitions(mixloom_napi INTERFACE NAPI_VERSION=7 NODE_ADDON_API_CPP_EXCEPTIONS
  NODE_ADDON_API_CPP_EXCEPTIONS_ALL NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS NODE_ADDON_API_DISABLE_DEPRECATED)
target_compile_options(mixloom_napi INTERFACE -fexceptions)

# The hand-over's trimming rule alone, without Node-API, for the cores that
# build the results the bindings hand over.
add_library(mixloom_handover_trim INTERFACE)
target_include_directories(mixloom_handover_trim INTERFACE "${PROJECT_SOURCE_DIR}/shared/napi")

# The binding toolkit every addon links: environment records, the settle
# guard under the promise workers, buffer hand-over, argument guards.
add_library(mixloom_napi_kit STATIC
  "${PROJECT_SOURCE_DIR}/shared/napi/ArgumentGuards.cpp"
  "${PROJECT_SOURCE_DIR}/shared/napi/BufferHandOver.cpp"
  "${PROJECT_SOURCE_DIR}/shared/napi/EnvironmentRecord.cpp"
  "${PROJECT_SOURCE_DIR}/shared/napi/GuardedAsyncWorker.cpp")
target_link_libraries(mixloom_napi_kit PUBLIC mixloom_napi)
mixloom_warnings(mixloom_napi_kit)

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
