# Debian packages made with CPack: `cpack -G DEB` in the build directory gives
# two, split as Debian splits a library with its programs, and a third for
# the Python module when it is built:
#   kovra          the programs, their manual pages and completion, the
#                  documentation, and libkovra.so.N in a shared build;
#   libkovra-dev   the headers, the static library (or the shared library's
#                  link), and the CMake and pkg-config files;
#   python3-kovra  the Python module kovra and its type stubs.
# Configure the build with -DCMAKE_INSTALL_PREFIX=/usr for packages that
# follow Debian's layout; an optimised build (Release, or the default
# RelWithDebInfo) is built with Debian's hardening flags (KOVRA_HARDENING).

set(KOVRA_PACKAGE_MAINTAINER "kovra developers <kovra-dev@lists.kovra.dev>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR "kovra developers")
set(CPACK_PACKAGE_CONTACT "${KOVRA_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kovra_runtime kovra_development)
if(KOVRA_PYTHON)
  list(APPEND CPACK_COMPONENTS_ALL kovra_python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOVRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# The programs' names as the build knows them, so that a new tool is named
# in the description without a word here.
list(JOIN KOVRA_TOOLS ", " kovra_tool_list)
set(kovra_about
    "kovra reads and writes the fixed-record data files that the nodes of a
multi-node bulletin-board installation share, locking exactly the bytes
each transfer moves.")

set(CPACK_DEBIAN_KOVRA_RUNTIME_PACKAGE_NAME kovra)
set(CPACK_DEBIAN_KOVRA_RUNTIME_PACKAGE_SECTION utils)
# Debian's lines of description are at most 80 characters; CPack does not
# wrap them.
function(kovra_wrap_text text out)
  string(REPLACE " " ";" words "${text}")
  set(wrapped "")
  set(line "")
  foreach(word ${words})
    string(LENGTH "${line} ${word}" length)
    if(line AND length GREATER 72)
      string(APPEND wrapped "${line}\n")
      set(line "${word}")
    elseif(line)
      string(APPEND line " ${word}")
    else()
      set(line "${word}")
    endif()
  endforeach()
  set(${out} "${wrapped}${line}" PARENT_SCOPE)
endfunction()

kovra_wrap_text("This package holds the command kovra, which sets one node's \
security level, and the operator's tools ${kovra_tool_list}, each with its manual page \
and bash completion." kovra_programs_text)
set(CPACK_DEBIAN_KOVRA_RUNTIME_DESCRIPTION
    "tools for the data files of a multi-node bulletin-board installation
${kovra_about}
.
${kovra_programs_text}")

set(CPACK_DEBIAN_KOVRA_DEVELOPMENT_PACKAGE_NAME libkovra-dev)
set(CPACK_DEBIAN_KOVRA_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(BUILD_SHARED_LIBS)
  # The link libkovra.so leads to the library that the package kovra holds.
  set(CPACK_DEBIAN_KOVRA_DEVELOPMENT_PACKAGE_DEPENDS "kovra (= ${PROJECT_VERSION})")
  set(kovra_library_kind "the link to the shared library of the package kovra")
else()
  set(kovra_library_kind "the static library")
endif()
kovra_wrap_text("This package holds what programs built on the library need: its \
headers, ${kovra_library_kind}, and CMake and pkg-config files." kovra_dev_text)
set(CPACK_DEBIAN_KOVRA_DEVELOPMENT_DESCRIPTION
    "C++20 library for the data files of a bulletin-board installation
${kovra_about}
.
${kovra_dev_text}")

if(KOVRA_PYTHON)
  set(CPACK_DEBIAN_KOVRA_PYTHON_PACKAGE_NAME python3-kovra)
  set(CPACK_DEBIAN_KOVRA_PYTHON_PACKAGE_SECTION python)
  # An extension module is for one version of the interpreter.
  math(EXPR kovra_python_next_minor "${Python_VERSION_MINOR} + 1")
  set(kovra_python_depends
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${kovra_python_next_minor})")
  if(BUILD_SHARED_LIBS)
    string(APPEND kovra_python_depends ", kovra (= ${PROJECT_VERSION})")
  endif()
  set(CPACK_DEBIAN_KOVRA_PYTHON_PACKAGE_DEPENDS "${kovra_python_depends}")
  kovra_wrap_text("This package holds the Python 3 module kovra: the installation's \
records as mappings by field name, holds as context managers, the name indexes, \
the counters, the message-header search, the node queues and the text reader, \
each locking as every node does, and its type stubs for editors." kovra_python_text)
  set(CPACK_DEBIAN_KOVRA_PYTHON_DESCRIPTION
      "Python 3 module for the data files of a bulletin-board installation
${kovra_about}
.
${kovra_python_text}")
endif()

# Each Debian package begins its description with a summary of its own: the
# first line above. CPack puts the project's summary in front of every
# component's description unless it is CPack's default one, so it is left
# at that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

# Debian wants its copyright file and a compressed changelog in each
# package's documentation directory; they are added to the staged trees
# only, since a plain `cmake --install` has LICENSE for that.
file(STRINGS packaging/debian/changelog kovra_changelog_head LIMIT_COUNT 1)
if(NOT kovra_changelog_head MATCHES "^kovra \\(${PROJECT_VERSION}\\) ")
  set(kovra_message "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}")
  if(KOVRA_WARNINGS_AS_ERRORS)
    message(FATAL_ERROR "${kovra_message}")
  endif()
  message(WARNING "${kovra_message}")
endif()
set(KOVRA_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(KOVRA_DEBIAN_DOCROOT ${CMAKE_INSTALL_DATAROOTDIR}/doc)
if(NOT IS_ABSOLUTE "${KOVRA_DEBIAN_DOCROOT}")
  set(KOVRA_DEBIAN_DOCROOT "${CPACK_PACKAGING_INSTALL_PREFIX}/${KOVRA_DEBIAN_DOCROOT}")
endif()
# component=package pairs, for the script.
set(KOVRA_DEBIAN_PACKAGES
    "kovra_runtime=kovra;kovra_development=libkovra-dev")
if(KOVRA_PYTHON)
  list(APPEND KOVRA_DEBIAN_PACKAGES "kovra_python=python3-kovra")
endif()
configure_file(cmake/debian_docs.cmake.in ${PROJECT_BINARY_DIR}/debian_docs.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian_docs.cmake)

include(CPack)
