#!/usr/bin/env bash
# kilnard under low resources: for each module named, kilnard runs as a process with that
# module's Nth failable call failing (KILNAR_VERIFIER_FAIL=<module>:any:<N>), N = 1, 2, ... until
# a run meets no injected failure. Each run boots the host, records a small ISO image on an
# emulated DVD+R through the CLI (closing the disc), verifies it when the recording succeeded,
# and stops the host. A run passes when:
#   - kilnard ends by itself or on SIGTERM with no crash and no verifier finding (its exit
#     status is 0, or 1 with "cannot boot" when the failure stopped the boot: a failure the host
#     refuses to start over is a clean failure);
#   - the recording either succeeded and verifies exactly (or the verification's own read
#     failed for want of resources), or failed with a status the CLI reported (exit status 1),
#     and never hung (every step is bounded);
#   - the CLI did not crash.
# Prints one line a failure point and a summary; exits 1 when a run failed.
#
#   tests/sweeps/kilnard_low_resource_sweep.sh BUILD_DIR [MODULE...]
# MODULE: a driver image by its name (Kilnar) or a platform library by its file (classpnp,
# scsiport, nt, targets, host); Kilnar classpnp scsiport when none is given.
# KILNAR_SWEEP_FROM=N starts at failure point N; KILNAR_SWEEP_MOST=N stops after N points.
set -uo pipefail

