# -DMIXLOOM_SANITIZE=address;undefined or -DMIXLOOM_SANITIZE=thread
set(MIXLOOM_SANITIZE "" CACHE STRING "Sanitizers to build with (address;undefined or thread)")

if(MIXLOOM_SANITIZE)
  list(JOIN MIXLOOM_SANITIZE "," _mixloom_sanitizers)
  if("thread" IN_LIST MIXLOOM_SANITIZE AND "address" IN_LIST MIXLOOM_SANITIZE)
    message(FATAL_ERROR "The thread sanitizer cannot be combined with the address sanitizer")
  endif()
  add_compile_options(-fsanitize=${_mixloom_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_mixloom_sanitizers})
  message(STATUS "Sanitizers: ${_mixloom_sanitizers}")
endif()
