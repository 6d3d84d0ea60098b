#!/bin/bash
# The Debian packages as Debian's own checker sees them: lintian finds no error and no
# warning in any of them. A tag a package must override is listed in its
# /usr/share/lintian/overrides file with a comment above it that says why (none is now).
# Usage: lintian_test.sh BUILD_DIR
set -euo pipefail
build=$1
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (./run installs it)" >&2; exit 1; }
scratch=$(mktemp -d /tmp/kilnar-lintian-test-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { echo "FAIL: cpack: $(tail -20 "$scratch/cpack.log")" >&2; exit 1; }
debs=("$scratch"/*.deb)
((${#debs[@]} == 3)) || { echo "FAIL: cpack made ${#debs[@]} packages: ${debs[*]##*/}" >&2; exit 1; }
# lintian's own status: 0 without tags at the levels named.
if ! lintian --fail-on error,warning "${debs[@]}" >"$scratch/lintian.out" 2>&1; then
    echo "FAIL: lintian finds:" >&2
    grep -E '^[EW]:' "$scratch/lintian.out" >&2 || cat "$scratch/lintian.out" >&2
    exit 1
fi
# An override a package ships says why, in a comment just above it.
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$scratch/files"
done
for file in "$scratch"/files/usr/share/lintian/overrides/*; do
    [[ -e $file ]] || continue
    bare=$(awk '/^[^#[:space:]]/ && previous !~ /^#/ { print FILENAME ": " $0 } { previous = $0 }' "$file")
    [[ -z $bare ]] || { echo "FAIL: an override without its reason: $bare" >&2; exit 1; }
done
echo "lintian: no error or warning in ${debs[*]##*/}"
