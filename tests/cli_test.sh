#!/usr/bin/env bash
# Runs the built converter as a user would, on files in a temporary directory,
# and compares standard output, standard error, exit status and the files left
# behind.
# Usage: cli_test.sh PATH/TO/tavrinreader PROJECT_DIR
set -u
tool=$(realpath "$1")
project=$(realpath "$2")
work=$(mktemp -d)
trap 'chmod -R u+rw "$work"; rm -rf "$work"' EXIT
cd "$work" || exit 1

passed=0
failed=0
fail() {
  echo "FAIL $1: $2"
  failed=$((failed + 1))
}

# expect NAME STATUS STDOUT STDERR COMMAND...
# Runs COMMAND and compares its exit status and both streams byte for byte.
expect() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  "$@" >"$work/stdout.got" 2>"$work/stderr.got"
  local status=$? before=$failed
  [[ $status == "$want_status" ]] || fail "$name" "status $status, expected $want_status"
  printf '%s' "$want_out" | cmp -s - "$work/stdout.got" ||
    fail "$name" "stdout: $(head -c 300 "$work/stdout.got")"
  printf '%s' "$want_err" | cmp -s - "$work/stderr.got" ||
    fail "$name" "stderr: $(head -c 300 "$work/stderr.got")"
  ((failed == before)) && passed=$((passed + 1))
}

# expect_file NAME PATH CONTENT: PATH exists and holds exactly CONTENT.
expect_file() {
  if [[ ! -f $2 ]]; then
    fail "$1" "$2 is missing"
  elif printf '%s' "$3" | cmp -s - "$2"; then
    passed=$((passed + 1))
  else
    fail "$1" "$2 holds: $(head -c 300 "$2")"
  fi
}

expect_absent() {
  if [[ -e $2 ]]; then fail "$1" "$2 exists"; else passed=$((passed + 1)); fi
}

usage='Usage:
    tavrinreader <basename> [<output>]

    Writes csv data from the HDX and SMX files to "output".
    When no output specified it writes the extracted data to stdout.

Example:
    If there is /path/to/DATA.SMX and /path/to/DATA.HDX in the same directory then it should be invoked like:

    tavrinreader /path/to/DATA output.csv
'
hdx=$'"[Units]"\nany text\n0.5\n"[Origin]"\n1 2 0.5\n'
smx=$'line one\nline two\nline three\nline four\nx,AB\nline six\nline seven\nline eight\nline nine\n3,10000,20000,30000,40000,50000,60000\n'
table=$'1.5, -2, -2, 0.5, 1, 1, 3.5\n'
printf '%s' "$hdx" >DATA.HDX
printf '%s' "$smx" >DATA.SMX

expect "usage without arguments" 0 "$usage" "" "$tool"
expect "usage cannot be written" 1 "" $'Unable to write file: -\n' \
  sh -c '"$1" >/dev/full' sh "$tool"
expect "table to stdout" 0 "$table" "" "$tool" DATA
expect "table to stdout by -" 0 "$table" "" "$tool" DATA -
expect "full path as base name" 0 "$table" "" "$tool" "$work/DATA"

# A copy: the sample file is opened for writing, and the checkout may be
# read-only.
cp "$project/examples/walk.HDX" "$project/examples/walk.SMX" .
chmod u+w walk.HDX walk.SMX
expect "bundled example" 0 "" "" "$tool" walk walk.csv
if cmp -s walk.csv "$project/examples/walk.csv"; then
  passed=$((passed + 1))
else
  fail "bundled example" "table differs from examples/walk.csv"
fi

expect "table to a named file" 0 "" "" "$tool" DATA out.csv
expect_file "table to a named file" out.csv "$table"
echo "old contents that are longer than the table" >old.csv
expect "existing output is replaced" 0 "" "" "$tool" DATA old.csv extra arguments
expect_file "existing output is replaced" old.csv "$table"

