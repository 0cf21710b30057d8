#!/usr/bin/env bash
# Runs nuvela_demo on a tiny tree: a pattern must reach files in every
# subdirectory, a FIFO must be skipped (not waited on), digests must match
# md5sum's, a file that cannot be read must make the exit status 1, and an
# unknown flag must be refused (status 2) without walking anything.
#   nuvela_demo_test.sh <path to nuvela_demo>
set -euo pipefail
demo=$(realpath "$1")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree/sub/deeper" "$tree/other.log.d"
printf 'hello\n' >"$tree/a.txt"
printf 'nested' >"$tree/sub/deeper/b.txt"
: >"$tree/other.log.d/empty.txt"
printf 'not listed' >"$tree/sub/c.log"
mkfifo "$tree/sub/pipe.txt"

fail() { echo "FAIL: $*"; echo "$output"; exit 1; }

output=$("$demo" --pattern='*.txt' "$tree" 2>&1) || fail "exit status $? on a readable tree"
for file in a.txt sub/deeper/b.txt other.log.d/empty.txt; do
  expected=$(md5sum "$tree/$file" | cut -d' ' -f1)
  grep -q "^$expected .* $tree/$file\$" <<<"$output" || fail "$file missing or wrong"
done
grep -q "c.log" <<<"$output" && fail "c.log does not match the pattern"
grep -q "^[0-9a-f]\{32\} .*pipe.txt" <<<"$output" && fail "the FIFO was read"

# A link to nothing matches the pattern but cannot be read.
ln -s "$tree/gone" "$tree/sub/dangling.txt"
status=0
output=$("$demo" --pattern='*.txt' "$tree" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "exit status $status with an unreadable file"
grep -q "dangling.txt" <<<"$output" || fail "the unreadable file was not named"
grep -q " $tree/a.txt\$" <<<"$output" || fail "readable files must still be listed"
# Unknown flags, run inside the tree: nothing may be read.
for flag in --version -x --pattern2=a --vmodule=x; do
  status=0
  output=$(cd "$tree" && "$demo" "$flag" 2>&1) || status=$?
  [[ $status -eq 2 ]] || fail "exit status $status for $flag"
  grep -q "unknown flag" <<<"$output" || fail "$flag was not named"
  grep -q "^[0-9a-f]\{32\} " <<<"$output" && fail "$flag walked the tree"
done
# "--" ends the options: a directory may start with "--".
mkdir "$tree/--dir"
printf 'dashed' >"$tree/--dir/d.txt"
output=$(cd "$tree" && "$demo" --pattern='d.txt' -- --dir 2>&1) ||
  fail "exit status $? for -- --dir"
grep -q " --dir/d.txt\$" <<<"$output" || fail "-- --dir was not walked"
# A directory that is not there is reported as missing; a file as no
# directory.
status=0
output=$("$demo" "$tree/missing" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "exit status $status for a missing directory"
grep -q "$tree/missing: No such file or directory" <<<"$output" ||
  fail "a missing directory was not reported as missing"
status=0
output=$("$demo" "$tree/a.txt" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "exit status $status for a file"
grep -q "a.txt is not a directory" <<<"$output" || fail "a file was not refused"
echo PASS
