#!/usr/bin/env bash
# The figures of the guarded rewrite, measured on the built binary and printed as one table:
#
#   - every system call of a run failed in turn, once with each of EIO, ENOSPC, EINTR, EACCES
#     and EROFS (strace -e inject=CALL:error=E:when=N);
#   - SIGKILL just before each system call of a run (strace -e inject=CALL:signal=KILL:when=N);
#   - SIGKILL at random moments spread over a whole run, until 1,000 runs were killed (some
#     runs complete first);
#   - 16 runs at once on one target, each with its own replacement text, 20 rounds by default.
#
# For each: how the runs ended, and how many left the target old, new (for runs at once: one
# successful run's result), mixed (neither) or missing, with other permission bits, and how
# many left a .KOSLAN-* file.
#
#   tests/figures/guard_figures.sh [--binary PATH] [--dir DIR] [--kills N] [--rounds N]
#
# The binary defaults to build/koslan2; DIR (default: $TMPDIR or /tmp) is where the scenes are
# made, so a tmpfs or a disk can be chosen. Needs strace. Not part of CTest: it takes a minute
# or two.
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
binary="$here/build/koslan2"
base="${TMPDIR:-/tmp}"
kills=1000
rounds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) binary="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    --kills) kills="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
binary="$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"
[ -x "$binary" ] || { echo "no binary at $binary (build first: make build)" >&2; exit 2; }
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 2; }

work="$(mktemp -d "$base/koslan2-figures.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# --- the scenes ---

# 60 numbered lines, and 52 long lines for runs that should last (about 47 KB).
for k in $(seq 60); do printf 'line %d\r\n' "$k"; done >"$work/old"
for k in $(seq 52); do printf 'L%d %s\r\n' "$k" "$(printf 'x%.0s' $(seq 890))"; done >"$work/old-long"

# A fresh directory with KOSLAN.CFG and a target (a copy of $2), mode 0640.
scene() {
  rm -rf "$1"
  mkdir -p "$1"
  printf '%s\r\ntarget.txt\r\n' "${3:-NEW}" >"$1/KOSLAN.CFG"
  cp "$2" "$1/target.txt"
  chmod 0640 "$1/target.txt"
}

# What a clean run leaves: the new target.
scene "$work/clean" "$work/old"
(cd "$work/clean" && "$binary" </dev/null >/dev/null)
cp "$work/clean/target.txt" "$work/new"
scene "$work/clean" "$work/old-long"
(cd "$work/clean" && "$binary" </dev/null >/dev/null)
cp "$work/clean/target.txt" "$work/new-long"

# --- the tally ---

declare -A count
rows=()
begin_row() {
  rows+=("$1")
  for field in runs ok lost reported signal old new mixed missing mode left; do count["$1,$field"]=0; done
}
add() { count["$1,$2"]=$((count["$1,$2"] + ${3:-1})); }

# Tallies one run in scene $2 that ended with wait status $3, against old $4 and new $5.
tally() {
  local row="$1" dir="$2" status="$3" old="$4" new="$5" target="$2/target.txt"
  add "$row" runs
  if [ "$status" -eq 0 ]; then
    add "$row" ok
  elif [ "$status" -gt 128 ]; then
    add "$row" signal
  else
    add "$row" reported
  fi
  if [ ! -e "$target" ]; then
    add "$row" missing
  elif cmp -s "$target" "$old"; then
    add "$row" old
  elif cmp -s "$target" "$new"; then
    add "$row" new
  else
    add "$row" mixed
  fi
  if [ -e "$target" ] && [ "$(stat -c %a "$target")" != 640 ]; then add "$row" mode; fi
  local left
  left=$(find "$dir" -maxdepth 1 -name '.KOSLAN-*' | wc -l)
  [ "$left" -gt 0 ] && add "$row" left
  # A run that reports success has the new target.
  if [ "$status" -eq 0 ] && ! cmp -s "$target" "$new"; then add "$row" lost; fi
  return 0
}

# The calls of a clean run, each as NAME:ORDINAL (its number among the calls of its name).
calls_of_a_run() {
  scene "$work/trace" "$work/old"
  (cd "$work/trace" && strace -o "$work/trace.log" "$binary" </dev/null >/dev/null)
  awk -F'(' '/^[a-z_0-9]+\(/ { n[$1]++; print $1 ":" n[$1] }' "$work/trace.log"
}

mapfile -t calls < <(calls_of_a_run)

# --- every call failed in turn ---

for error in EIO ENOSPC EINTR EACCES EROFS; do
  row="each of the ${#calls[@]} calls of a run failed with $error"
  begin_row "$row"
  for call in "${calls[@]}"; do
    scene "$work/run" "$work/old"
    status=0
    {
      (cd "$work/run" && exec strace -o /dev/null \
        -e "inject=${call%%:*}:error=$error:when=${call##*:}" "$binary" </dev/null \
        >/dev/null 2>&1) || status=$?
    } 2>/dev/null  # no word from the shell about runs that crashed
    tally "$row" "$work/run" "$status" "$work/old" "$work/new"
  done
