# Installation and the Debian package: `cmake --install` puts the binary and its manual page in
# place; `cpack -G DEB` in a build directory makes koslan2_<version>_<arch>.deb of the same files.

install(FILES ${PROJECT_SOURCE_DIR}/docs/koslan2.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME koslan2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "koslan2 developers")
set(CPACK_PACKAGE_CONTACT "koslan2 developers <dev@koslan2.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrite line 19 of a 52-line CR LF configuration file")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "koslan2 reads two items from KOSLAN.CFG in the current directory, a replacement text and\n"
  "the path of a target file, reads the first 52 lines of the target and writes it anew with\n"
  "exactly 52 CR LF lines, line 19 replaced by the replacement text. It takes no arguments.\n"
  "A failure is reported on standard output with a fixed message and ends the run with the\n"
  "error number as its exit status. The target is either left as it was or replaced whole.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies are computed from the binary by dpkg-shlibdeps, which CPack runs on dynamically
# linked files only: the static binary (KOSLAN_STATIC, the default) gives a package without
# Depends, a dynamic one depends on libc6, libgcc-s1 and libstdc++6.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)

# The manual page is checked with the test command wherever groff is present.
if(KOSLAN_TESTS)
  find_program(KOSLAN_GROFF groff)
  if(KOSLAN_GROFF)
    add_test(NAME Packaging.ManualPageRendersWithoutWarnings
             COMMAND ${CMAKE_COMMAND} -DGROFF=${KOSLAN_GROFF}
                     -DPAGE=${PROJECT_SOURCE_DIR}/docs/koslan2.1
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_man_page.cmake)
  endif()
  add_test(NAME Packaging.InstallPutsTheBinaryAndTheManualPageInPlace
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-check
                   -DMANDIR=${CMAKE_INSTALL_MANDIR} -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_install.cmake)
endif()
