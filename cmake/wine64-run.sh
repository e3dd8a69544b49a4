#!/usr/bin/env bash
# Runs a 64-bit Windows program, or the 64-bit form of one of Wine's own
# programs (cscript, regsvr32), for ctest: wine-run.sh with Wine's 64-bit loader.
TAVEL_WINE=${TAVEL_WINE64:-/usr/lib/wine/wine64} exec "$(dirname "${BASH_SOURCE[0]}")/wine-run.sh" "$@"
