# Hardening the way Debian builds its packages, for Linux (ELF) targets: stack protector and
# stack clash protection, fortified C library calls (optimised builds only: the checks need
# -O), format string checks, full RELRO with immediate binding (KOSLAN_HARDEN), and
# position-independent executables (KOSLAN_PIE). koslan2_link_statically(target) links a
# target static-pie where the toolchain links and runs that, else plain static.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceRuns)
include(CheckLinkerFlag)
include(CheckPIESupported)

function(koslan2_link_statically target)
  if(KOSLAN_PIE AND KOSLAN_HAS_STATIC_PIE)
    # -static-pie takes the place of the -pie that CMake gives position-independent executables
    # (the later of the two would win), so the target's own property is cleared.
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE)
    target_compile_options(${target} PRIVATE -fPIE)
    target_link_options(${target} PRIVATE -static-pie)
  else()
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

if(KOSLAN_HARDEN)
  foreach(flags -fstack-protector-strong -fstack-clash-protection
                "-Wformat -Werror=format-security")
    string(MAKE_C_IDENTIFIER "KOSLAN_HAS ${flags}" supported)
    check_cxx_compiler_flag("${flags}" ${supported})
    if(${supported})
      separate_arguments(flags)
      add_compile_options(${flags})
    endif()
  endforeach()

  # A fortify level given by the caller (e.g. from dpkg-buildflags) is kept as it is.
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()

  check_linker_flag(CXX "LINKER:-z,relro,-z,now" KOSLAN_HAS_BIND_NOW)
  if(KOSLAN_HAS_BIND_NOW)
    add_link_options("LINKER:-z,relro,-z,now")
  endif()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ${KOSLAN_PIE})
check_pie_supported(LANGUAGES CXX C)
if(KOSLAN_PIE)
  set(CMAKE_REQUIRED_FLAGS -fPIE)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  if(CMAKE_CROSSCOMPILING)
    check_linker_flag(CXX -static-pie KOSLAN_HAS_STATIC_PIE)
  else()
    check_cxx_source_runs("int main() { return 0; }" KOSLAN_HAS_STATIC_PIE)
  endif()
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
