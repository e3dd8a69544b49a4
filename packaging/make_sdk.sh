#!/usr/bin/env bash
# Writes the SDK zip and the debug-symbol zip from the two finished builds.
#
#   make_sdk.sh ROOT X86_BUILD X64_BUILD OUT_DIR VERSION
#
# OUT_DIR/tavelstrom-VERSION-sdk.zip:
#   x86/, x64/     tavelstrom.dll, tavelmedia.dll, tavelplay.exe, stripped
#   include/       the headers and GUID definitions widl generated from the
#                  IDL files, and the IDL files themselves
#   tlb/x86, x64/  the type libraries of each system kind
#   samples/       the script samples and the C++ client, which builds from
#                  include/ alone
#   docs/          the reference and the guide
#   README.md      the SDK's own (packaging/README.sdk.md): what is in it,
#                  registering, a first script and a first C++ program
#   LICENSE
# OUT_DIR/tavelstrom-VERSION-symbols.zip: the debug information of every
#   binary (x86/*.debug, x64/*.debug), each binary linked to its file.
set -euo pipefail
root=$1 b86=$2 b64=$3 out=$4 version=$5
name=tavelstrom-$version-sdk
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
sdk=$stage/$name
syms=$stage/symbols
mkdir -p "$sdk"/{x86,x64,include,tlb/x86,tlb/x64} "$syms"/{x86,x64}

for arch in x86 x64; do
    if [ "$arch" = x64 ]; then dir=$b64 tool=x86_64-w64-mingw32; else dir=$b86 tool=i686-w64-mingw32; fi
    for bin in tavelstrom.dll medialib/tavelmedia.dll player/tavelplay.exe; do
        base=$(basename "$bin")
        [ -f "$dir/$bin" ] || { echo "make_sdk.sh: missing $dir/$bin" >&2; exit 1; }
        "$tool-objcopy" --only-keep-debug "$dir/$bin" "$syms/$arch/$base.debug"
        "$tool-strip" --strip-debug --strip-unneeded -o "$sdk/$arch/$base" "$dir/$bin"
        (cd "$syms/$arch" && "$tool-objcopy" --add-gnu-debuglink="$base.debug" "$sdk/$arch/$base")
    done
    cp "$dir/control/tavelstrom.tlb" "$dir/medialib/tavelmedia.tlb" "$sdk/tlb/$arch/"
done

# The generated headers are the same for both architectures (widl writes no
# pointer sizes into them); the x86 build's serve.
cp "$b86/control/tavelstrom.h" "$b86/control/tavelstrom_i.c" \
   "$b86/medialib/tavelmedia.h" "$b86/medialib/tavelmedia_i.c" \
   "$b86/media/media.h" "$b86/media/media_i.c" \
   "$root/control/tavelstrom.idl" "$root/medialib/tavelmedia.idl" "$root/media/media.idl" \
   "$sdk/include/"
# widl names the IDL file it read by its full path on the build machine; the
# SDK's headers name it as it lies beside them.
sed -i '1s|from /[^ ]*/\([^/ ]*\.idl\)|from \1|' "$sdk"/include/*.h "$sdk"/include/*_i.c
for d in samples docs; do
    [ -d "$root/$d" ] || { echo "make_sdk.sh: missing $root/$d" >&2; exit 1; }
    cp -r "$root/$d" "$sdk/"
done
# Build output of a sample built in the tree is not part of the SDK.
rm -rf "$sdk/samples/cpp/build"
cp "$root/packaging/README.sdk.md" "$sdk/README.md"
cp "$root/LICENSE" "$sdk/"

mkdir -p "$out"
rm -f "$out/$name.zip" "$out/tavelstrom-$version-symbols.zip"
# Fixed time stamps and order, so the same build gives the same zip.
find "$stage" -exec touch -h -d @0 {} +
(cd "$stage" && find "$name" | LC_ALL=C sort | zip -q -X -D "$out/$name.zip" -@)
(cd "$syms" && find . -type f | LC_ALL=C sort | zip -q -X "$out/tavelstrom-$version-symbols.zip" -@)
echo "$out/$name.zip"
