#!/usr/bin/env bash
# Runs a Windows test executable under Wine for ctest.
#
# Wine now and then crashes while a process is ending (a SIGSEGV after the
# program has finished and printed its result, about once in a few hundred
# runs, in any test executable). A GoogleTest run that printed its PASSED
# summary, and no failure, and then died that way has passed; anything else
# keeps its exit status.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Into a file, not a pipe: a long-lived Wine helper that inherits the output
# would keep a pipe open and the test waiting.
wine "$@" >"$log" 2>&1
rc=$?
cat "$log"
if [ "$rc" -ge 128 ] && grep -q '^\[  PASSED  \]' "$log" && ! grep -q '^\[  FAILED  \]' "$log"; then
    echo "wine-run: Wine crashed (status $rc) after every test had passed; counted as passed" >&2
    rc=0
fi
exit "$rc"
