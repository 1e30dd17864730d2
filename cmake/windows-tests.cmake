# The tests of the Windows build: the portable suite (tests/patch, tests/runtime and the
# simulated host) unchanged, and the Windows host's own tests (tests/host/win32), each run
# under Wine as CMAKE_CROSSCOMPILING_EMULATOR; tools/wine-test prepares Wine and runs them.
# The tests are listed when CTest starts, so building needs no Wine.
include(cmake/googletest-from-source.cmake)
if(NOT TARGET GTest::gtest)
  return()
endif()
find_package(Threads REQUIRED)
include(GoogleTest)

set(KOSLAN_TESTS_DIR ${PROJECT_SOURCE_DIR}/tests)

add_library(koslan2_test_support STATIC
  ${KOSLAN_TESTS_DIR}/support/sim_host.cpp
  ${KOSLAN_TESTS_DIR}/support/sim_run.cpp
)
target_include_directories(koslan2_test_support PUBLIC ${KOSLAN_TESTS_DIR})
target_link_libraries(koslan2_test_support PUBLIC koslan2_core GTest::gtest Threads::Threads)
# g++ 12 reports false -Wrestrict overlaps inside std::string concatenation (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(koslan2_test_support PUBLIC -Wno-restrict)
endif()

function(koslan2_windows_test_group name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE koslan2_test_support koslan2_win32 GTest::gtest_main)
  # Every case of a table is named by its row, so the names need no values beside them.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES TIMEOUT 300)
endfunction()

file(GLOB PATCH_TESTS CONFIGURE_DEPENDS ${KOSLAN_TESTS_DIR}/patch/*_test.cpp)
file(GLOB RUNTIME_TESTS CONFIGURE_DEPENDS ${KOSLAN_TESTS_DIR}/runtime/*_test.cpp)
file(GLOB HOST_WIN32_TESTS CONFIGURE_DEPENDS ${KOSLAN_TESTS_DIR}/host/win32/*_test.cpp)
koslan2_windows_test_group(patch_tests ${PATCH_TESTS})
koslan2_windows_test_group(runtime_tests ${RUNTIME_TESTS})
if(HOST_WIN32_TESTS)
  koslan2_windows_test_group(host_win32_tests ${HOST_WIN32_TESTS})
  # The host tests start the built exe.
  target_compile_definitions(host_win32_tests PRIVATE KOSLAN2_EXE="$<TARGET_FILE:koslan2>")
  target_link_libraries(host_win32_tests PRIVATE version)
  add_dependencies(host_win32_tests koslan2)
endif()

# The exe beside the Linux binary on the same cases: the same target bytes, report bytes and
# exit status. KOSLAN_LINUX_BINARY is the Linux build's koslan2 (make test-windows builds it).
set(KOSLAN_LINUX_BINARY "" CACHE FILEPATH "The Linux koslan2 to compare the exe with")
add_test(NAME Windows.TheExeDoesWhatTheLinuxBinaryDoes
         COMMAND bash ${KOSLAN_TESTS_DIR}/host/win32/same_as_linux.sh
                 $<TARGET_FILE:koslan2> "${KOSLAN_LINUX_BINARY}" ${PROJECT_SOURCE_DIR}/examples)
set_tests_properties(Windows.TheExeDoesWhatTheLinuxBinaryDoes
                     PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

# The exe on a console: Wine gives it one on a pseudo-terminal, which Python drives.
find_program(KOSLAN_PYTHON3 python3)
if(KOSLAN_PYTHON3)
  add_test(NAME Windows.TheExeOnAConsolePromptsBreaksAndPauses
           COMMAND ${KOSLAN_PYTHON3} ${KOSLAN_TESTS_DIR}/host/win32/on_a_console.py
                   $<TARGET_FILE:koslan2>)
else()
  add_test(NAME Windows.TheExeOnAConsolePromptsBreaksAndPauses
           COMMAND sh -c "echo 'skipped: python3 is not installed'; exit 77")
endif()
set_tests_properties(Windows.TheExeOnAConsolePromptsBreaksAndPauses
                     PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

add_test(NAME Packaging.TheExeNeedsNoDllBesideIt
         COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXE=$<TARGET_FILE:koslan2>
                 -P ${PROJECT_SOURCE_DIR}/cmake/check_windows_exe.cmake)

# The README and the documents beside it link to each other; in the unpacked ZIP every such
# link must lead to a file the ZIP holds.
add_test(NAME Packaging.EveryLinkOfTheZipsDocumentsLeadsToAFileInIt
         COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR}
                 -DSTAGE=${PROJECT_BINARY_DIR}/package-links
                 -P ${PROJECT_SOURCE_DIR}/cmake/check_windows_package_links.cmake)
