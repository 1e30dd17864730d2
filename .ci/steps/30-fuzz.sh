#!/usr/bin/env bash
# Fuzzing: the item reader, the line reader and the full-path builder, built with clang's
# libFuzzer (and AddressSanitizer and UndefinedBehaviorSanitizer), each run from its committed
# seed corpus for about a minute, the three at once. Any crash, hang, leak or broken property
# fails the step; the input that caused it is printed.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang++ >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq clang >/dev/null
fi

seconds="${KOSLAN_FUZZ_SECONDS:-60}"
build="${KOSLAN_FUZZ_BUILD:-build-fuzz}"
targets=(item_reader line_reader full_path)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOSLAN_TESTS=OFF -DKOSLAN_FUZZ=ON -DKOSLAN_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  # New inputs go to the scratch corpus (the first directory); the seeds are only read.
  "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$target-" \
    "$work/$target" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1 &
  pids+=("$!")
done

failed=0
total=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "fuzz_$target FAILED:"
    tail -n 40 "$work/$target.log"
    for artifact in "$work/$target"-*; do
      [ -e "$artifact" ] && { echo "input $artifact:"; od -c "$artifact" | head -n 20; }
    done
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log" | tail -n 1)"
  total=$((total + ${runs:-0}))
  echo "fuzz_$target: ${runs:-0} executions"
done
echo "fuzzing: $total executions in all"
exit "$failed"
