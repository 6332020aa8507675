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

# Debian's hardening flags, for the build the packages are made from: AUTO,
# the default, turns them on in a top-level optimised build (Release, and
# RelWithDebInfo, the default build type, which is the -g -O2 that Debian
# builds its own packages with), judged at every configure (so that a build
# directory first configured for Debug and then for Release gets them); not
# in Debug, where _FORTIFY_SOURCE has no optimiser to work with. So the
# packages made from any optimised build are hardened, and the suite runs
# against the programs as they are packaged. A parent project's build never
# gets them from here. Not with the sanitizers, whose own checks they would
# stand in the way of.
set(KOVRA_HARDENING AUTO CACHE STRING
    "Debian's hardening flags: ON, OFF or AUTO (ON in a top-level Release, RelWithDebInfo or MinSizeRel build)")
set_property(CACHE KOVRA_HARDENING PROPERTY STRINGS AUTO ON OFF)
if(KOVRA_HARDENING STREQUAL "AUTO")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(kovra_hardening_wanted ON)
  else()
    set(kovra_hardening_wanted OFF)
  endif()
elseif(KOVRA_HARDENING)
  set(kovra_hardening_wanted ON)
else()
  set(kovra_hardening_wanted OFF)
endif()
if(kovra_hardening_wanted AND PROJECT_IS_TOP_LEVEL AND NOT KOVRA_SANITIZE AND NOT KOVRA_FUZZ
   AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(KOVRA_HARDENED ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
else()
  set(KOVRA_HARDENED OFF)
endif()

function(kovra_target_options target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(KOVRA_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(KOVRA_HARDENED)
      # -U first: some compilers define their own level, and a second
      # definition with another value is a warning.
      target_compile_options(${target} PRIVATE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
                             -fstack-protector-strong)
      set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      get_target_property(kind ${target} TYPE)
      if(kind STREQUAL "EXECUTABLE" OR kind STREQUAL "SHARED_LIBRARY")
        target_link_options(${target} PRIVATE "LINKER:-z,relro,-z,now")
      endif()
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
