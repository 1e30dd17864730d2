#!/usr/bin/env bash
# The built koslan2.exe, run under Wine, beside the Linux binary on the same generated cases:
# line ends, Ctrl-Z, long lines, quoted paths, drive letters, "..", 8.3 names, non-ASCII
# names, device names, read-only and missing files. Each case is prepared afresh in the same
# directory for each binary, so that a full path in KOSLAN.CFG names the same place for both.
# Both must end with the same exit status, write the same bytes to standard output (redirected
# to a file: Wine rewrites what goes to a terminal) and leave every file with the same bytes;
# the Linux binary's status is checked against the case's expected one as well.
#
# A case where the hosts are known to differ (docs/windows.md, "What differs from Linux")
# names the exe's status and the difference; both statuses are then checked, and any other
# difference fails.
#
#   same_as_linux.sh KOSLAN2_EXE LINUX_KOSLAN2 EXAMPLES_DIR
#
# Exits 77 (skipped) without Wine or the Linux binary. Wine's prefix and server come from the
# environment (tools/wine-test).
set -uo pipefail
# Wine reads Linux file names in the locale's character set: UTF-8, as a Linux user has it.
export LC_ALL=C.UTF-8

exe=$(realpath "$1")
linux=$(realpath "$2")
examples=$(realpath "$3")
if [ ! -x "$linux" ]; then
  echo "skipped: no Linux binary at '$linux' (make test-windows builds it)"
  exit 77
fi
if ! command -v wine >/dev/null 2>&1; then
  echo "skipped: wine is not installed"
  exit 77
fi
prefix=${WINEPREFIX:-$HOME/.wine}

# A directory whose name fits 8.3, so that full paths through it are valid DOS names.
work=$(mktemp -d /tmp/K2XXXXXX)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
run=$work/RUN
# The full path of the run's directory as both hosts see it: Wine's Z: and the Linux
# binary's KOSLAN_DRIVE_Z are /.
run_dos="Z:${run//\//\\}"

numbered() {
  local k
  for k in $(seq 1 "$1"); do printf 'line %d\r\n' "$k"; done
}
# KOSLAN.CFG with the replacement NEW and the target path given.
settings() { printf 'NEW\r\n%s\r\n' "$2" >"$1/KOSLAN.CFG"; }
# KOSLAN.CFG with the target path given and a target of 60 lines by that file name.
plain() {
  settings "$1" "$2"
  mkdir -p "$(dirname "$1/$3")"
  numbered 60 >"$1/$3"
}
# The case starts in the directory given below the one prepared; its KOSLAN.CFG lies there.
start_in() {
  mkdir -p "$1/$2"
  printf '%s' "$2" >"$1/.start-in"
  mv "$1/KOSLAN.CFG" "$1/$2/KOSLAN.CFG"
}

