# A cross build's tests link a GoogleTest built for the target from the source that Debian's
# libgtest-dev ships (/usr/src/googletest), built inside the build directory. Without that
# source the tests are left out with a message, as the Linux build leaves them out without
# GoogleTest.
set(KOSLAN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source built for the target")
if(NOT EXISTS ${KOSLAN_GTEST_SOURCE}/CMakeLists.txt)
  message(WARNING "No GoogleTest source at ${KOSLAN_GTEST_SOURCE} (libgtest-dev ships it): "
                  "the tests are left out")
  return()
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest 1.12 defines GTest::gtest and GTest::gtest_main itself.
add_subdirectory(${KOSLAN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
