# Packages made with CPack: `cpack -G DEB` in the build directory gives one
# Debian package with the programs, the library, the headers and the
# documentation. Configure the build with -DCMAKE_INSTALL_PREFIX=/usr and
# -DCMAKE_BUILD_TYPE=Release for a package that follows Debian's layout.

set(KOVRA_PACKAGE_MAINTAINER "kovra developers <kovra@example.org>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR "kovra developers")
set(CPACK_PACKAGE_CONTACT "${KOVRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "library and tools for the data files of a bulletin-board installation")
set(CPACK_PACKAGE_DESCRIPTION
    "kovra reads and writes the fixed-record data files that the nodes of a
multi-node bulletin-board installation share, locking exactly the bytes
each transfer moves. The package holds the command kovra, which sets one
node's security level, the tools kovra-mkinstall (makes an installation),
kovra-counters (raises and shows user and conference counters), kovra-dump
(prints records by field), kovra-check (checks and mends an installation),
kovra-locks (lists who holds what), kovra-backup (copies a running
installation), kovra-restore (puts a backup back, undoably) and kovra-set
(changes a record's fields by name), the C++20 library libkovra with its headers, and CMake and
pkg-config files for programs built on it.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KOVRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# Debian wants its copyright file and a compressed changelog in the package's
# documentation directory; they are added to the staged tree only, since a
# plain `cmake --install` has LICENSE for that.
file(STRINGS packaging/debian/changelog kovra_changelog_head LIMIT_COUNT 1)
if(NOT kovra_changelog_head MATCHES "^kovra \\(${PROJECT_VERSION}\\) ")
  set(kovra_message "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}")
  if(KOVRA_WARNINGS_AS_ERRORS)
    message(FATAL_ERROR "${kovra_message}")
  endif()
  message(WARNING "${kovra_message}")
endif()
set(KOVRA_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(KOVRA_DEBIAN_DOCDIR ${CMAKE_INSTALL_DOCDIR})
if(NOT IS_ABSOLUTE "${KOVRA_DEBIAN_DOCDIR}")
  set(KOVRA_DEBIAN_DOCDIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${KOVRA_DEBIAN_DOCDIR}")
endif()
configure_file(cmake/debian_docs.cmake.in ${PROJECT_BINARY_DIR}/debian_docs.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/debian_docs.cmake)

include(CPack)