build=${1:?usage: $0 BUILD_DIR [MODULE...]}
shift
modules=("$@")
[ ${#modules[@]} -eq 0 ] && modules=(Kilnar classpnp scsiport)
build=$(cd "$build" && pwd)
kilnard="$build/host/kilnard"
kilnar="$build/client/kilnar"
for program in "$kilnard" "$kilnar"; do
    [ -x "$program" ] || { echo "sweep: $program is not built" >&2; exit 2; }
done
first=${KILNAR_SWEEP_FROM:-1}
most=${KILNAR_SWEEP_MOST:-2000}

work=$(mktemp -d "${TMPDIR:-/tmp}/kilnard-sweep-XXXXXX")
daemon=""
cleanup() {
    if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
        kill -KILL "$daemon" 2>/dev/null
        wait "$daemon" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# 40 blocks: two and a half ECC blocks, so the job's flush pads the last one.
mkdir -p "$work/sources"
head -c $((40 * 2048)) /dev/urandom >"$work/sources/image.iso"

failures=0
total=0

# run_point MODULE N: one run; prints its outcome; returns 0 (clean, met), 1 (clean, not met:
# the sweep of the module is over), 2 (a finding).
run_point() {
    local module=$1 n=$2
    local dir="$work/run"
    rm -rf "$dir"
    mkdir -p "$dir/root"
    local socket="$dir/kilnard.sock"
    cat >"$dir/kilnard.toml" <<EOF
[host]
root = "$dir/root"
socket = "$socket"
time_scale = 0.01
[[volume]]
letter = "S"
path = "$work/sources"
[[device]]
name = "rec0"
kind = "emulated-recorder"
medium = "dvd+r"
store = "discs/rec0.disc"
EOF
    KILNAR_VERIFIER_FAIL="$module:any:$n" "$kilnard" --config "$dir/kilnard.toml" \
        >"$dir/kilnard.out" 2>"$dir/kilnard.err" &
    daemon=$!
    # Up: serving, or ended (a boot that met the failure).
    local waited=0
    while ! grep -q "kilnard: serving" "$dir/kilnard.out" 2>/dev/null && kill -0 "$daemon" 2>/dev/null; do
        sleep 0.05
        waited=$((waited + 1))
        if [ $waited -gt 1200 ]; then
            echo "$module:$n: kilnard neither served nor ended within 60 s"
            return 2
        fi
    done
    local record=none verify=none
    if kill -0 "$daemon" 2>/dev/null; then
        timeout 120 "$kilnar" --host "$socket" record rec0 "$work/sources/image.iso" \
            --buffers 16 >"$dir/record.out" 2>"$dir/record.err"
        record=$?
        if [ $record -eq 0 ]; then
            timeout 120 "$kilnar" --host "$socket" verify rec0 "$work/sources/image.iso" \
                >"$dir/verify.out" 2>"$dir/verify.err"
            verify=$?
        fi
        kill -TERM "$daemon" 2>/dev/null
    fi
    # Bounded: a host that does not stop within a minute has hung.
    local stopped=0
    for _ in $(seq 1 1200); do
        kill -0 "$daemon" 2>/dev/null || { stopped=1; break; }
        sleep 0.05
    done
    if [ $stopped -eq 0 ]; then
        echo "$module:$n: kilnard did not stop within 60 s of SIGTERM"
        kill -ABRT "$daemon" 2>/dev/null
        wait "$daemon" 2>/dev/null
        daemon=""
        return 2
    fi
    wait "$daemon"
    local status=$?
    daemon=""
    local met=0
    grep -q "low resources: failing" "$dir/root/log/trace.log" 2>/dev/null && met=1

    local problem=""
    if grep -q "VERIFIER" "$dir/kilnard.err"; then
        problem="verifier: $(grep -m1 VERIFIER "$dir/kilnard.err")"
    elif [ $status -gt 128 ]; then
        problem="kilnard died of signal $((status - 128))"
    elif [ $status -eq 1 ] && grep -q "cannot boot\|cannot serve" "$dir/kilnard.err"; then
        [ "$record" = none ] || problem="kilnard reported a boot failure after serving"
    elif [ $status -ne 0 ]; then
        problem="kilnard ended with status $status: $(tail -n 3 "$dir/kilnard.err" | tr '\n' ' ')"
    elif [ "$record" = 124 ]; then
        problem="the recording hung"
    elif [ "$record" != none ] && [ "$record" -gt 1 ]; then
        problem="the CLI ended with status $record: $(tail -n 2 "$dir/record.err" | tr '\n' ' ')"
    elif [ "$record" = 0 ] && [ "$verify" = 1 ] &&
        grep -q "failed: status STATUS_INSUFFICIENT_RESOURCES" "$dir/verify.err"; then
        verify=refused # the failure met the verification's own reads
    elif [ "$record" = 0 ] && [ "$verify" != 0 ]; then
        problem="the recording succeeded but does not verify (status $verify): $(tail -n 2 "$dir/verify.out" "$dir/verify.err" | tr '\n' ' ')"
    fi
    local failing
    failing=$(grep -m1 "low resources: failing" "$dir/root/log/trace.log" 2>/dev/null |
        sed 's/.*failing //')
    if [ -n "$problem" ]; then
        echo "$module:$n: FINDING ($failing): $problem"
        cp -r "$dir" "$work/../kilnard-sweep-finding-$module-$n" 2>/dev/null &&
            echo "  kept in ${TMPDIR:-/tmp}/kilnard-sweep-finding-$module-$n"
        return 2
    fi
    local outcome="boot failed cleanly"
    [ "$record" = 0 ] && outcome="recorded exactly"
    [ "$verify" = refused ] && outcome="recorded; a read of the verification failed cleanly"
    [ "$record" = 1 ] && outcome="recording failed cleanly"
    if [ $met -eq 0 ]; then
        echo "$module:$n: no failure met ($outcome): the sweep of $module ends"
        return 1
    fi
    echo "$module:$n: $outcome ($failing)"
    return 0
}

for module in "${modules[@]}"; do
    points=0
    for ((n = first; n < first + most; n++)); do
        run_point "$module" "$n"
        case $? in
        0) points=$((points + 1)) ;;
        1) break ;;
        *) failures=$((failures + 1)); points=$((points + 1)) ;;
        esac
    done
    echo "sweep: $module: $points failure points"
    total=$((total + points))
done
echo "sweep: $total failure points, $failures findings"
[ $failures -eq 0 ]
