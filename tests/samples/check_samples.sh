#!/usr/bin/env bash
# The SDK's samples as a developer meets them: from the unpacked zip, with the
# zip's own DLLs registered, in a 64-bit Wine prefix of their own (so the
# build's registration in the test prefix stays as it is), each recorded
# while it plays a two-second noise file, and the recording checked frame by
# frame against the file.
#
#   check_samples.sh --out DIR [--root ROOT --x86 BUILD --x64 BUILD64] CASE
#
# CASE is one of
#   setup            makes the SDK zip from both builds, checks that it holds
#                    the docs and the samples, unpacks it, and registers its
#                    x86 and x64 DLLs in the samples' prefix (made once)
#   script LANG ARCH HOST
#                    samples/playwav.LANG (vbs, js) by the ARCH (x86, x64)
#                    script host: HOST "cscript" is Wine's own, from the 32-bit
#                    system folder for x86; "stand-in" is script_host.exe of
#                    that architecture's build, whose WScript has Sleep and
#                    ConnectObject
#   cpp ARCH         builds samples/cpp with its Makefile from the zip alone,
#                    for ARCH, and runs it
# Needs the sound server with its null sink "out" that ./tavel test starts.
# Exit 77 (skipped) when the x64 build is missing (TAVEL_ARCHS=x86).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../tools
judge=$here/../player/judge.py
python=${TAVEL_PYTHON:-/usr/bin/python3}
wine64=/usr/lib/wine/wine64
out= root= b86= b64=
while [ $# -gt 1 ]; do
    case "$1" in
        --out) out=$2; shift 2 ;;
        --root) root=$2; shift 2 ;;
        --x86) b86=$2; shift 2 ;;
        --x64) b64=$2; shift 2 ;;
        *) break ;;
    esac
done
case_name=${1:-}
[ -n "$out" ] && [ -n "$case_name" ] || { echo "usage: check_samples.sh --out DIR [...] CASE" >&2; exit 2; }
shift

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
finish() {
    if [ "$failures" != 0 ]; then echo "$case_name $*: $failures failure(s)"; exit 1; fi
    echo "$case_name $*: ok"
    exit 0
}

sdk=$out/unpacked
export WINEPREFIX=$out/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# This prefix's own server, detached so that its helpers keep no pipe of
# ctest's open; ended with the case.
start_wine() {
    local fresh=0
    [ -f "$WINEPREFIX/.samples-booted" ] || { fresh=1; rm -rf "$WINEPREFIX"; }
    wineserver -p </dev/null >/dev/null 2>&1 &
    trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
    if [ "$fresh" = 1 ]; then
        wine wineboot -i </dev/null >/dev/null 2>&1 || true
        touch "$WINEPREFIX/.samples-booted"
    else
        wine wineboot </dev/null >/dev/null 2>&1 || true
    fi
}
winpath() { winepath -w "$1" 2>/dev/null; }

# Architecture to the Wine loader that starts its programs: plain wine starts
# Wine's own programs (cscript, regsvr32) in their 32-bit form.
loader() { if [ "$1" = x64 ]; then echo "$wine64"; else echo wine; fi; }
need_arch() {
    case "$1" in x86|x64) ;; *) echo "check_samples.sh: unknown architecture $1" >&2; exit 2 ;; esac
    [ -f "$sdk/$1/tavelstrom.dll" ] || { echo "no unpacked SDK with $1 DLLs (setup skipped: TAVEL_ARCHS=x86?): skipped"; exit 77; }
}

