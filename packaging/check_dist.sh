#!/usr/bin/env bash
# The installer as a user meets it, in a fresh 64-bit Wine prefix:
#   msiexec /i quietly; both program folders hold their files; registering
#   the installed DLLs again changes no entry the package wrote; the 32-bit
#   cscript (from the 32-bit system folder) and the 64-bit one each create
#   the control and the media library's objects from their own architecture's
#   installed DLLs; the installed 32-bit and 64-bit tavelplay.exe each play a
#   WAV file through the sound server, and the recording holds it;
#   msiexec /x quietly; then the registry (both views of the classes) and the
#   disk are as they were before the installation.
#
#   check_dist.sh ROOT MSI WORK_DIR
# Needs a sound server with a null sink "out" (PULSE_SERVER), as ./tavel starts.
set -uo pipefail
root=$1 msi=$2 work=$3
wine64=/usr/lib/wine/wine64
python=${TAVEL_PYTHON:-/usr/bin/python3}  # with numpy
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail=0
problem() { echo "check_dist.sh: FAIL $*" >&2; fail=1; }

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine wineboot -i </dev/null >/dev/null 2>&1 || true
wineserver -w </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 &

snapshot() {  # name
    local view
    for view in 32 64; do
        wine reg export 'HKLM\Software\Classes' "$(winepath -w "$work/$1-$view.reg")" "/reg:$view" /y \
            </dev/null >/dev/null 2>&1 || problem "reg export $1 $view"
        iconv -f UTF-16 -t UTF-8 "$work/$1-$view.reg" >"$work/$1-$view.txt"
    done
    (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -path ./users -prune -o -print | LC_ALL=C sort) \
        >"$work/$1-files.txt"
}

# Wine's script hosts register their own type library when first run: done
# before the first look at the registry, so that only the package's changes
# show.
printf 'WScript.Echo 1\n' >"$work/warm.vbs"
wine cscript //nologo "$(winepath -w "$work/warm.vbs")" </dev/null >/dev/null 2>&1
"$wine64" cscript //nologo "$(winepath -w "$work/warm.vbs")" </dev/null >/dev/null 2>&1
snapshot before
wine msiexec /i "$(winepath -w "$msi")" /qn </dev/null >"$work/install.log" 2>&1 || problem "msiexec /i ended with $?"

pf64="$WINEPREFIX/drive_c/Program Files/tavelstrom"
pf32="$WINEPREFIX/drive_c/Program Files (x86)/tavelstrom"
for f in "$pf64"/{tavelstrom.dll,tavelmedia.dll,tavelplay.exe,README.md,LICENSE} \
         "$pf32"/{tavelstrom.dll,tavelmedia.dll,tavelplay.exe}; do
    [ -f "$f" ] || problem "not installed: $f"
done
file "$pf64/tavelstrom.dll" | grep -q 'x86-64' || problem "64-bit folder holds no 64-bit control"
file "$pf32/tavelstrom.dll" | grep -q 'Intel 80386' || problem "32-bit folder holds no 32-bit control"

# The package wrote what self-registration writes: registering the installed
# DLLs again, each by its own architecture's regsvr32, changes nothing.
snapshot installed
for dll in tavelmedia tavelstrom; do
    wine 'C:\windows\syswow64\regsvr32.exe' /s "$(winepath -w "$pf32/$dll.dll")" </dev/null >/dev/null 2>&1 \
        || problem "32-bit regsvr32 $dll"
    "$wine64" regsvr32 /s "$(winepath -w "$pf64/$dll.dll")" </dev/null >/dev/null 2>&1 || problem "64-bit regsvr32 $dll"
done
snapshot reregistered
for view in 32 64; do
    "$python" "$here/same_registry.py" "$work/installed-$view.reg" "$work/reregistered-$view.reg" \
        || problem "self-registration changes the $view-bit view the package wrote"
done

# Each script host with its own architecture's installed DLLs.
runner="$root/tests/script/run_script.sh"
vbs="$root/tests/twin/twin.vbs"
bash "$runner" --ok 12 --emulator wine "$vbs" x86 'C:\windows\syswow64\cscript.exe' \
    'C:\Program Files (x86)\tavelstrom\tavelstrom.dll' 'C:\Program Files (x86)\tavelstrom\tavelmedia.dll' \
    >"$work/script-x86.log" 2>&1 || { cat "$work/script-x86.log" >&2; problem "32-bit cscript"; }
bash "$runner" --ok 12 --emulator "$wine64" "$vbs" AMD64 'C:\windows\system32\cscript.exe' \
    'C:\Program Files\tavelstrom\tavelstrom.dll' 'C:\Program Files\tavelstrom\tavelmedia.dll' \
    >"$work/script-x64.log" 2>&1 || { cat "$work/script-x64.log" >&2; problem "64-bit cscript"; }

# A two-second tone, played by each installed player and heard.
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth 2 sine 440 vol 0.25 2>/dev/null || problem "sox"
for arch in x86 x64; do
    if [ "$arch" = x64 ]; then player="$pf64/tavelplay.exe"; else player="$pf32/tavelplay.exe"; fi
    raw="$work/play-$arch.raw"
    bash "$root/tests/tools/record_around.sh" "$raw" -- wine "$player" --quiet "$(winepath -w "$work/tone.wav")" \
        </dev/null >"$work/play-$arch.log" 2>&1 || { cat "$work/play-$arch.log" >&2; problem "$arch tavelplay"; continue; }
    "$python" - "$raw" "$arch" <<'PY' || problem "$arch tavelplay: not heard as played"
import sys
import numpy as np
pcm = np.fromfile(sys.argv[1], dtype="<i2").reshape(-1, 2).astype(np.float64)
# 10 ms windows at the tone's level (RMS 0.25 / sqrt 2 of full scale).
windows = pcm[: len(pcm) // 441 * 441].reshape(-1, 441, 2)
rms = np.sqrt((windows ** 2).mean(axis=(1, 2))) / 32768.0
heard_s = (np.abs(rms - 0.25 / np.sqrt(2)) < 0.02).sum() * 0.01
peak = np.abs(pcm).max() / 32768.0
print(f"{sys.argv[2]} tavelplay: {heard_s:.2f} s heard at the tone's level, peak {peak:.3f}")
# Under Wine the player's start runs dry for up to about 100 ms (its own
# recorded tests measure that), so a little less than the whole may be heard.
sys.exit(0 if 1.85 <= heard_s <= 2.01 and 0.24 <= peak <= 0.26 else 1)
PY
done

wine msiexec /x "$(winepath -w "$msi")" /qn </dev/null >"$work/uninstall.log" 2>&1 || problem "msiexec /x ended with $?"
snapshot after
for view in 32 64; do
    "$python" "$here/same_registry.py" "$work/before-$view.reg" "$work/after-$view.reg" \
        || problem "the $view-bit registry view differs after uninstalling"
done
diff "$work/before-files.txt" "$work/after-files.txt" >"$work/left-files.diff" \
    || { head -40 "$work/left-files.diff" >&2; problem "files differ after uninstalling"; }
grep -ril tavel "$work"/after-*.txt >/dev/null && problem "something named tavel is left in the registry"

[ "$fail" -eq 0 ] && echo "check_dist.sh: installed, created from both script hosts, played by both players, uninstalled without a trace"
exit "$fail"
