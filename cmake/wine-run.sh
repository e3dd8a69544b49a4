#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest.
#
# Wine now and then crashes while a process is ending (a SIGSEGV after the
# program has finished and printed its result, about once in a few hundred
# runs, in any test executable). A GoogleTest run that printed its PASSED
# summary, and no failure, and then died that way has passed; anything else
# keeps its exit status, and standard output and error stay apart.
set -u
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
# TAVEL_WINE names the loader: plain "wine" starts a 64-bit program in a
# 64-bit prefix too, but Wine's own programs (cscript, regsvr32) it starts in
# their 32-bit form; /usr/lib/wine/wine64 starts the 64-bit ones.
# Into files, not pipes: a long-lived Wine helper that inherits the output
# would keep a pipe open and the test waiting.
"${TAVEL_WINE:-wine}" "$@" >"$out" 2>"$err"
rc=$?
# Now and then, with many Wine processes starting at once on a loaded
# machine, the 64-bit loader gives up before the program has run at all: a
# failure within a few hundredths of a second that prints nothing, not even
# GoogleTest's first line. Such a start is tried once more; a program that
# fails that way twice, or prints anything, keeps its result.
if [ "$rc" != 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
    echo "wine-run: the program ended with status $rc before printing anything; starting it once more" >&2
    "${TAVEL_WINE:-wine}" "$@" >"$out" 2>"$err"
    rc=$?
fi
cat "$out"
cat "$err" >&2
if [ "$rc" -ge 128 ] && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^\[  FAILED  \]' "$out"; then
    echo "wine-run: Wine crashed (status $rc) after every test had passed; counted as passed" >&2
    rc=0
fi
exit "$rc"