# The stimulus, the recording of one run and the verdict: every recorded
# frame bit-identical to the file at some offset, nothing repeated or out of
# order, and every frame of the file heard (tests/player/judge.py). Silent
# gaps are the platform's and are not judged here.
stimulus() {  # dir
    "$python" "$tools/noise.py" --seed 29 --frames 88200 --wav "$1/in.wav" --out "$1/in.raw" || exit 2
}
play_recorded() {  # dir -- command...
    local dir=$1
    shift 2
    rc=0
    RECORD_LIMIT_S=40 bash "$tools/record_around.sh" "$dir/rec.raw" -- "$@" \
        </dev/null >"$dir/stdout" 2>"$dir/stderr" || rc=$?
    tr -d '\r' <"$dir/stdout" >"$dir/printed"
}
# The exit code, judged with what the program printed: Wine now and then
# crashes while a process ends, after the program has finished (as
# cmake/wine-run.sh notes for the test executables); a run that printed its
# whole result and then died that way has passed.
check_exit() {  # what want
    [ "$rc" = 0 ] && return 0
    if [ "$rc" -ge 128 ] && [ "$rc" != 124 ] && [ "$(cat "$dir/printed")" = "$2" ]; then
        echo "Wine crashed (status $rc) after $1 had finished; counted as passed"
        return 0
    fi
    fail "$1: exit code $rc; $(head -c 400 "$dir/stderr")"
}
judge_recording() {  # dir label
    local dir=$1 result
    "$python" "$judge" measure "$dir/in.raw" "$dir/rec.raw" --label "$2" --json "$dir/rec.json" \
        || { fail "$2: the file is not in the recording"; return; }
    result=$("$python" "$judge" check "$dir/rec.json" --baseline "$dir/rec.json" --exact-only) || fail "$2: $result"
    grep -q '"missing_frames":0,' <<<"$result" || fail "$2: frames missing: $result"
    echo "$2 -> $(cat "$dir/printed") $result"
}

