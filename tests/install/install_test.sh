#!/bin/bash
# Installs the build into a scratch prefix and uses it as a user would: the installed kilnard
# boots with the installed driver image, the unit file names the installed program and passes
# systemd-analyze verify, the installed InstKilnar installs the driver on a root, and an
# application compiled against the installed libkilnar through pkg-config talks to that host.
# Usage: install_test.sh BUILD_DIR LIBDIR PUBLIC_LIBDIR CXX (the private libraries in
# LIBDIR/kilnar, libkilnar and its pkg-config file in PUBLIC_LIBDIR)
set -euo pipefail
build=$1 libdir=$2 public_libdir=$3 cxx=$4

scratch=$(mktemp -d /tmp/kilnar-install-test-XXXXXX)
daemon=
cleanup() {
    [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$scratch/usr
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || fail "cmake --install"

for program in kilnard kilnar InstKilnar; do
    missing=$(ldd "$prefix/bin/$program" | grep "not found" || true)
    [[ -z $missing ]] || fail "$program lacks libraries: $missing"
done
grep -qx "ExecStart=$prefix/bin/kilnard --config /etc/kilnar/kilnard.toml" \
    "$prefix/lib/systemd/system/kilnard.service" || fail "the unit does not start $prefix/bin/kilnard"
# systemd's own check of the unit: it says nothing of a sound unit (its warnings do not change
# its exit status, so any word fails).
verified=$(systemd-analyze verify "$prefix/lib/systemd/system/kilnard.service" 2>&1) ||
    fail "systemd-analyze verify: $verified"
[[ -z $verified ]] || fail "systemd-analyze verify: $verified"

root=$scratch/root socket=$scratch/kilnard.sock
cat >"$scratch/host.toml" <<TOML
[host]
root = "$root"
socket = "$socket"
socket_mode = "0600"
[[device]]
name = "rec0"
kind = "emulated-recorder"
medium = "dvd+r"
TOML
"$prefix/bin/kilnard" --config "$scratch/host.toml" 2>"$scratch/kilnard.err" &
daemon=$!
for _ in $(seq 200); do
    [[ -S $socket ]] && break
    kill -0 "$daemon" 2>/dev/null || fail "kilnard ended: $(cat "$scratch/kilnard.err")"
    sleep 0.05
done
[[ -S $socket ]] || fail "kilnard made no socket"
grep -q "HOST: service Kilnar loaded from $prefix/$libdir/kilnar/Kilnar.sys" "$root/log/trace.log" ||
    fail "kilnard did not load the installed image: $(grep 'HOST:' "$root/log/trace.log")"

# InstKilnar from its link among the programs finds the driver and the INF beside itself; with
# no host answering it installs them, says so and fails, since no device was updated.
"$prefix/bin/InstKilnar" --console --root "$scratch/iroot" --host "$scratch/none.sock" \
    >"$scratch/instkilnar.out" && fail "InstKilnar succeeded with no host: $(cat "$scratch/instkilnar.out")"
grep -q "No host answered at $scratch/none.sock" "$scratch/instkilnar.out" ||
    fail "InstKilnar did not say that no host answered: $(cat "$scratch/instkilnar.out")"
cmp -s "$scratch/iroot/System32/drivers/Kilnar.sys" "$prefix/$libdir/kilnar/Kilnar.sys" ||
    fail "InstKilnar did not install the installed image: $(cat "$scratch/instkilnar.out")"
cmp -s "$scratch/iroot/inf/oem0.inf" "$prefix/$libdir/kilnar/Kilnar.inf" ||
    fail "InstKilnar did not store the installed INF: $(cat "$scratch/instkilnar.out")"

export PKG_CONFIG_PATH=$prefix/$public_libdir/pkgconfig
# shellcheck disable=SC2046
"$cxx" -std=c++20 "$(dirname "$0")/list_devices.cpp" -o "$scratch/list_devices" \
    $(pkg-config --cflags --libs kilnar) || fail "an application does not build with pkg-config"
listed=$(LD_LIBRARY_PATH=$prefix/$public_libdir "$scratch/list_devices" "$socket") || fail "list_devices"
[[ $listed == "rec0 recorder" ]] || fail "the application listed: $listed"

kill -TERM "$daemon"
wait "$daemon" || fail "kilnard stopped with $?: $(cat "$scratch/kilnard.err")"
daemon=
echo "installed, booted and served from $prefix"
