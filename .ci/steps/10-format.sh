#!/usr/bin/env bash
# Formatting: every source file (src/, tests/, bench/*.c) is as the repository's .clang-format
# (clang-format 14) writes it; any difference fails the step and is shown. `make format` mends
# it.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang-format >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq clang-format >/dev/null
fi
clang-format --version

mapfile -t files < <(find src tests -name '*.h' -o -name '*.cpp' | sort; ls bench/*.c)
clang-format --dry-run --Werror "${files[@]}"
echo "10-format: ${#files[@]} files formatted as .clang-format says"
