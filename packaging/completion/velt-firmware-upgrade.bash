# bash completion for velt-510-vita and ppu-tool (installed as
# /usr/share/bash-completion/completions/velt-510-vita and .../ppu-tool).
#
# The options come from the program's own --help at completion time, so they are always
# the installed program's; --serial completes the serial numbers of the attached terminals
# as `velt-510-vita --list --json` names them (the plain list where JSON is refused).

# The options of `$1 [SUB] --help`: one per line, "name" or "name ARG" when it takes one.
# CLI11's option table ("  -h,--help ...", "  --serial TEXT ..."), else every "--name [ARG]"
# the help text shows.
_velt_help_options() {
    local help table
    help=$("$@" --help 2>/dev/null)
    table=$(sed -n 's/^  \{1,\}\(-[^ ]*\)\( \([A-Z][A-Z:]*\)\)\{0,1\}.*/\1 \3/p' <<<"$help")
    [ -n "$table" ] ||
        table=$(grep -oE -- '--[a-z][a-z-]*( [A-Z][A-Z._]*)?' <<<"$help" | sort -u)
    while read -r names argument; do
        local IFS=,
        for name in $names; do
            printf '%s %s\n' "$name" "$argument"
        done
    done <<<"$table"
}

# The sub-commands `$1 --help` lists below "Subcommands:".
_velt_help_subcommands() {
    "$1" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \{1,\}\([a-z][a-z-]*\) .*/\1/p'
}

# The serial numbers of the attached terminals.
_velt_serials() {
    local wizard=$1 listing
    listing=$("$wizard" --list --json 2>/dev/null) &&
        sed 's/"serial": *"\([^"]*\)"/\n\1\n/g' <<<"$listing" | grep -E '^[A-Za-z0-9]{16}$' &&
        return
    "$wizard" --list 2>/dev/null | awk 'NR > 1 && length($1) == 16 {print $1}'
}

# Completes the word at COMP_CWORD from the option table of command "$@".
_velt_complete_options() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=
    [ "$COMP_CWORD" -gt 0 ] && previous=${COMP_WORDS[COMP_CWORD - 1]}
    local table argument
    # One line per option; where the help shows it twice, the line with its argument.
    table=$(_velt_help_options "$@" |
        awk '!($1 in n) || NF > n[$1] {n[$1] = NF; l[$1] = $0} END {for (k in l) print l[k]}')
    argument=$(awk -v name="$previous" '$1 == name {print $2}' <<<"$table")
    if [ -n "$argument" ]; then
        case "$previous" in
            --serial) mapfile -t COMPREPLY < <(compgen -W "$(_velt_serials "$1")" -- "$current") ;;
            *) mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
        esac
        return
    fi
    mapfile -t COMPREPLY < <(compgen -W "$(awk '{print $1}' <<<"$table")" -- "$current")
}

_velt_510_vita() {
    _velt_complete_options "${COMP_WORDS[0]}"
}

_velt_ppu_tool() {
    local program=${COMP_WORDS[0]} sub= i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            -*) ;;
            *) sub=${COMP_WORDS[i]} && break ;;
        esac
    done
    if [ -z "$sub" ]; then
        local current=${COMP_WORDS[COMP_CWORD]}
        if [[ "$current" == -* ]]; then
            _velt_complete_options "$program"
        else
            mapfile -t COMPREPLY < <(compgen -W "$(_velt_help_subcommands "$program")" -- "$current")
        fi
        return
    fi
    local current=${COMP_WORDS[COMP_CWORD]}
    if [[ "$current" == -* ]] || [ -n "$(_velt_help_options "$program" "$sub" |
        awk -v name="${COMP_WORDS[COMP_CWORD - 1]}" '$1 == name && $2 != "" {print}')" ]; then
        _velt_complete_options "$program" "$sub"
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    fi
}

complete -F _velt_510_vita velt-510-vita
complete -F _velt_ppu_tool ppu-tool
