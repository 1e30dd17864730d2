# Installation and the Debian package: `cmake --install` puts the binary, its gzipped manual
# page, the copyright and the gzipped changelog in place; `cpack -G DEB` in a build directory
# makes koslan2_<version>_<arch>.deb of the same files and lintian's overrides.

# Debian wants no .comment section (the compilers' version strings) in an installed binary.
if(CMAKE_OBJCOPY AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_custom_command(TARGET koslan2 POST_BUILD
                     COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:koslan2>)
endif()

# gzip -9n: best compression and no name or time stamp, so the same page gives the same bytes.
find_program(KOSLAN_GZIP gzip REQUIRED)
function(koslan2_gzipped source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${KOSLAN_GZIP} -9n -c ${source} > ${output}
                     DEPENDS ${source} VERBATIM)
endfunction()
koslan2_gzipped(${PROJECT_SOURCE_DIR}/docs/koslan2.1 ${PROJECT_BINARY_DIR}/koslan2.1.gz)
koslan2_gzipped(${PROJECT_SOURCE_DIR}/docs/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_target(koslan2_docs ALL
                  DEPENDS ${PROJECT_BINARY_DIR}/koslan2.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)

install(FILES ${PROJECT_BINARY_DIR}/koslan2.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian's overrides, each with its reason (the static link), go into the package only.
set(CPACK_KOSLAN_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides)
set(CPACK_KOSLAN_DATADIR ${CMAKE_INSTALL_DATAROOTDIR})
set(CPACK_INSTALL_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_only_files.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME koslan2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "koslan2 developers")
set(CPACK_PACKAGE_CONTACT "koslan2 developers <dev@koslan2.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rewrite line 19 of a 52-line CR LF configuration file")
# Each line of the extended description stays within 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "koslan2 reads two items from KOSLAN.CFG in the current directory, a\n"
  "replacement text and the path of a target file, reads the first 52 lines\n"
  "of the target and writes it anew with exactly 52 CR LF lines, line 19\n"
  "replaced by the replacement text. It ignores its arguments.\n"
  "A failure is reported on standard output with a fixed message and ends the\n"
  "run with the error number as its exit status. The target is either left as\n"
  "it was or replaced whole.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies of a dynamic binary are computed by dpkg-shlibdeps (dpkg-dev, and CPack needs
# `file` for it): it depends on libc6, libgcc-s1 and libstdc++6. The static binary
# (KOSLAN_STATIC, the default) depends on nothing, so its package is made without either tool.
if(KOSLAN_STATIC AND NOT KOSLAN_SANITIZE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)

# The manual page is checked by groff and by mandoc's lint; a machine without the tool (looked
# for when the test runs) skips the check and says so.
if(KOSLAN_TESTS)
  add_test(NAME Packaging.ManualPageRendersWithoutWarnings
           COMMAND /bin/sh -c "command -v groff >/dev/null || { echo 'skipped: groff is not installed \
(apt-get install groff-base)'; exit 77; }; exec \"$0\" -DGROFF=groff -DPAGE=\"$1\" -P \"$2\""
                   ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}/docs/koslan2.1
                   ${PROJECT_SOURCE_DIR}/cmake/check_man_page.cmake)
  # mandoc's lint exits non-zero on any message, style ones included (lines over 80 bytes).
  add_test(NAME Packaging.ManualPagePassesMandocLint
           COMMAND /bin/sh -c "command -v mandoc >/dev/null || { echo 'skipped: mandoc is not installed \
(apt-get install mandoc)'; exit 77; }; exec mandoc -Tlint \"$0\""
                   ${PROJECT_SOURCE_DIR}/docs/koslan2.1)
  set_tests_properties(Packaging.ManualPageRendersWithoutWarnings
                       Packaging.ManualPagePassesMandocLint PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME Packaging.InstallPutsTheBinaryTheManualPageAndTheDocumentsInPlace
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DPREFIX=${PROJECT_BINARY_DIR}/install-check
                   -DMANDIR=${CMAKE_INSTALL_MANDIR} -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_install.cmake)
endif()