# Each case prepares the directory it is given.
example() { cp "$examples/KOSLAN.CFG" "$examples/target.cfg" "$1/"; }
# Line ends and the number of lines.
crlf_60() { plain "$1" TARGET.TXT TARGET.TXT; }
crlf_52() { settings "$1" TARGET.TXT; numbered 52 >"$1/TARGET.TXT"; }
crlf_51() { settings "$1" TARGET.TXT; numbered 51 >"$1/TARGET.TXT"; }
crlf_53() { settings "$1" TARGET.TXT; numbered 53 >"$1/TARGET.TXT"; }
short_40() { settings "$1" TARGET.TXT; numbered 40 >"$1/TARGET.TXT"; }
lf_only() { settings "$1" TARGET.TXT; numbered 60 | tr -d '\r' >"$1/TARGET.TXT"; }
cr_only() { settings "$1" TARGET.TXT; numbered 60 | tr -d '\n' >"$1/TARGET.TXT"; }
lf_cr() { settings "$1" TARGET.TXT; numbered 60 | sed 's/\r$/\n\r/' | tr -d '\n' >"$1/TARGET.TXT"; }
mixed_ends() {
  settings "$1" TARGET.TXT
  { numbered 20; numbered 40 | tr -d '\r'; } >"$1/TARGET.TXT"
}
last_line_unended() {
  settings "$1" TARGET.TXT
  { numbered 51; printf 'line 52'; } >"$1/TARGET.TXT"
}
empty_target() { settings "$1" TARGET.TXT; : >"$1/TARGET.TXT"; }
blank_lines() { settings "$1" TARGET.TXT; for k in $(seq 1 60); do printf '\r\n'; done >"$1/TARGET.TXT"; }
nul_bytes() { settings "$1" TARGET.TXT; numbered 60 | sed 's/line/li\x00ne/' >"$1/TARGET.TXT"; }
settings_lf() { printf 'NEW\nTARGET.TXT\n' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
settings_unended() { printf 'NEW\r\nTARGET.TXT' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
settings_one_line() { printf 'NEW,TARGET.TXT\r\n' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
settings_nul() { printf 'N\x00EW\r\nTAR\x00GET.TXT\r\n' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
# Ctrl-Z.
ctrl_z_first() { settings "$1" TARGET.TXT; { printf '\x1a'; numbered 60; } >"$1/TARGET.TXT"; }
ctrl_z_line_30() {
  settings "$1" TARGET.TXT
  { numbered 29; printf 'li\x1ane 30\r\n'; numbered 30; } >"$1/TARGET.TXT"
}
ctrl_z_after_52() { settings "$1" TARGET.TXT; { numbered 52; printf '\x1a'; numbered 8; } >"$1/TARGET.TXT"; }
ctrl_z_line_19() {
  settings "$1" TARGET.TXT
  { numbered 18; printf 'x\x1a\r\n'; numbered 41; } >"$1/TARGET.TXT"
}
ctrl_z_settings() { printf 'NEW\r\n\x1aTARGET.TXT\r\n' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
ctrl_z_settings_unended() { printf 'NEW\r\nTARGET.TXT\x1a' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
oem_replacement() { printf '\x90t\xe9\r\nTARGET.TXT\r\n' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
ctrl_z_settings_after() { printf 'NEW\r\nTARGET.TXT\r\n\x1amore\r\n' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
# Long lines and long texts.
long_line() { printf "%0${2}d\r\n" 0; }
line_1_255() { settings "$1" TARGET.TXT; { long_line "$1" 255; numbered 59; } >"$1/TARGET.TXT"; }
line_1_256() { settings "$1" TARGET.TXT; { long_line "$1" 256; numbered 59; } >"$1/TARGET.TXT"; }
line_19_1000() {
  settings "$1" TARGET.TXT
  { numbered 18; long_line "$1" 1000; numbered 41; } >"$1/TARGET.TXT"
}
line_40_5000() {
  settings "$1" TARGET.TXT
  { numbered 39; long_line "$1" 5000; numbered 21; } >"$1/TARGET.TXT"
}
long_replacement() {
  printf '%s\r\nTARGET.TXT\r\n' "$(printf '%0300d' 7)" >"$1/KOSLAN.CFG"
  numbered 60 >"$1/TARGET.TXT"
}
quoted_replacement() {
  printf '"  a, b "\r\nTARGET.TXT\r\n' >"$1/KOSLAN.CFG"
  numbered 60 >"$1/TARGET.TXT"
}
empty_replacement() { printf '\r\nTARGET.TXT\r\n' >"$1/KOSLAN.CFG"; numbered 60 >"$1/TARGET.TXT"; }
# Quoted and spaced paths.
quoted_path() { plain "$1" '"TARGET.TXT"' TARGET.TXT; }
quoted_blank_inside() { plain "$1" '"MY FILE.TXT"' 'MY FILE.TXT'; }
unquoted_blank_inside() { plain "$1" 'MY FILE.TXT' 'MY FILE.TXT'; }
quoted_leading_blank() { plain "$1" '"  T.TXT"' T.TXT; }
unquoted_leading_blank() { plain "$1" '   T.TXT' T.TXT; }
unquoted_comma() { plain "$1" 'T.TXT,X' T.TXT; }
lower_case() { plain "$1" target.txt TARGET.TXT; }
lower_case_on_disk() { plain "$1" TARGET.TXT target.txt; }
# Drive letters.
current_drive_relative() { plain "$1" 'Z:TARGET.TXT' TARGET.TXT; }
current_drive_lower() { plain "$1" 'z:target.txt' TARGET.TXT; }
full_path() { plain "$1" "$run_dos\\TARGET.TXT" TARGET.TXT; }
full_path_slashes() { plain "$1" "${run_dos//\\//}/TARGET.TXT" TARGET.TXT; }
missing_drive() { plain "$1" 'Q:\X.TXT' X.TXT; }
missing_drive_relative() { plain "$1" 'Q:X.TXT' X.TXT; }
other_drive_missing_file() { plain "$1" 'C:\NOFILE.TXT' X.TXT; }
other_drive_short_file() { plain "$1" 'C:\WINDOWS\WIN.INI' X.TXT; }
drive_only() { plain "$1" 'Z:' X.TXT; }
# "." and "..".
dot_slash() { plain "$1" '.\TARGET.TXT' TARGET.TXT; }
up_one() { plain "$1" '..\TARGET.TXT' TARGET.TXT; start_in "$1" SUB; }
up_and_back() { plain "$1" '..\SUB\T.TXT' SUB/T.TXT; start_in "$1" SUB; }
down_and_up() { mkdir "$1/SUB"; plain "$1" 'SUB\..\TARGET.TXT' TARGET.TXT; }
up_two() { plain "$1" '..\..\TARGET.TXT' TARGET.TXT; start_in "$1" A/B; }
dot_at_end() { mkdir "$1/SUB"; plain "$1" 'SUB\.' X.TXT; }
dot_dot_past_root() { plain "$1" 'Z:\..\X' X.TXT; }
dot_dot_at_root_many() { plain "$1" '..\..\..\..\..\..\..\..\X' X.TXT; }
three_dots() { plain "$1" '...\X' X.TXT; }
doubled_separator() { plain "$1" 'SUB\\T.TXT' SUB/T.TXT; }
# 8.3 names.
long_name_cut() { plain "$1" LONGFILENAME LONGFILE.NAM; }
long_extension_cut() { plain "$1" DATA.TEXT DATA.TEX; }
long_name_before_dot() { plain "$1" VERYLONGNAME.TXT VERYLONG.TXT; }
two_dots() { plain "$1" A.B.D A.B; }
long_name_on_disk() { plain "$1" 'APPLIC~1.CFG' ApplicationSettings.cfg; }
nine_characters() { plain "$1" ABCDEFGHI ABCDEFGH.I; }
# Names beyond ASCII.
utf8_name() { plain "$1" $'CAF\xc3\x89.TXT' $'CAF\xc3\x89.TXT'; }
utf8_directory() { plain "$1" $'M\xc3\x9cLLER\\T.TXT' $'M\xc3\x9cLLER/T.TXT'; }
utf8_lower_on_disk() { plain "$1" $'CAF\xc3\x89.TXT' $'CAF\xc3\xa9.TXT'; }
oem_byte() { plain "$1" $'CAF\x90.TXT' $'CAF\xc3\x89.TXT'; }
ansi_byte() { plain "$1" $'CAF\xc9.TXT' $'CAF\xc3\x89.TXT'; }
utf8_current_directory() { plain "$1" $'..\\CAF\xc3\x89.TXT' $'M\xc3\x9cLLER/CAF\xc3\x89.TXT'; start_in "$1" $'M\xc3\x9cLLER/SUB'; }
oem_through_dot_dot() {
  plain "$1" $'..\\CAF\x90.TXT' $'M\xc3\x9cLLER/CAF\xc3\x89.TXT'
  start_in "$1" $'M\xc3\x9cLLER/SUB'
}
utf8_replacement() {
  printf '\xc3\x84nderung \xe2\x82\xac\r\nTARGET.TXT\r\n' >"$1/KOSLAN.CFG"
  numbered 60 >"$1/TARGET.TXT"
}
high_bytes_in_target() {
  settings "$1" TARGET.TXT
  { numbered 10; printf '\x80\x90\xff\xc3\r\n'; numbered 50; } >"$1/TARGET.TXT"
}
# Device names and names that are no file names.
nul_device() { settings "$1" NUL; }
nul_with_extension() { settings "$1" NUL.TXT; }
prn_device() { settings "$1" PRN; }
con_as_target() { settings "$1" CON; }
com1_without_colon() { settings "$1" COM9; }
lpt1_without_colon() { settings "$1" LPT1; }
scrn_device() { settings "$1" SCRN:; }
cons_device() { settings "$1" CONS:; }
lpt1_device() { settings "$1" lpt1:; }
lpt1_device_option() { settings "$1" LPT1:X; }
pipe_device() { settings "$1" PIPE:; }
nul_colon() { settings "$1" NUL:; }
nul_in_subdirectory() { mkdir "$1/SUB"; settings "$1" 'SUB\NUL.X'; }
nul_on_other_drive() { settings "$1" 'C:\NUL'; }
console_input_name() { settings "$1" 'CONIN$'; }
bad_name() { settings "$1" 'A<B'; }
plus_in_name() { settings "$1" 'A+B'; }
wildcard() { settings "$1" '*.TXT'; }
two_colons() { settings "$1" 'A:B:X'; }
path_too_long() {
  local long=AAAAAAAA
  settings "$1" "$long\\$long\\$long\\$long\\$long\\$long\\$long\\$long\\$long\\$long\\$long\\$long\\$long\\X"
}
# Trailing blanks and dots.
trailing_blank() { plain "$1" '"T "' T; }
trailing_dot() { plain "$1" 'T.' T; }
trailing_dot_on_disk() { plain "$1" 'T.' T.; }
# Read-only, missing and other files.
read_only_target() { plain "$1" TARGET.TXT TARGET.TXT; chmod a-w "$1/TARGET.TXT"; }
read_only_settings() { plain "$1" TARGET.TXT TARGET.TXT; chmod a-w "$1/KOSLAN.CFG"; }
missing_settings() { numbered 60 >"$1/TARGET.TXT"; }
missing_target() { settings "$1" MISSING.TXT; }
missing_directory() { settings "$1" 'NODIR\X.TXT'; }
target_a_directory() { settings "$1" SUB; mkdir "$1/SUB"; }
directory_with_separator() { settings "$1" 'SUB\'; mkdir "$1/SUB"; }
file_as_directory() { plain "$1" 'TARGET.TXT\X' TARGET.TXT; }
# A final separator names a directory: a file there is not reached.
file_with_backslash() { plain "$1" 'TARGET.TXT\' TARGET.TXT; }
file_with_slash() { plain "$1" 'TARGET.TXT/' TARGET.TXT; }
file_with_backslash_dot() { plain "$1" 'TARGET.TXT\.' TARGET.TXT; }
file_in_directory_with_backslash() { plain "$1" 'SUB\T.TXT\' SUB/T.TXT; }
directory_with_separator_dot() { settings "$1" 'SUB\.'; mkdir "$1/SUB"; }
blank_before_extension() { plain "$1" 'TARGET .TXT' TARGET.TXT; }
settings_a_directory() { mkdir "$1/KOSLAN.CFG"; }
# Two names that differ only in letter case (Wine over a Linux directory, a case-sensitive
# directory on Windows): the target named in any case is T.TXT, and t.txt keeps its bytes.
case_twins_file() {
  settings "$1" "$2"
  numbered 55 >"$1/T.TXT"
  numbered 60 | sed 's/line/other/' >"$1/t.txt"
}
case_twins_upper() { case_twins_file "$1" T.TXT; }
case_twins_lower() { case_twins_file "$1" t.txt; }
case_twins_mixed() { case_twins_file "$1" t.TXT; }
# A target whose own name is a temporary one (here through a link), in any letter case: another
# run's file, never rewritten.
temporary_name_file() { plain "$1" T.TXT "$2"; ln -s "$2" "$1/T.TXT"; }
temporary_name_upper() { temporary_name_file "$1" .KOSLAN-0123456789; }
temporary_name_lower() { temporary_name_file "$1" .koslan-0123456789; }
empty_target_path() { printf 'NEW\r\n\r\n' >"$1/KOSLAN.CFG"; }
one_item() { printf 'NEW\r\n' >"$1/KOSLAN.CFG"; }
empty_settings() { : >"$1/KOSLAN.CFG"; }
target_is_settings() { printf 'NEW\r\nKOSLAN.CFG\r\n' >"$1/KOSLAN.CFG"; }

# Root may write a file without write permission on Linux; Windows keeps to the read-only
# attribute for everyone.
if [ "$(id -u)" = 0 ]; then
  read_only_row="read_only_target 0 75 read-only-as-root"
else
  read_only_row="read_only_target 75"
fi

# name, the Linux binary's exit status, and where the exe is known to differ: its status and
# the difference (docs/windows.md).
cases=(
  "example 0"
  "crlf_60 0"
  "crlf_52 0"
  "crlf_51 62"
  "crlf_53 0"
  "short_40 62"
  "lf_only 62"
  "cr_only 0"
  "lf_cr 0"
  "mixed_ends 62"
  "last_line_unended 0"
  "empty_target 62"
  "blank_lines 0"
  "nul_bytes 0"
  "settings_lf 62"
  "settings_unended 0"
  "settings_one_line 0"
  "settings_nul 0"
  "ctrl_z_first 62"
  "ctrl_z_line_30 62"
  "ctrl_z_after_52 0"
  "ctrl_z_line_19 62"
  "ctrl_z_settings 62"
  "ctrl_z_settings_after 0"
  "ctrl_z_settings_unended 0"
  "oem_replacement 0"
  "line_1_255 0"
  "line_1_256 0"
  "line_19_1000 0"
  "line_40_5000 0"
  "long_replacement 0"
  "quoted_replacement 0"
  "empty_replacement 0"
  "quoted_path 0"
  "quoted_blank_inside 0"
  "unquoted_blank_inside 0"
  "quoted_leading_blank 53"
  "unquoted_leading_blank 0"
  "unquoted_comma 0"
  "lower_case 0"
  "lower_case_on_disk 0"
  "current_drive_relative 0"
  "current_drive_lower 0"
  "full_path 0"
  "full_path_slashes 0"
  "missing_drive 68"
  "missing_drive_relative 68"
  "other_drive_missing_file 53"
  "other_drive_short_file 62"
  "drive_only 75"
  "dot_slash 0"
  "up_one 0"
  "up_and_back 0"
  "down_and_up 0"
  "up_two 0"
  "dot_at_end 75"
  "dot_dot_past_root 64"
  "dot_dot_at_root_many 64"
  "three_dots 64"
  "doubled_separator 0"
  "long_name_cut 0"
  "long_extension_cut 0"
  "long_name_before_dot 64"
  "two_dots 64"
  "long_name_on_disk 53"
  "nine_characters 0"
  "utf8_name 0"
  "utf8_directory 0"
  "utf8_lower_on_disk 53 0 case-beyond-ASCII"
  "oem_byte 53 0 code-page"
  "ansi_byte 53"
  "utf8_current_directory 0"
  "oem_through_dot_dot 53 0 code-page"
  "utf8_replacement 0"
  "high_bytes_in_target 0"
  "nul_device 53 62 device-names"
  "nul_with_extension 53 62 device-names"
  "prn_device 53"
  "con_as_target 53"
  "com1_without_colon 53"
  "lpt1_without_colon 53"
  "scrn_device 54"
  "cons_device 54"
  "lpt1_device 54"
  "lpt1_device_option 54"
  "pipe_device 68"
  "nul_colon 64"
  "nul_in_subdirectory 53 62 device-names"
  "nul_on_other_drive 53 62 device-names"
  "console_input_name 53"
  "bad_name 64"
  "plus_in_name 64"
  "wildcard 64"
  "two_colons 68"
  "path_too_long 64"
  "trailing_blank 53 0 trailing-blank-or-dot"
  "trailing_dot 53 0 trailing-blank-or-dot"
  "trailing_dot_on_disk 0 53 trailing-blank-or-dot"
  "$read_only_row"
  "read_only_settings 0"
  "missing_settings 53"
  "missing_target 53"
  "missing_directory 76"
  "target_a_directory 75"
  "directory_with_separator 75"
  "file_as_directory 76"
  "file_with_backslash 76"
  "file_with_slash 76"
  "file_with_backslash_dot 76"
  "file_in_directory_with_backslash 76"
  "directory_with_separator_dot 75"
  "blank_before_extension 53"
  "settings_a_directory 75"
  "case_twins_upper 0"
  "case_twins_lower 0"
  "case_twins_mixed 0"
  "temporary_name_upper 75"
  "temporary_name_lower 75"
  "empty_target_path 52"
  "one_item 62"
  "empty_settings 62"
  "target_is_settings 62"
)

failed=0
fail() {
  echo "FAIL $1: $2"
  failed=1
}

# Prepares the case afresh in $run and runs one binary there; its report, status and files
# are kept in $work/NAME.SIDE.
run_side() {
  local name=$1 side=$2 start=.
  chmod -R u+w "$run" 2>/dev/null
  rm -rf "$run"
  mkdir -p "$run"
  "$name" "$run"
  if [ -f "$run/.start-in" ]; then
    start=$(cat "$run/.start-in")
    rm "$run/.start-in"
  fi
  local status=0
  if [ "$side" = linux ]; then
    (cd "$run/$start" && KOSLAN_DRIVE_Z=/ KOSLAN_DRIVE_C="$prefix/drive_c" \
      setsid -w "$linux" </dev/null >"$work/$name.$side.out" 2>/dev/null) || status=$?
  else
    (cd "$run/$start" && wine "$exe" </dev/null >"$work/$name.$side.out" 2>/dev/null) || status=$?
  fi
  echo "$status" >"$work/$name.$side.status"
  chmod -R u+w "$run" 2>/dev/null
  mv "$run" "$work/$name.$side"
}

for row in "${cases[@]}"; do
  read -r name expected windows_expected difference <<<"$row"
  run_side "$name" linux
  run_side "$name" windows
  linux_status=$(cat "$work/$name.linux.status")
  windows_status=$(cat "$work/$name.windows.status")
  [ "$linux_status" = "$expected" ] ||
    fail "$name" "the Linux binary ended with $linux_status, not $expected"
  # The read-only attribute refuses the opening for writing, step 60, as on Linux.
  if [ "$name" = read_only_target ]; then
    grep -q 'Path/File access error .* 1F3A:028D' "$work/$name.windows.out" ||
      fail "$name" "the exe did not fail at step 60: $(od -c "$work/$name.windows.out" | head -n 3)"
  fi
  if [ -n "${difference:-}" ]; then
    [ "$windows_status" = "$windows_expected" ] ||
      fail "$name" "the exe ended with $windows_status, not $windows_expected ($difference)"
    echo "$name: status $linux_status on Linux, $windows_status on Windows ($difference)"
    continue
  fi
  [ "$windows_status" = "$linux_status" ] ||
    fail "$name" "the exe ended with $windows_status, the Linux binary with $linux_status"
  cmp -s "$work/$name.linux.out" "$work/$name.windows.out" ||
    fail "$name" "standard output differs: $(od -c "$work/$name.windows.out" | head -n 3)"
  diff -r "$work/$name.linux" "$work/$name.windows" >/dev/null ||
    fail "$name" "the files differ: $(diff -rq "$work/$name.linux" "$work/$name.windows")"
  echo "$name: status $windows_status, $(wc -c <"$work/$name.windows.out") bytes of report"
done
echo "${#cases[@]} cases"
exit "$failed"
