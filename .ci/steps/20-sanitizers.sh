#!/usr/bin/env bash
# The whole test suite once more, built with AddressSanitizer and UndefinedBehaviorSanitizer in
# a build directory of its own: any memory error, leak or undefined behaviour fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${KOSLAN_SANITIZE_BUILD:-build-sanitize}"
if command -v clang++ >/dev/null 2>&1; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
else
  compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" \
  -DKOSLAN_SANITIZE=address,undefined >/dev/null
cmake --build "$build"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
# The kernel guest runs the drivers' rows with the Release binary in make test; booting it again
# for the sanitized binary would add two minutes and find nothing the suite does not.
ctest --output-on-failure -j4 -E '^kernel_file_systems_guest$'
