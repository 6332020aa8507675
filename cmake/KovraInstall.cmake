# Installation in the GNU layout: programs in bin, the library and its CMake
# and pkg-config files under lib, the headers under include/kovra, manual
# pages in man1, bash completion, and the licence with the documentation.
#
# Two components, one for each Debian package: kovra_runtime (the programs
# with their manual pages and completion, the documentation, and the shared
# library when there is one) and kovra_development (the headers, the static
# library or the shared library's link, the CMake and pkg-config files).
# Their names carry the project's, so as not to meet a parent project's.
#
# Links (KOVRA, the completion names, KOVRA.1) are made in the build tree and
# installed as files, so that they are listed in install_manifest.txt and go
# into packages like everything else.

set(KOVRA_LINK_DIR ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${KOVRA_LINK_DIR}/bin ${KOVRA_LINK_DIR}/completions
     ${KOVRA_LINK_DIR}/man1)

# Library, headers, CMake package.
install(TARGETS kovralib EXPORT kovraTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kovra_development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kovra_runtime
                NAMELINK_COMPONENT kovra_development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kovra_runtime)
# The POSIX realisation's own headers (lib/core/posix_*.h) are the
# platform's insides, for its units and their tests: not installed.
install(DIRECTORY lib/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kovra
        COMPONENT kovra_development FILES_MATCHING PATTERN "*.h"
        PATTERN "posix_*.h" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/include/kovra/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kovra COMPONENT kovra_development)
install(EXPORT kovraTargets NAMESPACE kovra::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kovra COMPONENT kovra_development)
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/kovraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kovraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kovra)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kovraConfigVersion.cmake
  COMPATIBILITY ${KOVRA_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/kovraConfig.cmake
              ${PROJECT_BINARY_DIR}/kovraConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kovra COMPONENT kovra_development)

# pkg-config: written at install time for the prefix actually installed to.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KOVRA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  set(KOVRA_PC_DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(KOVRA_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KOVRA_PC_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KOVRA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(KOVRA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(KOVRA_PC_PREFIX "@KOVRA_PC_PREFIX@")  # filled in at install time
set(KOVRA_PC_TEMPLATE ${PROJECT_BINARY_DIR}/pkgconfig/kovra.pc.in)
set(KOVRA_PC_OUTPUT ${PROJECT_BINARY_DIR}/pkgconfig/kovra.pc)
configure_file(cmake/kovra.pc.in ${KOVRA_PC_TEMPLATE} @ONLY)
configure_file(cmake/install_pkgconfig.cmake.in
               ${PROJECT_BINARY_DIR}/pkgconfig/install_pkgconfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/pkgconfig/install_pkgconfig.cmake
        COMPONENT kovra_development)

# Programs, and KOVRA as a link to kovra.
install(TARGETS kovra ${KOVRA_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT kovra_runtime)
file(CREATE_LINK kovra ${KOVRA_LINK_DIR}/bin/KOVRA SYMBOLIC)
install(FILES ${KOVRA_LINK_DIR}/bin/KOVRA DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT kovra_runtime)

# Manual pages, compressed as Debian ships them; every installed program must
# have one.
find_program(KOVRA_GZIP gzip)
set(KOVRA_MAN_PAGES "")
foreach(program kovra ${KOVRA_TOOLS})
  set(page ${PROJECT_SOURCE_DIR}/man/${program}.1)
  if(NOT EXISTS ${page})
    if(KOVRA_WARNINGS_AS_ERRORS)
      message(FATAL_ERROR "${program} has no manual page man/${program}.1")
    endif()
    message(WARNING "${program} has no manual page man/${program}.1")
    continue()
  endif()
  if(KOVRA_GZIP)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${program}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${KOVRA_GZIP} -9 -n -c ${page} > ${PROJECT_BINARY_DIR}/man/${program}.1.gz
      DEPENDS ${page} VERBATIM)
    list(APPEND KOVRA_MAN_PAGES ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  else()
    list(APPEND KOVRA_MAN_PAGES ${page})
  endif()
endforeach()
add_custom_target(kovra_man ALL DEPENDS ${KOVRA_MAN_PAGES})
install(FILES ${KOVRA_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT kovra_runtime)
if(KOVRA_GZIP)
  file(CREATE_LINK kovra.1.gz ${KOVRA_LINK_DIR}/man1/KOVRA.1.gz SYMBOLIC)
  install(FILES ${KOVRA_LINK_DIR}/man1/KOVRA.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT kovra_runtime)
else()
  file(CREATE_LINK kovra.1 ${KOVRA_LINK_DIR}/man1/KOVRA.1 SYMBOLIC)
  install(FILES ${KOVRA_LINK_DIR}/man1/KOVRA.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT kovra_runtime)
endif()

# Bash completion: one script for every program, found by bash-completion
# under each program's name.
set(KOVRA_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES completion/kovra DESTINATION ${KOVRA_COMPLETION_DIR}
        COMPONENT kovra_runtime)
foreach(program KOVRA ${KOVRA_TOOLS})
  file(CREATE_LINK kovra ${KOVRA_LINK_DIR}/completions/${program} SYMBOLIC)
  install(FILES ${KOVRA_LINK_DIR}/completions/${program}
          DESTINATION ${KOVRA_COMPLETION_DIR} COMPONENT kovra_runtime)
endforeach()

install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT kovra_runtime)

# The Python module and its stubs (KOVRA_PYTHON), a component of their own
# for the package python3-kovra.
if(KOVRA_PYTHON)
  install(TARGETS kovra_python LIBRARY DESTINATION ${KOVRA_PYTHON_INSTALL_DIR}
          COMPONENT kovra_python)
  install(FILES python/kovra.pyi DESTINATION ${KOVRA_PYTHON_INSTALL_DIR}
          COMPONENT kovra_python)
  if(KOVRA_INSTALL_RPATH)
    file(RELATIVE_PATH kovra_python_to_lib "${CMAKE_INSTALL_PREFIX}/${KOVRA_PYTHON_INSTALL_DIR}"
         "${CMAKE_INSTALL_FULL_LIBDIR}")
    set_target_properties(kovra_python PROPERTIES INSTALL_RPATH "$ORIGIN/${kovra_python_to_lib}")
  endif()
endif()
