#!/bin/bash
# The Debian packages on this machine, as an administrator uses them: dpkg installs kilnar with
# its library package and the development package, a program built against those lists the
# host's devices, the unit's own command starts the host, InstKilnar installs the driver through
# it, kilnar records and verifies a disc, and a purge leaves nothing of them. Installing needs
# root (CI runs as root); elsewhere the test is skipped, as it is on a machine with a Kilnar
# installation of its own, which it leaves alone.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
skip=77

if [[ $(id -u) -ne 0 ]]; then
    echo "SKIPPED: installing the package needs root (CI runs as root)"
    exit $skip
fi
packages=(libkilnar-dev kilnar libkilnar3)
# A machine holds one installation: runs of this test from several checkouts take turns.
exec 8>/run/lock/kilnar-package-test.lock
flock 8
if dpkg-query -W "${packages[@]}" >/dev/null 2>&1 || [[ -e /etc/kilnar || -e /var/lib/kilnar || -e /run/kilnar ]]; then
    echo "SKIPPED: this machine has a Kilnar installation of its own"
    exit $skip
fi

scratch=$(mktemp -d /tmp/kilnar-package-test-XXXXXX)
daemon=
installed=
cleanup() {
    [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    [[ -n $installed ]] && dpkg --purge "${packages[@]}" >/dev/null 2>&1
    rm -rf /run/kilnar "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 ||
    fail "cpack: $(tail -20 "$scratch/cpack.log")"
debs=()
for package in "${packages[@]}"; do
    deb=$(ls "$scratch"/packages/"$package"_*.deb 2>/dev/null) || fail "cpack made no $package package"
    debs+=("$deb")
done

installed=yes
dpkg -i "${debs[@]}" >"$scratch/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg.log")"
getent passwd kilnar >/dev/null || fail "no system user kilnar"
[[ $(stat -c %U:%a /var/lib/kilnar) == kilnar:700 ]] || fail "the system root is $(stat -c %U:%a /var/lib/kilnar)"
dpkg-query -W -f='${Conffiles}' kilnar | grep -q '/etc/kilnar/kilnard.toml' ||
    fail "kilnard.toml is no conffile"
# Each file in the package it belongs to.
library=$(dpkg -L libkilnar3 | grep '/libkilnar\.so\.3$') || fail "libkilnar3 holds no libkilnar.so.3"
for owned in kilnar:/usr/bin/InstKilnar kilnar:/usr/bin/kilnard "libkilnar3:$library" \
             libkilnar-dev:/usr/include/kilnar/client.h libkilnar-dev:/usr/include/kilnar/KilnarIoctl.h; do
    dpkg -S "${owned#*:}" 2>/dev/null | grep -q "^${owned%%:*}: " || fail "${owned#*:} is not in ${owned%%:*}"
done
dpkg-query -W -f='${Depends}' kilnar | grep -q 'libkilnar3 (= ' || fail "kilnar does not depend on libkilnar3"
pkg-config --exists kilnar || fail "pkg-config does not find kilnar"
# The installation does not enable the unit; the administrator does, and a purge takes the
# link away again (deb-systemd-helper keeps the unit's links for it).
enabled_link=/etc/systemd/system/multi-user.target.wants/kilnard.service
[[ ! -e $enabled_link ]] || fail "the installation enabled the unit"
systemctl enable kilnard.service >/dev/null 2>&1 || fail "systemctl enable kilnard.service"
[[ -L $enabled_link ]] || fail "systemctl enable made no $enabled_link"
# The client library's ldconfig trigger ran: the linker's cache has it.
ldconfig -p | grep -q 'libkilnar\.so\.3 ' || fail "ldconfig's cache has no libkilnar.so.3"

# The manual pages as a user opens them, and bash's completion where bash-completion looks.
for page in kilnar "5 kilnard.toml" "8 kilnard" "8 InstKilnar"; do
    # shellcheck disable=SC2086
    MANWIDTH=80 man -P cat $page >"$scratch/man.out" 2>&1 || fail "man $page: $(cat "$scratch/man.out")"
done
MANWIDTH=80 man -P cat 5 kilnard.toml | grep -q 'max_burn_records_per_user' ||
    fail "man 5 kilnard.toml does not list the configuration's keys"
bash -c 'source /usr/share/bash-completion/bash_completion; _completion_loader kilnar; complete -p kilnar' \
    >"$scratch/complete.out" 2>&1 || fail "bash does not load kilnar's completion: $(cat "$scratch/complete.out")"
grep -q -- '-F _kilnar kilnar' "$scratch/complete.out" || fail "kilnar completes with: $(cat "$scratch/complete.out")"

# A program of someone else's, built against the development package alone.
printf '%s\n' '#include <kilnar/client.h>' '#include <iostream>' \
    'int main() {' \
    '    for (const auto& device : kilnar::Client::connect("/run/kilnar/kilnard.sock")->devices())' \
    '        std::cout << device.target << "\n";' '}' >"$scratch/list.cpp"
g++ -std=c++20 -o "$scratch/list" "$scratch/list.cpp" $(pkg-config --cflags --libs kilnar) \
    2>"$scratch/build.log" || fail "a program does not build against libkilnar-dev: $(cat "$scratch/build.log")"

# The unit's command, started as systemd would, with the runtime folder it makes.
unit=/usr/lib/systemd/system/kilnard.service
command=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $command == "/usr/bin/kilnard --config /etc/kilnar/kilnard.toml" ]] || fail "the unit runs: $command"
# As systemd starts it: the unit's user, groups and capabilities, nothing else of root's.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
user=$(unit_value User)
group=$(unit_value Group)
groups=$(unit_value SupplementaryGroups)
capabilities=$(unit_value AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
[[ $user == kilnar && -n $capabilities ]] || fail "the unit runs as \"$user\" with \"$capabilities\""
install -d -m 0755 -o "$user" -g "$group" /run/kilnar
setpriv --reuid="$user" --regid="$group" --groups="$groups" --inh-caps="$capabilities" \
        --ambient-caps="$capabilities" --bounding-set=-all,"$capabilities" \
        $command 2>"$scratch/kilnard.err" &
daemon=$!
for _ in $(seq 200); do
    [[ -S /run/kilnar/kilnard.sock ]] && break
    kill -0 "$daemon" 2>/dev/null || fail "kilnard ended: $(cat "$scratch/kilnard.err")"
    sleep 0.05
done
[[ -S /run/kilnar/kilnard.sock ]] || fail "kilnard made no socket"

InstKilnar --console >"$scratch/install.out" 2>&1 || fail "InstKilnar: $(cat "$scratch/install.out")"
grep -q "successfully installed" "$scratch/install.out" || fail "InstKilnar: $(cat "$scratch/install.out")"
# The driver bound, the program built on libkilnar sees the recorder.
"$scratch/list" >"$scratch/list.out" 2>&1 || fail "the program on libkilnar: $(cat "$scratch/list.out")"
grep -qx rec0 "$scratch/list.out" || fail "the program on libkilnar lists: $(cat "$scratch/list.out")"

head -c $((64 * 2048)) /dev/urandom >/var/spool/kilnar/disc.iso
for step in record verify; do
    kilnar "$step" rec0 /var/spool/kilnar/disc.iso >"$scratch/$step.out" 2>&1 ||
        fail "kilnar $step: $(cat "$scratch/$step.out")"
done
rm /var/spool/kilnar/disc.iso
# What kilnard and root's InstKilnar made in the root is kilnard's user's alone.
shared=$(find /var/lib/kilnar \( ! -user kilnar -o ! -group kilnar -o -perm /077 \) -printf '%p %u:%g %m\n')
[[ -z $shared ]] || fail "not kilnard's user's alone: $shared"

kill -TERM "$daemon"
wait "$daemon" || fail "kilnard stopped with $?: $(cat "$scratch/kilnard.err")"
daemon=
rm -rf /run/kilnar

dpkg --purge "${packages[@]}" >"$scratch/purge.log" 2>&1 || fail "dpkg --purge: $(cat "$scratch/purge.log")"
installed=
for path in /usr/bin/kilnard /usr/bin/InstKilnar /etc/kilnar /var/lib/kilnar /var/spool/kilnar "$unit" "$enabled_link" \
            /usr/share/man/man1/kilnar.1.gz /usr/share/bash-completion/completions/kilnar \
            /usr/include/kilnar /usr/lib/libkilnar.so* /usr/lib/*/libkilnar.so*; do
    [[ ! -e $path && ! -L $path ]] || fail "$path is left after the purge"
done
echo "installed, built against, started, recorded and purged: ${debs[*]##*/}"
