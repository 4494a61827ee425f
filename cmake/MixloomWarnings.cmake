# Warnings for the project's own targets only; third-party headers come in as
# system includes so their warnings stay out of our builds.
function(mixloom_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
