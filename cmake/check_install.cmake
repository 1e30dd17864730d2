# Installs the build into a scratch prefix and checks that exactly the binary, the gzipped
# manual page, the copyright and the gzipped changelog arrive there: nothing of the tests or of
# GoogleTest, and not lintian's overrides, which only the Debian package holds.
# Usage: cmake -DBUILD_DIR=<build> -DPREFIX=<scratch> -DBINDIR=bin -DMANDIR=share/man
#              -DDOCDIR=share/doc/koslan2 -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with status ${status}")
endif()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT installed)
set(expected ${BINDIR}/koslan2 ${MANDIR}/man1/koslan2.1.gz ${DOCDIR}/copyright
             ${DOCDIR}/changelog.gz)
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
execute_process(COMMAND test -x ${PREFIX}/${BINDIR}/koslan2 RESULT_VARIABLE not_executable)
if(NOT not_executable EQUAL 0)
  message(FATAL_ERROR "${PREFIX}/${BINDIR}/koslan2 is not executable")
endif()
file(REMOVE_RECURSE ${PREFIX})
