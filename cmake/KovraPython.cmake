# The Python module `kovra` (python/), built with pybind11 for the system's
# Python 3 interpreter, and its tests (tests/python, pytest through ctest).
#
# KOVRA_PYTHON is on by default when pybind11 and the interpreter's headers
# are found and this is the top-level project (a parent project that adds
# this one gets no Python module unless it asks). Debian packages:
# pybind11-dev python3-dev, and python3-pytest for the tests.
#
# The interpreter is Debian's /usr/bin/python3 unless Python_EXECUTABLE is
# given: an interpreter earlier on PATH (pyenv, a virtual environment) would
# give a module for another Python than the one the package python3-kovra
# is for.

# A parent project's build is not searched for Python at all unless it asks
# for the module.
if(DEFINED KOVRA_PYTHON)
  set(kovra_python_wanted ${KOVRA_PYTHON})
else()
  set(kovra_python_wanted ${PROJECT_IS_TOP_LEVEL})
endif()

set(kovra_python_found OFF)
if(kovra_python_wanted)
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the module is built for")
  endif()
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python 3.8 QUIET COMPONENTS Interpreter Development.Module)
  if(Python_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
  endif()
  if(Python_FOUND AND pybind11_FOUND)
    set(kovra_python_found ON)
  endif()
endif()

option(KOVRA_PYTHON "Build the Python module kovra (needs pybind11 and the Python headers)"
       ${kovra_python_found})

if(KOVRA_PYTHON AND NOT kovra_python_found)
  message(FATAL_ERROR "KOVRA_PYTHON needs pybind11 and the Python headers "
                      "(Debian: pybind11-dev python3-dev)")
elseif(NOT KOVRA_PYTHON)
  if(kovra_python_wanted AND NOT kovra_python_found)
    message(STATUS "pybind11 or the Python headers not found: the Python module is not "
                   "built (Debian: pybind11-dev python3-dev)")
  endif()
  return()
endif()

message(STATUS "The Python module is built for ${Python_EXECUTABLE} (${Python_VERSION})")

# The module is a shared object: what it links in must be position-independent.
set_property(TARGET kovra_tools PROPERTY POSITION_INDEPENDENT_CODE ON)

# NO_EXTRAS: no link-time optimisation and no stripping here; the packages
# strip, and the module is compiled like the rest of the project.
pybind11_add_module(kovra_python MODULE NO_EXTRAS python/kovra_module.cc)
set_target_properties(kovra_python PROPERTIES OUTPUT_NAME kovra
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/python)
target_link_libraries(kovra_python PRIVATE kovra_tools kovralib)
kovra_target_options(kovra_python)
# kovra_target_options links executables and shared libraries with the
# hardening's relocation flags; a module is neither to CMake.
if(KOVRA_HARDENED)
  target_link_options(kovra_python PRIVATE "LINKER:-z,relro,-z,now")
endif()
# The stubs beside the module in the build tree too, so that the tests and
# an editor pointed at the build see what an installed copy has.
configure_file(python/kovra.pyi ${PROJECT_BINARY_DIR}/python/kovra.pyi COPYONLY)

# Where the module is installed: Debian's place for the system's Python 3
# modules under /usr, the version's own dist-packages under another prefix
# (/usr/local/lib/python3.11/dist-packages is on Debian's path).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kovra_python_dir lib/python3/dist-packages)
else()
  set(kovra_python_dir
      lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages)
endif()
# Judged at every configure, so that a build configured again with another
# prefix (as for the packages) moves the module with it; a place given in
# the setting wins.
set(KOVRA_PYTHON_DIR "" CACHE STRING
    "Where the Python module is installed, under the prefix (empty: as above)")
if(KOVRA_PYTHON_DIR)
  set(KOVRA_PYTHON_INSTALL_DIR ${KOVRA_PYTHON_DIR})
else()
  set(KOVRA_PYTHON_INSTALL_DIR ${kovra_python_dir})
endif()

# The tests: pytest run by the interpreter the module is built for, on the
# module and the programs of this build.
if(KOVRA_BUILD_TESTS)
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import pytest"
                  RESULT_VARIABLE kovra_no_pytest OUTPUT_QUIET ERROR_QUIET)
  if(NOT kovra_no_pytest EQUAL 0)
    if(KOVRA_WARNINGS_AS_ERRORS)
      message(FATAL_ERROR "The Python module's tests need pytest (Debian: python3-pytest)")
    endif()
    message(STATUS "pytest not found: the Python module is not tested "
                   "(Debian: python3-pytest)")
  else()
    set(kovra_python_env
        "PYTHONPATH=$<TARGET_FILE_DIR:kovra_python>"
        "KOVRA_BIN_DIR=$<TARGET_FILE_DIR:kovra>"
        "PYTHONDONTWRITEBYTECODE=1")
    # Under AddressSanitizer the interpreter must load the sanitizer's
    # runtime before anything else, and its own allocations (which it keeps
    # to the end on purpose) are not leaks of ours.
    if(KOVRA_FUZZ OR KOVRA_SANITIZE)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                      OUTPUT_VARIABLE kovra_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT EXISTS "${kovra_asan_runtime}")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE kovra_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
      endif()
      list(APPEND kovra_python_env "LD_PRELOAD=${kovra_asan_runtime}"
           "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
    endif()
    add_test(NAME python
             COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider
                     ${PROJECT_SOURCE_DIR}/tests/python)
    set_tests_properties(python PROPERTIES ENVIRONMENT "${kovra_python_env}" TIMEOUT 300)
  endif()
endif()