case "$case_name" in
setup)
    [ -n "$root" ] && [ -n "$b86" ] && [ -n "$b64" ] || { echo "setup needs --root, --x86 and --x64" >&2; exit 2; }
    version=$(bash "$root/packaging/version.sh" "$root") || exit 2
    rm -rf "$out/dist" "$sdk"
    mkdir -p "$out/dist"
    if [ ! -f "$b64/tavelstrom.dll" ]; then
        echo "no x64 build in $b64 (TAVEL_ARCHS=x86?): skipped"
        exit 77
    fi
    zip=$(bash "$root/packaging/make_sdk.sh" "$root" "$b86" "$b64" "$out/dist" "$version") || exit 1
    listing=$(unzip -Z1 "$zip") || exit 1
    top=tavelstrom-$version-sdk
    for f in docs/control.md docs/media.md docs/guide.md samples/README.md samples/playwav.vbs samples/playwav.js \
             samples/cpp/playwav.cpp samples/cpp/Makefile include/tavelstrom.h include/tavelstrom_i.c \
             include/tavelmedia.h include/tavelmedia_i.c include/media.h include/media_i.c \
             x86/tavelstrom.dll x86/tavelmedia.dll x64/tavelstrom.dll x64/tavelmedia.dll README.md LICENSE; do
        grep -qx "$top/$f" <<<"$listing" || fail "the zip has no $top/$f"
    done
    # The docs and samples are the tree's, byte for byte.
    mkdir -p "$sdk"
    unzip -q "$zip" -d "$out/dist/x" || exit 1
    mv "$out/dist/x/$top"/* "$sdk"/
    for d in docs samples; do
        diff -r -x build "$root/$d" "$sdk/$d" >/dev/null || fail "$d in the zip differs from the tree's $d"
    done
    grep -rl '/work/\|/home/\|/tmp/' "$sdk/include" && fail "a header names a path of the build machine"
    start_wine
    for arch in x86 x64; do
        for dll in tavelmedia tavelstrom; do
            path=$(winpath "$sdk/$arch/$dll.dll")
            if [ "$arch" = x64 ]; then
                "$wine64" regsvr32 /s "$path" </dev/null >/dev/null 2>&1 || fail "64-bit regsvr32 $dll"
            else
                wine 'C:\windows\syswow64\regsvr32.exe' /s "$path" </dev/null >/dev/null 2>&1 || fail "32-bit regsvr32 $dll"
            fi
        done
    done
    finish
    ;;
script)
    lang=${1:-} arch=${2:-} host=${3:-}
    case "$lang" in vbs|js) ;; *) echo "script: LANG is vbs or js" >&2; exit 2 ;; esac
    need_arch "$arch"
    dir=$out/script-$lang-$arch-$host
    rm -rf "$dir"
    mkdir -p "$dir"
    stimulus "$dir"
    sample=$sdk/samples/playwav.$lang
    [ -f "$sample" ] || { fail "no $sample"; finish "$lang $arch $host"; }
    start_wine
    case "$host" in
    cscript)
        # Wine 8's cscript has neither WScript.Sleep nor WScript.ConnectObject
        # (both raise error 445). The samples connect what the host offers
        # and poll where it cannot. The VBScript sample waits on the clock
        # where Sleep fails and runs as shipped; the JScript one needs a
        # stand-in for Sleep: the test's copy calls a wait on the clock
        # instead, and is otherwise the sample as shipped.
        if [ "$lang" = vbs ]; then
            script=$sample
        else
            script=$dir/playwav.$lang
            sed 's/WScript\.Sleep(/standInSleep(/' "$sample" >"$script"
            printf '%s\n' "" "// Stand-in for WScript.Sleep, which Wine 8's cscript lacks." \
                "function standInSleep(ms) {" "    var end = new Date().getTime() + ms;" \
                "    while (new Date().getTime() < end) {}" "}" >>"$script"
            changed=$(diff "$sample" "$script" | grep -c '^<')
            [ "$changed" -ge 2 ] || fail "the stand-in replaced $changed calls of WScript.Sleep"
        fi
        if [ "$arch" = x64 ]; then host_cmd=("$wine64" cscript); else host_cmd=(wine 'C:\windows\syswow64\cscript.exe'); fi
        host_cmd+=(//nologo)
        want_mode=polling
        ;;
    stand-in)
        script=$sample
        exe=$b86/tests/samples/script_host.exe
        [ "$arch" = x64 ] && exe=$b64/tests/samples/script_host.exe
        [ -f "$exe" ] || { fail "no $exe"; finish "$lang $arch $host"; }
        host_cmd=("$(loader "$arch")" "$exe")
        want_mode=events
        ;;
    *) echo "script: HOST is cscript or stand-in" >&2; exit 2 ;;
    esac
    given=$(winpath "$dir/in.wav")
    play_recorded "$dir" -- "${host_cmd[@]}" "$(winpath "$script")" "$given"
    # The host exits 0 whatever the script did (cscript does): the last
    # line says how it went.
    want="played 2000 ms of $given ($want_mode)"
    check_exit "$lang $arch $host" "$want"
    [ "$(cat "$dir/printed")" = "$want" ] \
        || fail "$lang $arch $host printed '$(head -c 400 "$dir/printed")', expected '$want'; stderr: $(head -c 400 "$dir/stderr")"
    judge_recording "$dir" "$lang-$arch-$host"
    finish "$lang $arch $host"
    ;;
cpp)
    arch=${1:-}
    need_arch "$arch"
    dir=$out/cpp-$arch
    rm -rf "$dir"
    mkdir -p "$dir"
    stimulus "$dir"
    # Built inside the unpacked SDK, with nothing but its include/ folder.
    make -s -C "$sdk/samples/cpp" ARCH="$arch" OUT="$dir/build" >"$dir/make.log" 2>&1 \
        || { cat "$dir/make.log"; fail "make ARCH=$arch"; finish "$arch"; }
    exe=$dir/build/playwav.exe
    if [ "$arch" = x64 ]; then kind='PE32+ executable.*x86-64'; else kind='PE32 executable.*Intel 80386'; fi
    file "$exe" | grep -q "$kind" || fail "$exe is not a $arch program: $(file "$exe")"
    objdump=i686-w64-mingw32-objdump
    [ "$arch" = x64 ] && objdump=x86_64-w64-mingw32-objdump
    deps=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
    for dll in $deps; do
        case "$dll" in kernel32.dll|ole32.dll|oleaut32.dll|msvcrt.dll|user32.dll|advapi32.dll|api-ms-win-*) ;;
            *) fail "the sample needs $dll, not a system DLL" ;; esac
    done
    start_wine
    given=$(winpath "$dir/in.wav")
    play_recorded "$dir" -- "$(loader "$arch")" "$exe" "$given"
    want="played 88200 frames (2000 ms) of $given"
    check_exit "playwav.exe $arch" "$want"
    [ "$(cat "$dir/printed")" = "$want" ] || fail "printed '$(head -c 400 "$dir/printed")', expected '$want'"
    judge_recording "$dir" "cpp-$arch"
    finish "$arch"
    ;;
*)
    echo "check_samples.sh: unknown case $case_name" >&2
    exit 2
    ;;
esac
