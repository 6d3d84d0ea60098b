#!/bin/bash
# bash's completion of kilnar as a user gets it: bash-completion loads the script, and each
# case types a command line and presses Tab (COMP_WORDS and COMP_CWORD as bash sets them); the
# words offered must include what the case expects and nothing it must not have. The device
# names come from a kilnard of the test's own.
# Usage: completion_test.sh COMPLETION_SCRIPT KILNAR KILNARD
set -euo pipefail
script=$1 kilnar=$2 kilnard=$3
bash_completion=/usr/share/bash-completion/bash_completion
[[ -r $bash_completion ]] || { echo "FAIL: no $bash_completion (Debian's bash-completion)" >&2; exit 1; }

scratch=$(mktemp -d /tmp/kilnar-completion-test-XXXXXX)
daemon=
cleanup() {
    [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT
socket=$scratch/kilnard.sock
cat >"$scratch/host.toml" <<TOML
[host]
root = "$scratch/root"
socket = "$socket"
real_time_priorities = false
[[device]]
name = "rec0"
kind = "emulated-recorder"
[[device]]
name = "burner7"
kind = "emulated-recorder"
medium = "dvd+r"
TOML
"$kilnard" --config "$scratch/host.toml" >"$scratch/kilnard.out" 2>&1 &
daemon=$!
for _ in $(seq 200); do
    [[ -S $socket ]] && break
    sleep 0.05
done
[[ -S $socket ]] || { echo "FAIL: kilnard did not serve: $(cat "$scratch/kilnard.out")" >&2; exit 1; }
touch "$scratch/disc.iso"

# What Tab offers after WORDS (the last word is the one being completed), one word a line.
offered() {
    bash --norc --noprofile -c '
        source "$1"; source "$2"; shift 2
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
        complete -p kilnar >/dev/null || { echo "no completion for kilnar"; exit 1; }
        _kilnar kilnar "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_completion" "$script" "$@"
}

failures=0
# words typed | words offered (all of them) | words not offered
cases=(
    "@|devices record tower close top burns|"
    "@re|record reg|devices"
    "@record --mu|--multi|--json"
    "@record --speed 8x --mu|--multi|"
    "@--host $socket record |rec0 burner7|devices"
    "@--host $socket tower $scratch/disc.iso rec0 bu|burner7|rec0"
    "@--host $socket status b|burner7|rec0"
    "@pnp rec0 query-|query-remove query-stop|start"
    "@cache rec0 |alloc free|"
    "@cachedrive |create bind lock unlock|"
    "@burns s|show|list"
    "@disc rec0 export --|--iso --bin --cue --json|--multi"
    "@--host $socket record rec0 $scratch/dis|$scratch/disc.iso|rec0"
)
for case in "${cases[@]}"; do
    IFS='|' read -r typed want unwanted <<<"${case#@}"
    read -r -a words <<<"$typed"
    [[ $typed == *" " || -z $typed ]] && words+=("")
    got=$(offered "$kilnar" "${words[@]}") || { echo "FAIL: kilnar $typed<Tab>: $got" >&2; failures=$((failures + 1)); continue; }
    for word in $want; do
        grep -qxF -- "$word" <<<"$got" ||
            { echo "FAIL: kilnar $typed<Tab> does not offer $word (offers: $(echo $got))" >&2; failures=$((failures + 1)); }
    done
    for word in $unwanted; do
        grep -qxF -- "$word" <<<"$got" &&
            { echo "FAIL: kilnar $typed<Tab> offers $word" >&2; failures=$((failures + 1)); }
    done
done
((failures == 0)) || exit 1
echo "${#cases[@]} command lines complete as expected"
