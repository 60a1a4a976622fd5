# check_search_paths DIR: every RUNPATH and RPATH entry of an ELF file below DIR is
# relative to the file itself ($ORIGIN): none is empty (the working directory to the
# dynamic linker), relative to the working directory, or a folder of this machine unless
# it lies inside ALLOWED_PREFIX (optional second argument: the build tree). Calls `fail`
# for each fault and sets search_path_files to how many files carry a search path.
check_search_paths() {
    local root=$1 allowed=${2:-} file paths entry count=0
    local -a entries
    while IFS= read -r -d '' file; do
        head -c 4 "$file" 2>/dev/null | grep -q 'ELF' || continue
        paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
        [ -n "$paths" ] || continue
        count=$((count + 1))
        # read -a drops a trailing empty field: empty entries are looked for in the text.
        case ":$paths:" in
            *::*) fail "${file#"$root"} has an empty search path entry: [$paths]" ;;
        esac
        IFS=: read -r -a entries <<<"$paths"
        for entry in "${entries[@]}"; do
            case "$entry" in
                '') ;;
                '$ORIGIN'* | '${ORIGIN}'*) ;;
                /*) [ -n "$allowed" ] && [[ "$entry" == "$allowed"/* ]] ||
                    fail "${file#"$root"} has the search path $entry" ;;
                *) fail "${file#"$root"} has the relative search path $entry" ;;
            esac
        done
    done < <(find "$root" -type f ! -name '*.o' -print0)
    search_path_files=$count
}
