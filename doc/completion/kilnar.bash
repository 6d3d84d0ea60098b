# bash completion for kilnar: its commands, sub-commands and options as `kilnar ... --help`
# lists them (so that it knows what the installed program takes), the values of a choice, and
# the names of the host's devices where a command takes a device.

# The help of the command path "$@" as lines "sub NAME", "opt NAME VALUE?" (1: takes a value)
# and "pos NAME CHOICES" (CHOICES: a,b,c or empty), positionals in their order. CLI11 lists
# sub-commands twice: each line is kept once.
_kilnar_words() {
    "$@" --help 2>/dev/null | awk '
        /^[A-Za-z]+:$/ { section = $1; next }
        section == "Subcommands:" && /^  [a-z]/ { print "sub", $1 }
        section == "Options:" && /^  -/ {
            value = ($2 ~ /^[A-Z]/) ? 1 : 0
            n = split($1, names, ",")
            for (i = 1; i <= n; i++) if (names[i] ~ /^--/) print "opt", names[i], value
        }
        section == "Positionals:" && /^  [A-Z]/ {
            choices = ""
            if (match($2, /\{[^}]*\}/)) choices = substr($2, RSTART + 1, RLENGTH - 2)
            print "pos", $1, choices
        }' | awk '!seen[$0]++'
}

# The target names of the host's devices (kilnar devices --json), with the host options given.
_kilnar_devices() {
    "$@" devices --json 2>/dev/null | sed -n 's/^ *"target": "\([^"]\{1,\}\)",\{0,1\}$/\1/p'
}

_kilnar() {
    local cur prev words cword
    _init_completion || return

    local program=${words[0]}
    local -a host=() path=()
    local -a positionals=()
    local lines i word takes
    lines=$(_kilnar_words "$program")
    # Walks the words before the cursor: host options, the command path, and the arguments.
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ $word == -* ]]; then
            takes=$(awk -v w="$word" '$1 == "opt" && $2 == w { print $3 }' <<<"$lines")
            if [[ $takes == 1 ]]; then
                [[ $word == --host || $word == --embedded ]] && host+=("$word" "${words[i + 1]}")
                ((i++))
            fi
        elif ((${#positionals[@]} == 0)) && grep -qx "sub $word" <<<"$lines"; then
            path+=("$word")
            lines=$(_kilnar_words "$program" "${path[@]}")
        else
            positionals+=("$word")
        fi
    done

    # The value of an option: files, as most take a file or a folder.
    if [[ $prev == -* ]] && [[ $(awk -v w="$prev" '$1 == "opt" && $2 == w { print $3 }' <<<"$lines") == 1 ]]; then
        _filedir
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(awk '$1 == "opt" { print $2 }' <<<"$lines")" -- "$cur"))
        return
    fi
    local subs
    subs=$(awk '$1 == "sub" { print $2 }' <<<"$lines")
    if [[ -n $subs ]] && ((${#positionals[@]} == 0)); then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
        return
    fi
    # The positional under the cursor; the last one takes every word after it (RECORDER ...).
    local -a names=() choices=()
    local kind name choice
    while read -r kind name choice; do
        [[ $kind == pos ]] || continue
        names+=("$name")
        choices+=("$choice")
    done <<<"$lines"
    ((${#names[@]} == 0)) && return
    local n=${#positionals[@]}
    ((n >= ${#names[@]})) && n=$((${#names[@]} - 1))
    if [[ -n ${choices[n]} ]]; then
        COMPREPLY=($(compgen -W "${choices[n]//,/ }" -- "$cur"))
        return
    fi
    case ${names[n]} in
    DEVICE | NAME | RECORDER)
        COMPREPLY=($(compgen -W "$(_kilnar_devices "$program" "${host[@]}")" -- "$cur"))
        ;;
    *)
        _filedir
        ;;
    esac
}
complete -F _kilnar kilnar
