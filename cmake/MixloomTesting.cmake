# Test registration shared by every deliverable.
#   mixloom_add_gtest(<target> SOURCES <files...> LINK <libs...> [LABELS <labels...>] [WRAPPER <command...>]
#                     [TIMEOUT <seconds>])
#     WRAPPER runs the tests (and their listing) inside a command, e.g. xvfb-run -a.
#     TIMEOUT fails a test that hangs after that many seconds (CTest's default otherwise).
#   mixloom_add_node_tests(<prefix> DIRECTORY <dir> [LABELS <labels...>] [DEPENDS <targets...>])
#
# Node test files get MIXLOOM_ADDON_DIR and MIXLOOM_FIXTURES in their
# environment, and a private HOME, so they never read the developer's files.
find_package(GTest REQUIRED)
include(GoogleTest)

set(MIXLOOM_FIXTURES "${PROJECT_BINARY_DIR}/fixtures")
find_program(MIXLOOM_NODE node REQUIRED)

function(mixloom_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINK;LABELS;WRAPPER" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_WRAPPER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_WRAPPER}")
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE MIXLOOM_FIXTURES="${MIXLOOM_FIXTURES}")
  # Test helpers that several deliverables share (testing/native).
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/testing/native")
  mixloom_warnings(${target})
  add_dependencies(${target} audio_fixtures)
  set(timeout_property)
  if(ARG_TIMEOUT)
    set(timeout_property TIMEOUT ${ARG_TIMEOUT})
  endif()
  gtest_discover_tests(${target}
    PROPERTIES ENVIRONMENT "HOME=${PROJECT_BINARY_DIR}/test-home" ${timeout_property}
    DISCOVERY_TIMEOUT 60)
  # Discovery passes each property value through a list expansion that
  # splits several labels apart, so the labels are set by a script of our own
  # that CTest reads after the discovered tests.
  set(labels unit ${ARG_LABELS})
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${label_script}"
    "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
endfunction()

function(mixloom_add_node_tests prefix)
  cmake_parse_arguments(ARG "" "DIRECTORY" "LABELS;SLOW" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS "${ARG_DIRECTORY}/*.test.mjs")
  foreach(file ${test_files})
    get_filename_component(stem "${file}" NAME_WE)
    set(test_name "${prefix}.${stem}")
    add_test(NAME ${test_name}
      COMMAND ${MIXLOOM_NODE} --test --test-reporter=spec "${file}"
      WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
    set(labels node ${ARG_LABELS})
    if(stem IN_LIST ARG_SLOW)
      list(APPEND labels slow)
    endif()
    set_tests_properties(${test_name} PROPERTIES
      LABELS "${labels}"
      ENVIRONMENT "MIXLOOM_ADDON_DIR=${MIXLOOM_ADDON_DIR};MIXLOOM_FIXTURES=${MIXLOOM_FIXTURES};HOME=${PROJECT_BINARY_DIR}/test-home")
  endforeach()
endfunction()
