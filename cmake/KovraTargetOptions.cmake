# Compile and link options for the project's own targets, applied per target
# so that nothing leaks into a parent project that adds this one with
# add_subdirectory, nor into the targets of the packages found here.
#
# Warnings are always reported; they are errors only in a development build
# (KOVRA_DEVELOPER at the top level), so that a newer or older compiler's
# new warning never breaks the build of someone who only uses the library.

if(KOVRA_DEVELOPER AND PROJECT_IS_TOP_LEVEL)
  set(KOVRA_WARNINGS_AS_ERRORS ON)
else()
  set(KOVRA_WARNINGS_AS_ERRORS OFF)
endif()

function(kovra_target_options target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(KOVRA_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(KOVRA_FUZZ)
      # Coverage for libFuzzer in every target; the fuzz targets themselves
      # link the fuzzer's main (tests/fuzz).
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                             -fno-sanitize-recover=all -fno-omit-frame-pointer)
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    elseif(KOVRA_SANITIZE)
      target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                             -fno-sanitize-recover=all -fno-omit-frame-pointer)
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
  endif()
endfunction()
