#!/usr/bin/env bash
# Prints, for each test program that failed in the last ctest run of a build
# directory, the lines that say why: gtest's failures with the few lines that
# follow them, sanitizer reports' headlines, crashes. A failing program's
# whole output can run to thousands of log lines; this lands at the end of
# the lane, where a truncated CI log still shows it.
#   scripts/failure-summary.sh BUILD_DIR
set -u
log=${1:?usage: failure-summary.sh BUILD_DIR}/Testing/Temporary/LastTest.log
[[ -f $log ]] || exit 0
echo "== why the failing programs failed ($log)"
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; n = 0; delete block; next }
  name != "" { block[n++] = $0 }
  /^Test Failed\./ && name != "" {
    print "-- " name
    shown = 0
    for (i = 0; i < n && shown < 60; i++) {
      line = block[i]
      if (line ~ /: Failure$/ || line ~ /^\[  FAILED  \]/ ||
          line ~ /Sanitizer|^SUMMARY: |runtime error:|Segmentation fault|Aborted|terminate called/) {
        follow = (line ~ /: Failure$/) ? 6 : 0
        for (j = i; j <= i + follow && j < n; j++) { print "   " block[j]; shown++ }
      }
    }
    name = ""
  }
' "$log"