# The output is created as other tools create theirs: mode 0666 less the
# umask, so that a umask of 002 leaves it writable by the group.
for mask in 000 002 022 077; do
  rm -f masked.csv
  expect "output created under umask $mask" 0 "" "" sh -c 'umask "$1" && "$2" DATA masked.csv' \
    sh "$mask" "$tool"
  mode=$(stat -c %a masked.csv)
  if [[ $mode == "$(printf '%o' $((0666 & ~0$mask)))" ]]; then
    passed=$((passed + 1))
  else
    fail "output created under umask $mask" "mode $mode"
  fi
done

expect "both inputs missing" 2 "" $'Unable to open file: missing.HDX\n' "$tool" missing out1.csv
expect_absent "both inputs missing" out1.csv
printf '%s' "$hdx" >ONLYHDX.HDX
expect "sample file missing" 2 "" $'Unable to open file: ONLYHDX.SMX\n' "$tool" ONLYHDX out2.csv
expect_absent "sample file missing" out2.csv
expect_absent "sample file is not created" ONLYHDX.SMX
expect "base name with an extension" 2 "" $'Unable to open file: DATA.SMX.HDX\n' "$tool" DATA.SMX
expect "output directory missing" 2 "" $'Unable to open file: nowhere/out.csv\n' \
  "$tool" DATA nowhere/out.csv
expect_absent "output directory missing" nowhere

# Root opens any file for writing, so a read-only sample file is tried as
# an unprivileged user.
mkdir -p readonly
cp "$tool" readonly/tavrinreader
printf '%s' "$hdx" >readonly/DATA.HDX
printf '%s' "$smx" >readonly/DATA.SMX
chmod 755 "$work" readonly
chmod 444 readonly/DATA.SMX readonly/DATA.HDX
as_user=()
((EUID == 0)) && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
expect "sample file not writable" 2 "" $'Unable to open file: readonly/DATA.SMX\n' \
  "${as_user[@]}" readonly/tavrinreader readonly/DATA readonly/out.csv
expect_absent "sample file not writable" readonly/out.csv

printf '"[Units]"\nno interval here\n' >BADHDX.HDX
printf '%s' "$smx" >BADHDX.SMX
echo "precious" >kept.csv
expect "settings parse error" 1 "" $'HDX parse error\n' "$tool" BADHDX kept.csv
expect_file "settings parse error empties the output" kept.csv ""
printf '%s' "$hdx" >BADSMX.HDX
printf '1\n2\n3\n4\nx,AB\n6\n7\n8\n9\n1,2,3\n' >BADSMX.SMX
expect "sample parse error" 1 "" $'SMX parse error\n' "$tool" BADSMX

expect "output cannot be written" 1 "" $'Unable to write file: /dev/full\n' \
  "$tool" DATA /dev/full
expect "output name starting with -" 0 "" "" "$tool" DATA -out.csv
expect_file "output name starting with -" ./-out.csv "$table"
expect "standard output cannot be written" 1 "" $'Unable to write file: -\n' \
  sh -c '"$1" DATA >/dev/full' sh "$tool"
expect "standard output closed" 1 "" $'Unable to write file: -\n' \
  sh -c '"$1" DATA >&-' sh "$tool"

ln -s DATA.HDX link.csv
for output in DATA.SMX DATA.HDX ./DATA.SMX "$work/DATA.HDX" link.csv; do
  expect "input $output as output" 2 "" "Refusing to overwrite input file: $output"$'\n' \
    "$tool" DATA "$output"
done
# Standard output opened on an input by the shell, for appending, for update,
# or given the descriptor of an input opened after stdin and stdout were
# closed.
refused=$'Refusing to overwrite input file: -\n'
expect "standard output appends to the sample file" 2 "" "$refused" \
  sh -c '"$1" DATA >>DATA.SMX' sh "$tool"
expect "standard output updates the settings file" 2 "" "$refused" \
  sh -c '"$1" DATA - 1<>DATA.HDX' sh "$tool"
expect "standard output through a link to an input" 2 "" "$refused" \
  sh -c '"$1" DATA >>link.csv' sh "$tool"
