#!/usr/bin/env bash
# Repeats the recorded host-loop comparison and prints one line per run with
# the slips and longest gap of the baseline and of the control. Needs the
# private sound server and Wine up, e.g.:
#
#   echo 'bash tests/e2e/measure.sh 5 --ms 4130' | TAVEL_BUILD=build-x ./tavel shell
#
#   measure.sh RUNS [run_recorded.sh options...] [-- align.py options]
#
# rc is run_recorded.sh's: with no align.py options the control must be no
# worse than the baseline at all (ctest allows one slip of up to 25 ms more).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${TAVEL_BUILD_DIR:-${TAVEL_BUILD:-$here/../../build}}
case "$build" in /*) ;; *) build=$here/../../$build ;; esac
runs=${1:-5}
shift || true
python=${TAVEL_PYTHON:-/usr/bin/python3}
for i in $(seq 1 "$runs"); do
    out=$build/tests/e2e/measure/run-$i
    bash "$here/run_recorded.sh" --out "$out" --exe "$build/tests/e2e/e2e_recorded_play.exe" "$@" \
        > "$out.log" 2>&1
    rc=$?
    "$python" - "$out" "$rc" <<'PY'
import json, sys
out, rc = sys.argv[1], sys.argv[2]
def get(name):
    try:
        with open(f"{out}/{name}.json") as f:
            return json.load(f)
    except OSError:
        return None
parts = []
for name in ("baseline", "control"):
    s = get(name)
    if s is None:
        parts.append(f"{name}: no result")
        continue
    parts.append(f"{name}: slips={s['slips']} gap_ms={s['longest_gap_ms']} missing={s['missing_frames']} "
                 f"repeated={s['repeated_frames']} corrupt={s['corrupt_frames']}")
print(f"{out.rsplit('/', 1)[-1]} rc={rc} | " + " | ".join(parts))
PY
done
