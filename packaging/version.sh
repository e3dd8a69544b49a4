#!/usr/bin/env bash
# Prints the product's version (2.1.1.664), read from the one header the
# version resource is made from.
#
#   version.sh ROOT
set -euo pipefail
root=$1
parts=()
for part in MAJOR MINOR BUILD REVISION; do
    value=$(sed -n "s/^#define TAVEL_VERSION_$part \([0-9][0-9]*\)\$/\1/p" "$root/module/version.h")
    [ -n "$value" ] || { echo "version.sh: no TAVEL_VERSION_$part in $root/module/version.h" >&2; exit 1; }
    parts+=("$value")
done
(IFS=.; printf '%s\n' "${parts[*]}")
