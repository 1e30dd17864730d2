# The Windows build (cross-built with cmake/toolchain-mingw-w64.cmake): the Win32 host,
# koslan2.exe linked statically so that it needs no DLL beside it, the tests (run under Wine
# by tools/wine-test) and the ZIP koslan2-<version>-win64.zip.

# Windows 7 and later: the final path of a handle and file information by handle.
set(KOSLAN_WINDOWS_DEFINITIONS _WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(koslan2_win32 STATIC
  src/host/win32/win32_host.cpp
  src/host/win32/handles.cpp
  src/host/win32/errors.cpp
  src/host/win32/drives.cpp
  src/host/win32/ctrl_events.cpp
  src/host/win32/console.cpp
  src/host/win32/console_devices.cpp
  src/host/win32/replacement.cpp
  src/host/win32/replacement_taking_place.cpp
  src/host/win32/file_identity.cpp
  src/host/win32/ports.cpp
)
target_compile_definitions(koslan2_win32 PUBLIC ${KOSLAN_WINDOWS_DEFINITIONS})
target_link_libraries(koslan2_win32 PUBLIC koslan2_core advapi32)

# The version resource and the manifest (asInvoker, the Windows versions it is known to).
enable_language(RC)
set(KOSLAN_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/koslan2.exe.manifest)
configure_file(src/host/win32/koslan2.manifest ${KOSLAN_MANIFEST} @ONLY)
configure_file(src/host/win32/koslan2.rc.in ${CMAKE_CURRENT_BINARY_DIR}/koslan2.rc @ONLY)

add_executable(koslan2 src/main.cpp ${CMAKE_CURRENT_BINARY_DIR}/koslan2.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/koslan2.rc PROPERTIES
                            OBJECT_DEPENDS ${KOSLAN_MANIFEST})
target_link_libraries(koslan2 PRIVATE koslan2_win32)
target_link_options(koslan2 PRIVATE -static -static-libgcc -static-libstdc++)

if(KOSLAN_TESTS)
  enable_testing()
  include(cmake/windows-tests.cmake)
endif()
include(cmake/windows-packaging.cmake)
