# JUCE 7 from Debian's juce-modules-source, compiled exactly once into one
# static, position-independent library that Corvane, Velarium and the tests
# link.
#
#   mixloom::juce          the compiled modules with their usage requirements
#   mixloom::juce_addon    the same for a .node (JUCE_STANDALONE_APPLICATION=0)
#   mixloom::juce_program  the same for a program (JUCE_STANDALONE_APPLICATION=1)
#
# JUCE's module targets are INTERFACE libraries that carry their .cpp files as
# INTERFACE_SOURCES, so every target that linked one directly would compile the
# modules again. Only mixloom_juce links them, PRIVATE; consumers get the
# include folders, definitions and system libraries by hand below, never the
# sources.
#
# JUCE_STANDALONE_APPLICATION is read by no module source or header of 7.0.5
# (only by the plug-in client wrappers, which we do not build), so the addon
# and the program share one compiled configuration and differ only in the
# definition their own sources see.
if(TARGET mixloom_juce)
  return()
endif()

# JUCE's package file accepts only its exact version, so ask for any and check
# the major version ourselves.
find_package(JUCE CONFIG REQUIRED)
if(NOT JUCE_VERSION VERSION_GREATER_EQUAL 7 OR NOT JUCE_VERSION VERSION_LESS 8)
  message(FATAL_ERROR "JUCE 7 is required (found ${JUCE_VERSION}); install Debian's juce-modules-source")
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(MIXLOOM_JUCE_SYSTEM_LIBS REQUIRED IMPORTED_TARGET GLOBAL
  flac vorbisenc vorbisfile vorbis ogg libpng libjpeg freetype2 alsa zlib)

# JUCE adds a bare DEBUG=1 in Debug builds; that macro would rewrite
# mixloom::LogLevel::DEBUG. _DEBUG=1 alone still switches JUCE_DEBUG on.
get_target_property(_mixloom_juce_core_defs juce_core INTERFACE_COMPILE_DEFINITIONS)
string(REPLACE "DEBUG=1;_DEBUG=1" "_DEBUG=1" _mixloom_juce_core_defs "${_mixloom_juce_core_defs}")
set_target_properties(juce_core PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${_mixloom_juce_core_defs}")

set(MIXLOOM_JUCE_MODULES
  juce_core
  juce_events
  juce_data_structures
  juce_audio_basics
  juce_audio_formats
  juce_audio_devices
  juce_audio_processors
  juce_audio_utils
  juce_dsp
  juce_graphics
  juce_gui_basics
  juce_gui_extra)

add_library(mixloom_juce STATIC)
# Hidden symbols, as JUCE builds its own plug-ins: a .node that links the
# library exports none of the framework's symbols to the process.
set_target_properties(mixloom_juce PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_features(mixloom_juce PUBLIC cxx_std_17)
foreach(_module ${MIXLOOM_JUCE_MODULES})
  target_link_libraries(mixloom_juce PRIVATE juce::${_module})
endforeach()
target_compile_definitions(mixloom_juce PUBLIC
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_VST3_CAN_REPLACE_VST2=0
  JUCE_PLUGINHOST_VST3=1
  JUCE_PLUGINHOST_VST=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_PLUGINHOST_AU=0)

# What the modules ask of their users (JUCE_MODULE_AVAILABLE_*, LINUX=1,
# NDEBUG, include folders) is the transitive closure of mixloom_juce's own
# compile settings; hand that on, with the headers as system headers so our
# warning flags stay off JUCE's code.
target_compile_definitions(mixloom_juce INTERFACE
  $<TARGET_PROPERTY:mixloom_juce,COMPILE_DEFINITIONS>)
target_include_directories(mixloom_juce SYSTEM INTERFACE
  $<TARGET_PROPERTY:mixloom_juce,INCLUDE_DIRECTORIES>)

find_package(Threads REQUIRED)
target_link_libraries(mixloom_juce PUBLIC
  PkgConfig::MIXLOOM_JUCE_SYSTEM_LIBS Threads::Threads ${CMAKE_DL_LIBS} rt)

# JUCE's own sources are third-party code: their warnings are not ours.
target_compile_options(mixloom_juce PRIVATE -w)

add_library(mixloom::juce ALIAS mixloom_juce)

add_library(mixloom_juce_addon INTERFACE)
target_link_libraries(mixloom_juce_addon INTERFACE mixloom_juce)
target_compile_definitions(mixloom_juce_addon INTERFACE JUCE_STANDALONE_APPLICATION=0)
add_library(mixloom::juce_addon ALIAS mixloom_juce_addon)

add_library(mixloom_juce_program INTERFACE)
target_link_libraries(mixloom_juce_program INTERFACE mixloom_juce)
target_compile_definitions(mixloom_juce_program INTERFACE JUCE_STANDALONE_APPLICATION=1)
add_library(mixloom::juce_program ALIAS mixloom_juce_program)

# Every object of the library in one shared object that may leave nothing
# undefined: a system library missing from the list above fails the build
# here, naming the symbol, instead of failing when Node loads an addon.
file(WRITE "${CMAKE_BINARY_DIR}/mixloom_juce_link_check.cpp" "// Links the whole JUCE library; see cmake/MixloomJuce.cmake\n")
add_library(mixloom_juce_link_check SHARED "${CMAKE_BINARY_DIR}/mixloom_juce_link_check.cpp")
target_link_libraries(mixloom_juce_link_check PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,mixloom_juce>")
target_link_options(mixloom_juce_link_check PRIVATE -Wl,--no-undefined)
