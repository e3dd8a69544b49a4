#!/usr/bin/env bash
# The installer as users get it, in a fresh 64-bit Wine prefix, tested as
# installed: nothing is registered by hand at any point before a check.
#
# For each msiexec, the 32-bit one (plain "wine msiexec") and the 64-bit one
# (the one a double-clicked package gets on 64-bit Windows):
#   - a quiet install; both program folders hold their files, each of its
#     architecture; the control's and the media library's ProgIDs are in both
#     registry views (reg query /reg:32 and /reg:64);
#   - straight after it, the 32-bit cscript (from the 32-bit system folder)
#     and the 64-bit one each create the control and the media library's
#     objects from their own architecture's installed DLLs; the installed
#     32-bit and 64-bit tavelplay.exe each play a WAV file through the sound
#     server, and the recording holds it;
#   - the registry is the same whichever msiexec installed;
#   - a repair (all files and registry entries again: what "msiexec /fam"
#     asks for) puts back a DLL deleted from each folder and the registry
#     keys deleted from each view, and leaves the registry as installed; both
#     script hosts work again;
#   - a quiet uninstall; then the registry (all of it: both views of
#     HKEY_LOCAL_MACHINE, and the user's keys) and the disk are as they were
#     before the installation, and nothing named tavel is left.
# With the 32-bit msiexec also: registering the installed DLLs again by their
# own architecture's regsvr32 (after the checks) changes no entry the package
# wrote.
# And, with each msiexec, an upgrade: the package of a lower version
# installed first, then this one over it, which replaces it (one product
# installed, the registry as after a fresh install), both hosts and both
# players checked; installing the older package over it is refused and
# changes nothing; uninstalled, as before.
#
#   check_dist.sh ROOT MSI OLDER_MSI WORK_DIR
# Needs a sound server with a null sink "out" (PULSE_SERVER), as ./tavel starts.
set -uo pipefail
root=$1 msi=$2 older_msi=$3 work=$4
wine64=/usr/lib/wine/wine64
python=${TAVEL_PYTHON:-/usr/bin/python3}  # with numpy
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail=0
problem() { echo "check_dist.sh: FAIL $*" >&2; fail=1; }
say() { echo "check_dist.sh: $*"; }

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The prefix's server, detached so its helpers hold none of our pipes.
server_up() {
    wineserver -p </dev/null >/dev/null 2>&1 &
    sleep 0.05
    wine wineboot </dev/null >/dev/null 2>&1 || true
}
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1 &
wine wineboot -i </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
server_up

pf64="$WINEPREFIX/drive_c/Program Files/tavelstrom"
pf32="$WINEPREFIX/drive_c/Program Files (x86)/tavelstrom"
kept=$(mktemp -d)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$kept"' EXIT

