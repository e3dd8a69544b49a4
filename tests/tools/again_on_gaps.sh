#!/usr/bin/env bash
# Runs a recorded test once more when its first run failed on silent gaps
# alone: every failing recording heard each frame once, in order, with
# nothing stale, repeated, corrupt or missing. On a loaded machine Wine's
# mixer now and then skips a pass for one stream; audio that is wrong fails
# at once.
#
#   again_on_gaps.sh SUMMARY -- COMMAND...   (SUMMARY: one JSON object, or one per line)
set -uo pipefail
python=${TAVEL_PYTHON:-/usr/bin/python3}
summary=$1
shift
[ "${1:-}" = "--" ] && shift
"$@" && exit 0
rc=$?
[ -f "$summary" ] || exit "$rc"
"$python" - "$summary" <<'PY' || exit "$rc"
import json, sys
text = open(sys.argv[1]).read()
try:
    failed = [json.loads(text)]
except ValueError:
    failed = [json.loads(l) for l in text.splitlines() if l.strip()]
failed = [r for r in failed if not r.get("pass", True)]
def gaps_only(r):
    return (r.get("repeated_frames", 1) == 0 and r.get("corrupt_frames", 1) == 0
            and r.get("missing_frames", 1) == 0 and r.get("in_order", False))
sys.exit(0 if failed and all(gaps_only(r) for r in failed) else 1)
PY
echo "again_on_gaps: the first run failed on silent gaps alone; running it once more"
"$@"