done

# --- SIGKILL before each call ---

row="SIGKILL just before each of the ${#calls[@]} calls"
begin_row "$row"
for call in "${calls[@]}"; do
  scene "$work/run" "$work/old"
  status=0
  {
    (cd "$work/run" && exec strace -o /dev/null \
      -e "inject=${call%%:*}:signal=KILL:when=${call##*:}" "$binary" </dev/null \
      >/dev/null 2>&1) || status=$?
  } 2>/dev/null
  tally "$row" "$work/run" "$status" "$work/old" "$work/new"
done

# --- SIGKILL at random moments ---

# The median time of a whole run on the long target, in microseconds.
durations=()
for _ in $(seq 21); do
  scene "$work/run" "$work/old-long"
  start=${EPOCHREALTIME/./}
  (cd "$work/run" && exec "$binary" </dev/null >/dev/null)
  durations+=($((${EPOCHREALTIME/./} - start)))
done
median=$(printf '%s\n' "${durations[@]}" | sort -n | sed -n 11p)

mkfifo "$work/never"
exec {never}<>"$work/never"  # read -t on it waits out its time: a sleep without a process
row="SIGKILL at random moments until $kills runs were killed (runs of ${median} us, 52 lines of 900 bytes)"
begin_row "$row"
while [ "${count[$row,signal]}" -lt "$kills" ]; do
  scene "$work/run" "$work/old-long"
  delay=$((RANDOM * 32768 + RANDOM))
  delay=$((delay % (median * 6 / 5 + 1)))  # a little past the end too
  (cd "$work/run" && exec "$binary" </dev/null >/dev/null 2>&1) &
  pid=$!
  read -r -t "$(printf '0.%06d' "$delay")" -u "$never" _ || true
  kill -KILL "$pid" 2>/dev/null || true
  status=0
  { wait "$pid" || status=$?; } 2>/dev/null
  tally "$row" "$work/run" "$status" "$work/old-long" "$work/new-long"
done

# --- 16 runs at once ---

row="16 runs at once x $rounds rounds (new: one successful run's result)"
begin_row "$row"
mkdir -p "$work/shared"
for i in $(seq 0 15); do
  mkdir -p "$work/r$i"
  printf 'RUN %d\r\nT.TXT\r\n' "$i" >"$work/r$i/KOSLAN.CFG"
  ln -sfn ../shared/target.txt "$work/r$i/T.TXT"
  # Run i's result: the old lines with line 19 replaced by its text.
  awk -v text="RUN $i" 'NR <= 52 { if (NR == 19) printf "%s\r\n", text; else print }' \
    "$work/old" >"$work/result$i"
done
for _ in $(seq "$rounds"); do
  cp "$work/old" "$work/shared/target.txt"
  chmod 0640 "$work/shared/target.txt"
  # Each run waits for a line on the gun; the lines for all sixteen come at once.
  rm -f "$work/gun"
  mkfifo "$work/gun"
  exec {gun}<>"$work/gun"
  pids=()
  for i in $(seq 0 15); do
    (read -r -u "$gun" _; cd "$work/r$i" && exec "$binary" </dev/null >/dev/null 2>&1) &
    pids+=($!)
  done
  printf '\n%.0s' $(seq 16) >&"$gun"  # all sixteen start now
  successful=()
  for i in $(seq 0 15); do
    status=0
    wait "${pids[$i]}" || status=$?
    add "$row" runs
    if [ "$status" -eq 0 ]; then
      add "$row" ok
      successful+=("$i")
    elif [ "$status" -gt 128 ]; then
      add "$row" signal
    else
      add "$row" reported
    fi
  done
  exec {gun}>&-
  target="$work/shared/target.txt"
  if [ ! -e "$target" ]; then
    add "$row" missing
  elif cmp -s "$target" "$work/old"; then
    add "$row" old
  else
    kind=mixed
    for i in "${successful[@]}"; do
      if cmp -s "$target" "$work/result$i"; then kind=new; fi
    done
    add "$row" "$kind"
    [ "$kind" = mixed ] && [ ${#successful[@]} -gt 0 ] && add "$row" lost
  fi
  [ "$(stat -c %a "$target")" != 640 ] && add "$row" mode
  left=$(find "$work/shared" -maxdepth 1 -name '.KOSLAN-*' | wc -l)
  [ "$left" -gt 0 ] && add "$row" left
done

# --- the table ---

fs=$(df --output=fstype "$work" | tail -1)
echo
echo "Guard figures: $binary, scenes on $fs ($work)"
echo
echo "| what | runs | ended 0 | ended 0 without the new target | ended with a report | ended by a signal | target old | target new | mixed | missing | other mode | with a .KOSLAN-* left |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  line="| $row"
  for field in runs ok lost reported signal old new mixed missing mode left; do
    line+=" | ${count[$row,$field]}"
  done
  echo "$line |"
done
echo
echo "(for the runs at once, the target's columns and 'without the new target' count rounds: a"
echo "round whose target is not exactly one successful run's result)"