# The registry as the Wine server saves it when it stops (its files are the
# registry, both views of it), and every file outside the system's and the
# users' folders; the installer's cache of installed packages is counted too.
snapshot() {  # name
    local dir=$work/state-$1
    mkdir -p "$dir"
    wineserver -k </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1
    cp "$WINEPREFIX/system.reg" "$WINEPREFIX/user.reg" "$dir/"
    # The installer's cache: what is in it, each cached package under one
    # name (the installer makes one up for every installation).
    (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -path ./users -prune -o -print \
        && find ./windows/Installer -mindepth 1 2>/dev/null | sed 's|/[^/]*\.msi$|/(cached package).msi|') \
        | LC_ALL=C sort >"$dir/files.txt"
    server_up
}
same_state() {  # a b what
    "$python" "$here/same_registry.py" "$work/state-$1" "$work/state-$2" >"$work/diff-$1-$2.txt" \
        || { head -20 "$work/diff-$1-$2.txt" >&2; problem "$3: the registry differs"; }
}
same_files() {  # a b what
    diff "$work/state-$1/files.txt" "$work/state-$2/files.txt" >"$work/files-$1-$2.diff" \
        || { head -20 "$work/files-$1-$2.diff" >&2; problem "$3: the files differ"; }
}
as_before() {  # name what
    same_state before "$1" "$2"
    same_files before "$1" "$2"
    grep -il tavel "$work/state-$1"/*.reg >/dev/null && problem "$2: something named tavel is left in the registry"
}

msiexec_of() {  # 32|64 -> the command
    if [ "$1" = 64 ]; then echo "$wine64 msiexec"; else echo "wine msiexec"; fi
}
msi_run() {  # 32|64 log what args...
    local bits=$1 log=$2 what=$3
    shift 3
    # shellcheck disable=SC2046
    $(msiexec_of "$bits") "$@" /qn </dev/null >"$work/$log.log" 2>&1
}

installed_files() {  # what
    local f
    for f in "$pf64"/{tavelstrom.dll,tavelmedia.dll,tavelplay.exe,README.md,LICENSE} \
             "$pf32"/{tavelstrom.dll,tavelmedia.dll,tavelplay.exe}; do
        [ -f "$f" ] || problem "$1: not installed: $f"
    done
    file "$pf64/tavelstrom.dll" | grep -q 'x86-64' || problem "$1: the 64-bit folder holds no 64-bit control"
    file "$pf32/tavelstrom.dll" | grep -q 'Intel 80386' || problem "$1: the 32-bit folder holds no 32-bit control"
    local view progid
    for view in 32 64; do
        for progid in tavelstrom.RIRevuvu2 tavelstrom.RIRevuvu2.1 tavelmedia.WaveReader tavelmedia.AudioFormat; do
            wine reg query "HKLM\\Software\\Classes\\$progid\\CLSID" "/reg:$view" </dev/null >/dev/null 2>&1 \
                || problem "$1: no $progid in the $view-bit registry view"
        done
    done
}

# Each script host with its own architecture's installed DLLs.
scripts() {  # what
    local runner="$root/tests/script/run_script.sh" vbs="$root/tests/twin/twin.vbs" log
    log="$work/script-x86-${1// /-}.log"
    bash "$runner" --ok 12 --emulator wine "$vbs" x86 'C:\windows\syswow64\cscript.exe' \
        'C:\Program Files (x86)\tavelstrom\tavelstrom.dll' 'C:\Program Files (x86)\tavelstrom\tavelmedia.dll' \
        >"$log" 2>&1 || { cat "$log" >&2; problem "$1: the 32-bit cscript"; }
    log="$work/script-x64-${1// /-}.log"
    bash "$runner" --ok 12 --emulator "$wine64" "$vbs" AMD64 'C:\windows\system32\cscript.exe' \
        'C:\Program Files\tavelstrom\tavelstrom.dll' 'C:\Program Files\tavelstrom\tavelmedia.dll' \
        >"$log" 2>&1 || { cat "$log" >&2; problem "$1: the 64-bit cscript"; }
}

# A two-second tone, played by each installed player and heard.
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 2 sine 440 vol 0.25 2>/dev/null || problem "sox"
players() {  # what
    local arch player raw log
    for arch in x86 x64; do
        if [ "$arch" = x64 ]; then player="$pf64/tavelplay.exe"; else player="$pf32/tavelplay.exe"; fi
        raw="$work/play-$arch-${1// /-}.raw"
        log="$work/play-$arch-${1// /-}.log"
        bash "$root/tests/tools/record_around.sh" "$raw" -- wine "$player" --quiet "$(winepath -w "$work/tone.wav")" \
            </dev/null >"$log" 2>&1 || { cat "$log" >&2; problem "$1: $arch tavelplay"; continue; }
        "$python" - "$raw" "$arch" "$1" <<'PY' || problem "$1: $arch tavelplay: not heard as played"
import sys
import numpy as np
pcm = np.fromfile(sys.argv[1], dtype="<i2").reshape(-1, 2).astype(np.float64)
# 10 ms windows at the tone's level (RMS 0.25 / sqrt 2 of full scale).
windows = pcm[: len(pcm) // 441 * 441].reshape(-1, 441, 2)
rms = np.sqrt((windows ** 2).mean(axis=(1, 2))) / 32768.0
heard_s = (np.abs(rms - 0.25 / np.sqrt(2)) < 0.02).sum() * 0.01
peak = np.abs(pcm).max() / 32768.0
print(f"check_dist.sh: {sys.argv[3]}: {sys.argv[2]} tavelplay: {heard_s:.2f} s heard at the tone's level, peak {peak:.3f}")
# Under Wine the player's start runs dry for up to about 100 ms (its own
# recorded tests measure that), so a little less than the whole may be heard.
sys.exit(0 if 1.85 <= heard_s <= 2.01 and 0.24 <= peak <= 0.26 else 1)
PY
    done
}

# The repair puts back what was lost: a DLL of each folder, byte for byte,
# a shared key (the control's ProgID) and a key of the 32-bit view's own (the
# control's 32-bit server). Wine 8's msiexec passes the package named after
# /f to MsiReinstallProduct as if it were a product code, so "/fam PACKAGE"
# fails there (exit 69) before it starts; the same repair is asked for
# through the installer's own properties, as "/fam" sets them.
repair() {  # 32|64 what
    cp "$pf64/tavelstrom.dll" "$kept/x64-tavelstrom.dll"
    cp "$pf32/tavelmedia.dll" "$kept/x86-tavelmedia.dll"
    rm -f "$pf64/tavelstrom.dll" "$pf32/tavelmedia.dll"
    wine reg delete 'HKLM\Software\Classes\tavelstrom.RIRevuvu2' /f /reg:64 </dev/null >/dev/null 2>&1 \
        || problem "$2: cannot delete the ProgID to repair"
    wine reg delete 'HKLM\Software\Classes\CLSID\{6284D5D4-878F-403D-B2E6-6D8120C51784}\InprocServer32' /f /reg:32 \
        </dev/null >/dev/null 2>&1 || problem "$2: cannot delete the 32-bit server's key to repair"
    msi_run "$1" "repair-$1" "$2" /i "$(winepath -w "$msi")" REINSTALL=ALL REINSTALLMODE=amus \
        || problem "$2: the repair ended with $?"
    cmp -s "$pf64/tavelstrom.dll" "$kept/x64-tavelstrom.dll" || problem "$2: the 64-bit tavelstrom.dll is not back"
    cmp -s "$pf32/tavelmedia.dll" "$kept/x86-tavelmedia.dll" || problem "$2: the 32-bit tavelmedia.dll is not back"
    snapshot "repaired-$1"
    same_state "installed-$1" "repaired-$1" "$2"
    same_files "installed-$1" "repaired-$1" "$2"
    scripts "$2"
}

# Wine's script hosts register their own type library when first run: done
# before the first look at the registry, so that only the package's changes
# show.
printf 'WScript.Echo 1\n' >"$work/warm.vbs"
wine cscript //nologo "$(winepath -w "$work/warm.vbs")" </dev/null >/dev/null 2>&1
"$wine64" cscript //nologo "$(winepath -w "$work/warm.vbs")" </dev/null >/dev/null 2>&1
snapshot before

for bits in 32 64; do
    what="installed by the $bits-bit msiexec"
    say "$what"
    msi_run "$bits" "install-$bits" "$what" /i "$(winepath -w "$msi")" || problem "$what: msiexec /i ended with $?"
    installed_files "$what"
    scripts "$what"
    players "$what"
    snapshot "installed-$bits"
    [ "$bits" = 64 ] && same_state installed-32 installed-64 "installed by the 64-bit msiexec, against the 32-bit one"
    if [ "$bits" = 32 ]; then
        # The package wrote what self-registration writes: registering the
        # installed DLLs again, each by its own architecture's regsvr32,
        # changes nothing.
        for dll in tavelmedia tavelstrom; do
            wine 'C:\windows\syswow64\regsvr32.exe' /s "$(winepath -w "$pf32/$dll.dll")" </dev/null >/dev/null 2>&1 \
                || problem "32-bit regsvr32 $dll"
            "$wine64" regsvr32 /s "$(winepath -w "$pf64/$dll.dll")" </dev/null >/dev/null 2>&1 \
                || problem "64-bit regsvr32 $dll"
        done
        snapshot reregistered
        same_state installed-32 reregistered "self-registration over the installed package"
    fi
    say "repaired by the $bits-bit msiexec"
    repair "$bits" "repaired by the $bits-bit msiexec"
    say "uninstalled by the $bits-bit msiexec"
    msi_run "$bits" "uninstall-$bits" "uninstalling" /x "$(winepath -w "$msi")" \
        || problem "uninstalled by the $bits-bit msiexec: msiexec /x ended with $?"
    snapshot "removed-$bits"
    as_before "removed-$bits" "uninstalled by the $bits-bit msiexec"
done

for bits in 32 64; do
    what="upgraded by the $bits-bit msiexec"
    say "$what"
    msi_run "$bits" "install-older-$bits" "$what" /i "$(winepath -w "$older_msi")" \
        || problem "$what: installing the older package ended with $?"
    msi_run "$bits" "upgrade-$bits" "$what" /i "$(winepath -w "$msi")" || problem "$what: msiexec /i ended with $?"
    installed_files "$what"
    scripts "$what"
    [ "$bits" = 64 ] && players "$what"
    snapshot "upgraded-$bits"
    # Only this package is installed, as after a fresh installation.
    same_state installed-32 "upgraded-$bits" "$what, against a fresh installation"
    same_files installed-32 "upgraded-$bits" "$what, against a fresh installation"
    if msi_run "$bits" "downgrade-$bits" "$what" /i "$(winepath -w "$older_msi")"; then
        problem "$what: the older package installed over the newer one"
    fi
    snapshot "downgrade-refused-$bits"
    same_state "upgraded-$bits" "downgrade-refused-$bits" "$what: the refused downgrade"
    msi_run "$bits" "uninstall-upgraded-$bits" "$what" /x "$(winepath -w "$msi")" \
        || problem "$what: msiexec /x ended with $?"
    snapshot "upgraded-removed-$bits"
    as_before "upgraded-removed-$bits" "$what, then uninstalled"
done

[ "$fail" -eq 0 ] && say "installed by either msiexec, created from both script hosts, played by both players," \
    "repaired, upgraded, uninstalled without a trace"
exit "$fail"
