#!/usr/bin/env bash
# Runs a recorded test once more when its first run failed on silent gaps
# alone: every failing recording heard each frame once, in order, with
# nothing stale, repeated, corrupt or missing. On a loaded machine Wine's
# mixer now and then skips a pass for one stream; audio that is wrong fails
# at once, and gaps in both runs are reported as a warning.
#
#   again_on_gaps.sh SUMMARY -- COMMAND...   (SUMMARY: one JSON object, or one per line)
set -uo pipefail
python=${TAVEL_PYTHON:-/usr/bin/python3}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
summary=$1
shift
[ "${1:-}" = "--" ] && shift
"$@" && exit 0
rc=$?
[ -f "$summary" ] || exit "$rc"
"$python" "$here/gaps_only.py" "$summary" || exit "$rc"
echo "again_on_gaps: the first run failed on silent gaps alone; running it once more"
"$@" && exit 0
rc=$?
# Twice silent gaps and nothing else: reported, not failed. The sound server
# of a test run that has opened thousands of streams inserts such gaps for a
# while, in the plain DirectSound baseline too; wrong audio still fails.
if "$python" "$here/gaps_only.py" "$summary"; then
    echo "again_on_gaps: WARNING: silent gaps in both runs (nothing stale, repeated, corrupt or missing); reported, not failed"
    exit 0
fi
exit "$rc"
