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
#   readme ARCH      the first script and the first C++ program of the SDK's
#                    README.md, copied out of it, for ARCH
#   failures SAMPLE ARCH
#                    SAMPLE (vbs, js by the ARCH cscript; cpp built for ARCH)
#                    without its argument, with a missing file, with no
#                    output device and with the DLLs of ARCH unregistered:
#                    each says why it cannot play and exits with the code
#                    for it (2, 3, 5, 4); registered again, it plays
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
cscript_of() {  # arch
    if [ "$1" = x64 ]; then echo "$wine64 cscript //nologo"; else echo 'wine C:\windows\syswow64\cscript.exe //nologo'; fi
}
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
    # The zip's README is the SDK's own, and it names everything at the
    # zip's top level.
    cmp -s "$root/packaging/README.sdk.md" "$sdk/README.md" || fail "the zip's README.md is not packaging/README.sdk.md"
    for entry in $(cd "$sdk" && ls); do
        [ -d "$sdk/$entry" ] && entry=$entry/
        grep -qF "\`$entry" "$sdk/README.md" || fail "the SDK's README.md does not name $entry"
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
        # (both raise an error). The samples connect what the host offers,
        # poll where it cannot and wait on the clock where Sleep fails: they
        # run as shipped.
        script=$sample
        read -r -a host_cmd <<<"$(cscript_of "$arch")"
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
readme)
    # The SDK README's first script and first C++ program, as a developer
    # copies them out of it: the script plays a file (by the stand-in host,
    # whose WScript has Sleep as Windows' has), recorded bit-exact; the
    # program, built with the README's own command line, lists what the
    # control found.
    arch=${1:-}
    need_arch "$arch"
    dir=$out/readme-$arch
    rm -rf "$dir"
    mkdir -p "$dir"
    stimulus "$dir"
    block() {  # language -> the README's first block of it
        awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && $0 == "```" { exit } on' "$sdk/README.md"
    }
    block vbscript >"$dir/first.vbs"
    block cpp >"$dir/first.cpp"
    [ -s "$dir/first.vbs" ] && [ -s "$dir/first.cpp" ] || { fail "no first script or program in README.md"; finish "$arch"; }
    exe=$b86/tests/samples/script_host.exe
    [ "$arch" = x64 ] && exe=$b64/tests/samples/script_host.exe
    start_wine
    given=$(winpath "$dir/in.wav")
    play_recorded "$dir" -- "$(loader "$arch")" "$exe" "$(winpath "$dir/first.vbs")" "$given"
    check_exit "first.vbs $arch" "played 2000 ms"
    [ "$(cat "$dir/printed")" = "played 2000 ms" ] || fail "first.vbs printed '$(head -c 400 "$dir/printed")'"
    judge_recording "$dir" "readme-$arch"
    compiler=i686-w64-mingw32-g++
    [ "$arch" = x64 ] && compiler=x86_64-w64-mingw32-g++
    command=$(grep "^ *$compiler " "$sdk/README.md" | head -n 1)
    [ -n "$command" ] || { fail "README.md gives no $compiler command"; finish "$arch"; }
    cp "$dir/first.cpp" "$sdk/first.cpp"
    (cd "$sdk" && eval "$command") >"$dir/build.log" 2>&1 || fail "building first.cpp: $(head -c 600 "$dir/build.log")"
    mv "$sdk/first.cpp" "$sdk"/first-*.exe "$dir/" 2>/dev/null
    rc=0
    timeout 60 "$(loader "$arch")" "$dir/first-$arch.exe" </dev/null >"$dir/first.out" 2>&1 || rc=$?
    tr -d '\r' <"$dir/first.out" >"$dir/first.printed"
    [ "$rc" = 0 ] || fail "first-$arch.exe: exit code $rc: $(head -c 400 "$dir/first.printed")"
    head -n 1 "$dir/first.printed" | grep -qx "device 0: Primary Sound Driver" \
        || fail "first-$arch.exe printed: $(head -c 400 "$dir/first.printed")"
    tail -n 1 "$dir/first.printed" | grep -qx "output format: 44100 Hz, 2 channels, 16 bits" \
        || fail "first-$arch.exe printed: $(head -c 400 "$dir/first.printed")"
    echo "first-$arch.exe -> $(tr '\n' ' ' <"$dir/first.printed")"
    finish "$arch"
    ;;
