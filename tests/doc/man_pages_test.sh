#!/bin/bash
# The manual pages as a user reads them: each renders without a warning from man, and each
# program's page names every command, sub-command, argument and option the program's own
# --help lists, so that a new option without its words in the page fails here.
# Usage: man_pages_test.sh MAN_DIR KILNAR KILNARD INSTKILNAR
set -euo pipefail
man_dir=$1 kilnar=$2 kilnard=$3 instkilnar=$4
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

for page in kilnar.1 kilnard.8 InstKilnar.8 kilnard.toml.5; do
    [[ -s $man_dir/$page ]] || { fail "$page was not made"; continue; }
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_dir/$page" 2>&1 >/dev/null) ||
        fail "man cannot show $page"
    [[ -z $warnings ]] || fail "$page: $warnings"
done

# The page's words with roff's escapes taken out: \- is -, \e is \, fonts go.
page_text() { sed -e 's/\\-/-/g; s/\\e/\\/g; s/\\f[BIRP]//g; s/\\&//g' "$man_dir/$1"; }

# Every option (--name), positional (NAME) and sub-command of a CLI11 help text, one a line.
help_words() {
    awk '
        /^[A-Za-z]+:$/ { section = $1; next }
        section == "Options:" && /^  -/ {
            n = split($1, names, ",")
            for (i = 1; i <= n; i++) if (names[i] ~ /^--/) print names[i]
        }
        section == "Positionals:" && /^  [A-Z]/ { print $1 }
        section == "Subcommands:" && /^  [a-z]/ { print $1 }
    ' | sort -u
}

# Checks that PAGE names every word of the help of PROGRAM ARGS... (and of its sub-commands,
# with the command's name as the first of ARGS).
check_help() {
    local page=$1 program=$2
    shift 2
    local help word text
    help=$("$program" "$@" --help) || { fail "$program $* --help failed"; return; }
    text=$(page_text "$page")
    while read -r word; do
        [[ $word == --help ]] && continue
        # A word stands alone: --multi is not found inside --multi-session.
        grep -qE -- "(^|[^A-Za-z0-9_-])${word//+/\\+}([^A-Za-z0-9_-]|\$)" <<<"$text" ||
            fail "$page does not name ${*:+$* }$word (in $(basename "$program") ${*:+$* }--help)"
    done < <(help_words <<<"$help")
    # Sub-commands, each with its own help.
    while read -r word; do
        [[ $word =~ ^[a-z] ]] && check_help "$page" "$program" "$@" "$word"
    done < <(awk '/^Subcommands:$/ { s = 1; next } /^[A-Za-z]+:$/ { s = 0 } s && /^  [a-z]/ { print $1 }' <<<"$help" | sort -u)
}

check_help kilnar.1 "$kilnar"
check_help kilnard.8 "$kilnard"
check_help InstKilnar.8 "$instkilnar"

if ((failures)); then
    echo "$failures problems: the pages are in doc/man; kilnard.toml.5 is made from the host's table of configuration keys" >&2
    exit 1
fi
echo "the manual pages render cleanly and name every command and option"
