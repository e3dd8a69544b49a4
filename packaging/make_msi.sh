#!/usr/bin/env bash
# Builds the installer from the SDK zip: registers the SDK's own binaries in a
# scratch 64-bit Wine prefix one at a time, takes every registry entry each
# registration wrote (so the installer writes exactly what self-registration
# writes, in the same registry view), and has wixl build the package.
#
#   make_msi.sh ROOT SDK_ZIP OUT_MSI VERSION WORK_DIR [OLDER_MSI]
#
# OLDER_MSI: also a package of the same files and entries with a lower
# version (the last nonzero of the version's first three parts one less), for
# checking an upgrade over an earlier installation.
set -euo pipefail
root=$1 zip=$2 msi=$3 version=$4 work=$5 older_msi=${6:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine64=/usr/lib/wine/wine64

rm -rf "$work"
mkdir -p "$work/sdk" "$work/entries"
unzip -q "$zip" -d "$work/sdk"
sdk=$(echo "$work"/sdk/tavelstrom-*-sdk)

export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine wineboot -i </dev/null >/dev/null 2>&1 || true
for arch in x86 x64; do
    mkdir -p "$WINEPREFIX/drive_c/tavelstrom-$arch"
    cp "$sdk/$arch/"*.dll "$WINEPREFIX/drive_c/tavelstrom-$arch/"
done

snapshot() {  # file-stem: both views
    local view
    for view in 32 64; do
        wine reg export 'HKLM\Software\Classes' "$(winepath -w "$1-$view.reg")" "/reg:$view" /y </dev/null >/dev/null 2>&1 \
            || { echo "make_msi.sh: reg export failed" >&2; exit 1; }
    done
}

step=0
for arch in x86 x64; do
    if [ "$arch" = x64 ]; then view=64 other=32; else view=32 other=64; fi
    for dll in tavelmedia tavelstrom; do
        snapshot "$work/s$step"
        path="C:\\tavelstrom-$arch\\$dll.dll"
        if [ "$arch" = x64 ]; then
            "$wine64" regsvr32 /s "$path" </dev/null >/dev/null 2>&1
        else
            wine 'C:\windows\syswow64\regsvr32.exe' /s "$path" </dev/null >/dev/null 2>&1
        fi || { echo "make_msi.sh: registering $arch $dll failed" >&2; exit 1; }
        snapshot "$work/s$step.after"
        paths=("C:\\tavelstrom-$arch\\tavelmedia.dll=[#${arch}_tavelmedia_dll]"
               "C:\\tavelstrom-$arch\\tavelstrom.dll=[#${arch}_tavelstrom_dll]"
               "C:\\tavelstrom-$arch\\=[INSTALLDIR_${arch^^}]"
               "C:\\tavelstrom-$arch=[INSTALLDIR_${arch^^}]")
        python3 "$here/msi_entries.py" "$work/s$step-$view.reg" "$work/s$step.after-$view.reg" "${paths[@]}" \
            >"$work/entries/$arch-$dll.json"
        python3 "$here/msi_entries.py" --redirected-only "$work/s$step-$other.reg" "$work/s$step.after-$other.reg" \
            "${paths[@]}" >"$work/entries/$arch-$dll.other.json"
        step=$((step + 1))
    done
done
wineserver -k >/dev/null 2>&1 || true
trap - EXIT

python3 "$here/make_wxs.py" "$version" "sdk/$(basename "$sdk")" "$work/entries" >"$work/tavelstrom.wxs"
(cd "$work" && wixl -a x64 -o "$msi" tavelstrom.wxs)
echo "$msi"
if [ -n "$older_msi" ]; then
    older=$(python3 - "$version" <<'PY'
import sys
parts = [int(p) for p in sys.argv[1].split('.')[:3]]
k = max(i for i, p in enumerate(parts) if p > 0)
parts[k] -= 1
print('.'.join(map(str, parts + [0])))
PY
    )
    python3 "$here/make_wxs.py" "$older" "sdk/$(basename "$sdk")" "$work/entries" >"$work/tavelstrom-older.wxs"
    (cd "$work" && wixl -a x64 -o "$older_msi" tavelstrom-older.wxs)
    echo "$older_msi"
fi