expect "standard input and output closed" 1 "" $'Unable to write file: -\n' \
  sh -c '"$1" DATA <&- >&-' sh "$tool"
expect_file "inputs untouched" DATA.HDX "$hdx"
expect_file "inputs untouched" DATA.SMX "$smx"

# Any of descriptors 0, 1 and 2 closed at start: no input may take its place,
# so no message or table can land in the sample file, which is open for
# writing. A closed standard output still fails the run.
mkdir -p pristine
cp DATA.HDX DATA.SMX BADHDX.HDX BADHDX.SMX BADSMX.HDX BADSMX.SMX pristine/
for closed in '<&-' '>&-' '2>&-' '<&- >&-' '<&- 2>&-' '>&- 2>&-' '<&- >&- 2>&-'; do
  good_status=0
  [[ " $closed " == *' >&- '* ]] && good_status=1
  for run in "$good_status DATA" "1 BADHDX kept.csv" "1 BADSMX" "2 DATA nowhere/out.csv"; do
    read -r want base output <<<"$run"
    name="closed $closed: $base ${output:--}"
    sh -c "\"\$0\" \"\$@\" $closed" "$tool" "$base" ${output:+"$output"} \
      >"$work/stdout.got" 2>"$work/stderr.got"
    status=$?
    if [[ $status != "$want" ]]; then
      fail "$name" "status $status, expected $want"
    elif ! cmp -s "$base.HDX" "pristine/$base.HDX" || ! cmp -s "$base.SMX" "pristine/$base.SMX"; then
      fail "$name" "an input changed"
      cp pristine/* .
    else
      passed=$((passed + 1))
    fi
  done
done
# Standard output on another file system, on a file with the same inode
# number as the sample file: two fresh tmpfs mounts number their files alike.
# Appending to it is no harm, so the table is written.
if unshare -m true 2>/dev/null; then
  expect "same inode number on another file system" 0 "" "" unshare -m sh -c '
    mkdir -p inputs outputs && mount -t tmpfs none inputs && mount -t tmpfs none outputs &&
    cp DATA.HDX DATA.SMX inputs/ && touch outputs/first outputs/table &&
    [ "$(stat -c %i inputs/DATA.SMX)" = "$(stat -c %i outputs/table)" ] &&
    "$1" inputs/DATA >>outputs/table && cmp -s DATA.SMX inputs/DATA.SMX &&
    printf "%s" "$2" | cmp -s - outputs/table' sh "$tool" "$table"
  # /dev/null that cannot be opened for writing (a read-only file mounted
  # over it): a closed standard descriptor cannot be filled, so the run stops
  # before any input is opened, and no message can reach the sample file.
  null_unwritable='touch null-file && mount --bind -o ro null-file /dev/null &&
    mount -o remount,bind,ro /dev/null && exec "$1" BADSMX'
  expect "/dev/null not writable, standard input closed" 2 "" \
    $'Unable to open file: /dev/null\n' unshare -m sh -c "$null_unwritable <&-" sh "$tool"
  expect "/dev/null not writable, standard input and error closed" 2 "" "" \
    unshare -m sh -c "$null_unwritable <&- 2>&-" sh "$tool"
  if cmp -s BADSMX.SMX pristine/BADSMX.SMX; then
    passed=$((passed + 1))
  else
    fail "/dev/null not writable, standard input and error closed" "BADSMX.SMX changed"
    cp pristine/BADSMX.SMX .
  fi
else
  echo "skipped: same inode number on another file system (unshare -m is not allowed here)"
  echo "skipped: /dev/null not writable (unshare -m is not allowed here)"
fi
# "-" is standard output even where a file of that name is an input.
ln -s DATA.HDX ./-
expect "a file named - is not the output" 0 "$table" "" "$tool" DATA -
rm ./-
# Sharing a pipe or /dev/null with an input destroys nothing.
expect "standard output is a pipe" 0 "$table" "" sh -c '"$1" DATA | cat' sh "$tool"

# ---- Hostile input: the right table, or the message and status; never a
# crash, a hang or a changed input. ----

# recording NAME LINE5 ROWS: NAME.HDX with interval 0.5 and origin (0, 0, 0),
# NAME.SMX with the given fifth line and data rows.
recording() {
  printf '"[Units]"\nms\n0.5\n"[Origin]"\n0 0 0\n' >"$1.HDX"
  printf 'l1\nl2\nl3\nl4\n%s\nl6\nl7\nl8\nl9\n%s' "$2" "$3" >"$1.SMX"
}

# A write that a signal cuts short is continued. Rows of two pages and two
# bytes (315 buttons) are written into a pipe that nobody reads until it is
# full: the eighth row's first 4,098 bytes fill its sixteen pages, and the
# writer sleeps in write(2) with them written. Stopped and continued there,
# that write returns early with the part it wrote.
wide_letters=$(printf 'A%.0s' {1..315})
wide_row="1$(printf ',12345%.0s' {1..945})"
recording WIDE "x,$wide_letters" "$(for _ in {1..40}; do printf '%s\n' "$wide_row"; done)"
"$tool" WIDE wide.csv
mkfifo wide.pipe
"$tool" WIDE >wide.pipe 2>wide.err &
writer=$!
exec 3<wide.pipe
# Until it sleeps in write(2) (system call 1 on x86-64) on the full pipe.
state() { sed 's/.*) //' "/proc/$writer/stat" | cut -d' ' -f1; }
for ((try = 0; try < 1200; ++try)); do
  [[ $(cut -d' ' -f1 "/proc/$writer/syscall") == 1 && $(state) == S ]] && break
  sleep 0.05
done
kill -STOP "$writer"
for ((try = 0; try < 1200; ++try)); do
  [[ $(state) == T ]] && break
  sleep 0.05
done
kill -CONT "$writer"
cat <&3 >wide.got
exec 3<&-
wait "$writer"
status=$?
if [[ $status == 0 && ! -s wide.err ]] && cmp -s wide.got wide.csv; then
  passed=$((passed + 1))
else
  fail "a write cut short by a signal" "status $status, $(cat wide.err), $(wc -c <wide.got) bytes"
fi

mkdir -p adir
expect "directory as base name" 2 "" $'Unable to open file: adir.HDX\n' "$tool" adir
expect "directory as output" 2 "" $'Unable to open file: adir\n' "$tool" DATA adir
recording DIRSMX "x,AB" ""
rm DIRSMX.SMX && mkdir DIRSMX.SMX
expect "directory as sample file" 2 "" $'Unable to open file: DIRSMX.SMX\n' "$tool" DIRSMX
recording DIRHDX "x,AB" ""
rm DIRHDX.HDX && mkdir DIRHDX.HDX
expect "directory as settings file" 1 "" $'HDX parse error\n' "$tool" DIRHDX

chmod 000 readonly/DATA.HDX
expect "settings file not readable" 2 "" $'Unable to open file: readonly/DATA.HDX\n' \
  "${as_user[@]}" readonly/tavrinreader readonly/DATA readonly/out.csv

recording NULLHDX "x,AB" ""
ln -sf /dev/null NULLHDX.HDX
expect "/dev/null as settings file" 1 "" $'HDX parse error\n' "$tool" NULLHDX
recording NULLSMX "x,AB" ""
ln -sf /dev/null NULLSMX.SMX
expect "/dev/null as sample file" 1 "" $'SMX parse error\n' "$tool" NULLSMX
expect "/dev/null as sample file and standard output" 1 "" $'SMX parse error\n' \
  sh -c '"$1" NULLSMX >/dev/null' sh "$tool"

# Running out of memory on a 256 MiB line without line end (a sparse file) in
# either input is its own message, and the output is left empty. The address
# space limit cannot be combined with AddressSanitizer's shadow memory.
if [[ -z ${ASAN_OPTIONS-} ]]; then
  recording HUGEHDX "x,AB" ""
  truncate -s 0 HUGEHDX.HDX && truncate -s 256M HUGEHDX.HDX
  recording HUGESMX "x,AB" ""
  truncate -s 0 HUGESMX.SMX && truncate -s 256M HUGESMX.SMX
  for base in HUGEHDX HUGESMX; do
    echo "precious" >kept.csv
    expect "out of memory in $base" 1 "" $'Out of memory\n' \
      sh -c 'ulimit -v 100000 && exec "$1" "$2" kept.csv' sh "$tool" "$base"
    expect_file "out of memory in $base empties the output" kept.csv ""
  done
  rm HUGEHDX.HDX HUGESMX.SMX
  # A table larger than the limit: 150,000 rows of 26 buttons, 95 MB of
  # doubles from a 24 MB sample file.
  recording BIGTABLE "x,ABCDEFGHIJKLMNOPQRSTUVWXYZ" ""
  yes "0$(printf ',0%.0s' {1..78})" | head -n 150000 >>BIGTABLE.SMX
  echo "precious" >kept.csv
  expect "out of memory for the table" 1 "" $'Out of memory\n' \
    sh -c 'ulimit -v 100000 && exec "$1" BIGTABLE kept.csv' sh "$tool"
  expect_file "out of memory for the table empties the output" kept.csv ""
  rm BIGTABLE.SMX
  # A 32 MiB last row needs the line buffer of 32 MiB and the 16 MiB it grew
  # from, once: no growth by less than double, none past the end of the file.
  recording LASTROW "x, A" "1,10000,20000,30000,"
  head -c $((32 * 1024 * 1024 - 20)) /dev/zero | tr '\0' 'x' >>LASTROW.SMX
  expect "32 MiB last row under a 80 MB limit" 0 $'0.5, -1, 0, 1\n' "" \
    sh -c 'ulimit -v 80000 && exec "$1" LASTROW' sh "$tool"
  rm LASTROW.SMX
  # The same row after an empty line 9 that begins the reader's second 64 KiB
  # block: the row's start then leaves one byte of the buffer free, and is
  # moved down, not grown into a buffer twice as large.
  recording ONEBYTE "x, A" ""
  {
    head -c $((65536 - 24)) /dev/zero | tr '\0' 'h'
    printf '\nl2\nl3\nl4\nx, A\nl6\nl7\nl8\n\n1,10000,20000,30000,'
    head -c $((32 * 1024 * 1024 - 20)) /dev/zero | tr '\0' 'x'
  } >ONEBYTE.SMX
  expect "32 MiB last row after an empty line at a block start" 0 $'0.5, -1, 0, 1\n' "" \
    sh -c 'ulimit -v 80000 && exec "$1" ONEBYTE' sh "$tool"
  rm ONEBYTE.SMX
else
  echo "skipped: out of memory (an address space limit breaks AddressSanitizer)"
fi

# A NUL ends a number as any other trailing text does, and is no letter.
recording NUL "x,\"\0AB\"" ""
printf '2,10000\0junk,20000,30000,40000,50000,60000\n' >>NUL.SMX
expect "NUL bytes inside lines" 0 $'1, -1, 0, 1, 2, 3, 4\n' "" "$tool" NUL

recording LONGLINE "x, A" "1,10000,20000,30000,"
head -c 50000000 /dev/zero | tr '\0' 'x' >>LONGLINE.SMX
expect "50 MB line without line end" 0 $'0.5, -1, 0, 1\n' "" "$tool" LONGLINE
rm LONGLINE.SMX

recording MANYLETTERS "x,$(head -c 1000000 /dev/zero | tr '\0' 'A')" ""
expect "line 5 of a million letters, no rows" 0 "" "" "$tool" MANYLETTERS
printf '1,2,3\n' >>MANYLETTERS.SMX
expect "line 5 of a million letters, a short row" 1 "" $'SMX parse error\n' "$tool" MANYLETTERS

row="1$(printf ',10000,20000,30000%.0s' {1..1000})"
recording WIDE "x,$(printf 'B%.0s' {1..1000})" "$row"$'\n'"$row"
wide_row="0.5$(printf ', -1, 0, 1%.0s' {1..1000})"
expect "1000 buttons" 0 "$wide_row"$'\n'"$wide_row"$'\n' "" "$tool" WIDE
# A row this long bypasses the output stream's buffer: its write must still
# be checked.
expect "1000 buttons to a full disk" 1 "" $'Unable to write file: /dev/full\n' \
  "$tool" WIDE /dev/full
expect "1000 buttons to a full standard output" 1 "" $'Unable to write file: -\n' \
  sh -c '"$1" WIDE >/dev/full' sh "$tool"

printf '"[Units]"\r\nms\r\n0.5,ms\r\n"[Origin]"\r\n0 0 0\r\n' >CRLF.HDX
printf 'l1\r\nl2\r\nl3\r\nl4\r\nx,AB\r\nl6\r\nl7\r\nl8\r\nl9\r\n1,10000,20000,30000,4,5,6\r\n' >CRLF.SMX
expect "CRLF everywhere" 0 $'0.5, -1, 0, 1, -2.9995, -2.9994, 0.0004\n' "" "$tool" CRLF

# The batch recipes of the README, run as they stand there on a tree of three
# recordings, one of them broken: the good ones get their tables, the broken
# one is named beside its message and leaves no file behind.
mkdir -p batch/bin
ln -s "$tool" batch/bin/tavrinreader
recipe() { bash "$project/tests/readme_recipe.sh" "$project/README.md" "$1"; }
for runner in xargs parallel; do
  if ! command -v "$runner" >/dev/null; then
    echo "skipped: the $runner recipe ($runner is not installed)"
    continue
  fi
  rm -rf batch/recordings
  mkdir -p batch/recordings/day1 batch/recordings/day2
  printf '%s' "$hdx" >batch/recordings/day1/ONE.HDX
  printf '%s' "$smx" >batch/recordings/day1/ONE.SMX
  printf '%s' "$hdx" >batch/recordings/day2/TWO.HDX
  printf '%s' "$smx" >batch/recordings/day2/TWO.SMX
  printf '%s' "$hdx" >batch/recordings/day2/BROKEN.HDX
  printf '1\n2\n3\n4\nx,AB\n6\n7\n8\n9\n1,2,3\n' >batch/recordings/day2/BROKEN.SMX
  want_status=123
  [[ $runner == parallel ]] && want_status=1
  expect "$runner recipe" "$want_status" "" $'recordings/day2/BROKEN: SMX parse error\n' \
    sh -c 'cd batch && PATH="$PWD/bin:$PATH" && eval "$1"' sh "$(recipe "$runner")"
  expect_file "$runner recipe" batch/recordings/day1/ONE.csv "$table"
  expect_file "$runner recipe" batch/recordings/day2/TWO.csv "$table"
  left=$(cd batch/recordings && find . -type f ! -name '*.HDX' ! -name '*.SMX' | sort | tr '\n' ' ')
  if [[ $left == "./day1/ONE.csv ./day2/TWO.csv " ]]; then
    passed=$((passed + 1))
  else
    fail "$runner recipe" "files left: $left"
  fi
done

# The program never switches locale: a decimal comma in the environment
# changes nothing. The locale is built here, where localedef can.
mkdir -p "$work/locales"
if localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" >/dev/null 2>&1; then
  expect "decimal-comma locale" 0 "$table" "" \
    env LOCPATH="$work/locales" LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 "$tool" DATA
  # Fields that only the C library's conversion reads: a leading blank or
  # tab, a plus sign, a hexadecimal number.
  recording FALLBACK "x, A" $' 3,+12345.5,0x1.8p1,\t2.5e4\n'
  expect "decimal-comma locale, fields the C library reads" 0 $'1.5, -2.9997, -0.5, 1.23455\n' "" \
    env LOCPATH="$work/locales" LC_ALL=de_DE.UTF-8 LANG=de_DE.UTF-8 "$tool" FALLBACK
else
  echo "skipped: decimal-comma locale (localedef cannot build de_DE here)"
fi

echo "$passed passed, $failed failed"
((failed == 0))
