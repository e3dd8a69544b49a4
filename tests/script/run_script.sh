#!/usr/bin/env bash
# Runs one script through Wine's cscript and judges what it printed: cscript
# exits 0 even when the script stopped on an error, so the output is the
# only verdict. The script prints "ok <name>" or "FAIL <name>: <why>" per
# check and "done" as its last line.
#
#   run_script.sh --ok N [--emulator wine] SCRIPT [script arguments...]
#
# Fails on any FAIL line, on a line of any other form (an engine message),
# on a missing or misplaced "done" (the script stopped early), on a check
# name printed twice, and when the number of ok lines is not N.
set -uo pipefail

expect_ok= emulator=wine
while [ $# -gt 0 ]; do
    case "$1" in
        --ok) expect_ok=$2; shift 2 ;;
        --emulator) emulator=$2; shift 2 ;;
        --) shift; break ;;
        -*) echo "run_script.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
[ -n "$expect_ok" ] && [ $# -ge 1 ] || { echo "run_script.sh: --ok N and a script are required" >&2; exit 2; }
script=$1
shift
[ -f "$script" ] || { echo "run_script.sh: no script $script" >&2; exit 2; }

winpath=$(winepath -w "$script" 2>/dev/null) || winpath=
[ -n "$winpath" ] || winpath="Z:${script//\//\\}"

out=$(timeout 60 $emulator cscript //nologo "$winpath" "$@" </dev/null 2>&1)
rc=$?
out=${out//$'\r'/}
printf '%s\n' "$out"

problems=()
[ $rc -eq 0 ] || problems+=("cscript exited with $rc")

ok=0 done_at=0 n=0
declare -A seen=()
while IFS= read -r line; do
    n=$((n + 1))
    [ -n "$line" ] || { problems+=("line $n is empty"); continue; }
    [ $done_at -eq 0 ] || problems+=("line $n comes after done: $line")
    case "$line" in
        "ok "*)
            ok=$((ok + 1))
            name=${line#ok }
            [ -z "${seen[$name]:-}" ] || problems+=("check printed twice: $name")
            seen[$name]=1
            ;;
        "FAIL "*) problems+=("$line") ;;
        done) done_at=$n ;;
        *) problems+=("unexpected output: $line") ;;
    esac
done <<<"$out"

[ $done_at -ne 0 ] || problems+=("no final done line: the script stopped early")
[ "$ok" -eq "$expect_ok" ] || problems+=("$ok ok lines, expected $expect_ok")

if [ ${#problems[@]} -ne 0 ]; then
    printf 'run_script.sh: %s\n' "${problems[@]}" >&2
    exit 1
fi
echo "run_script.sh: $ok checks passed"