failures)
    # What each sample does when it cannot play: it says why and exits with
    # the code for it, as shipped, whatever the host does with a script
    # that fails (Wine's cscript shows no run-time error at all).
    sample_kind=${1:-} arch=${2:-}
    case "$sample_kind" in vbs|js|cpp) ;; *) echo "failures: SAMPLE is vbs, js or cpp" >&2; exit 2 ;; esac
    need_arch "$arch"
    dir=$out/failures-$sample_kind-$arch
    rm -rf "$dir"
    mkdir -p "$dir/no-server"
    chmod 700 "$dir/no-server"
    stimulus "$dir"
    if [ "$sample_kind" = cpp ]; then
        make -s -C "$sdk/samples/cpp" ARCH="$arch" OUT="$dir/build" >"$dir/make.log" 2>&1 \
            || { cat "$dir/make.log"; fail "make ARCH=$arch"; finish "$sample_kind $arch"; }
        cmd=("$(loader "$arch")" "$dir/build/playwav.exe")
    else
        read -r -a cmd <<<"$(cscript_of "$arch")"
        cmd+=("$(winpath "$sdk/samples/playwav.$sample_kind")")
    fi
    start_wine
    register_arch() {  # "" to register, /u to unregister
        local dll path
        for dll in tavelmedia tavelstrom; do
            path=$(winpath "$sdk/$arch/$dll.dll")
            if [ "$arch" = x64 ]; then "$wine64" regsvr32 /s $1 "$path"
            else wine 'C:\windows\syswow64\regsvr32.exe' /s $1 "$path"; fi </dev/null >/dev/null 2>&1 \
                || fail "regsvr32 $1 $arch $dll"
        done
    }
    missing="$(winpath "$dir")\\no-such.wav"
    wav=$(winpath "$dir/in.wav")
    # case|exit code|what the output must hold|argument (none for usage)
    while IFS='|' read -r label want_rc want_text arg; do
        args=()
        [ -n "$arg" ] && args=("$arg")
        env_cmd=()
        [ "$label" = no-device ] && env_cmd=(env XDG_RUNTIME_DIR="$dir/no-server" PULSE_RUNTIME_PATH="$dir/no-server/pulse"
                                             PULSE_SERVER="unix:$dir/no-server/no-such-socket")
        # The DLLs of this architecture unregistered for this one run, and
        # registered again at once (this prefix is the samples' own; they
        # run one at a time).
        [ "$label" = not-registered ] && register_arch /u
        rc=0
        timeout --kill-after=5 60 "${env_cmd[@]}" "${cmd[@]}" "${args[@]}" </dev/null >"$dir/$label.out" 2>&1 || rc=$?
        [ "$label" = not-registered ] && register_arch ""
        tr -d '\r' <"$dir/$label.out" >"$dir/$label.printed"
        [ "$rc" = "$want_rc" ] || fail "$label: exit code $rc, expected $want_rc: $(head -c 400 "$dir/$label.printed")"
        grep -qF -- "$want_text" "$dir/$label.printed" || fail "$label: no '$want_text' in: $(head -c 400 "$dir/$label.printed")"
        echo "$sample_kind $arch $label -> rc=$rc: $(head -c 300 "$dir/$label.printed" | tr '\n' ' ')"
    done <<CASES
usage|2|usage:|
missing-file|3|$missing|$missing
no-device|5|0x80040300|$wav
not-registered|4|regsvr32|$wav
CASES
    # Registered again: the sample plays.
    play_recorded "$dir" -- "${cmd[@]}" "$wav"
    [ "$rc" = 0 ] || fail "after registering again: exit code $rc: $(head -c 400 "$dir/printed")"
    finish "$sample_kind $arch"
    ;;
*)
    echo "check_samples.sh: unknown case $case_name" >&2
    exit 2
    ;;
esac
