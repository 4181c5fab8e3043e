#!/usr/bin/env bash
# map_debug_paths.sh FILE SOURCES TREE...
# Points the debugging information of an installed program, shared object or archive at
# the installed copy of the sources: every path under one of the TREEs (the source tree
# and the build trees, most specific first) is rewritten to lie under SOURCES, so that
# gdb finds the source lines of the installed kit and no installed file names the
# machine it was built on. An archive is taken apart, each member rewritten, and put
# together again in its order (members may share a name).
set -euo pipefail
file=$1 sources=$2
shift 2

rewrite() {
    local object=$1 tree
    for tree in "$@"; do
        debugedit -b "$tree" -d "$sources" "$object"
    done
}

if [[ $(head -c 8 "$file") != '!<arch>' ]]; then
    rewrite "$file" "$@"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
declare -A seen=()
members=()
index=0
while IFS= read -r member; do
    seen[$member]=$((${seen[$member]:-0} + 1))
    mkdir "$work/$index"
    (cd "$work/$index" && ar xN "${seen[$member]}" "$file" "$member")
    rewrite "$work/$index/$member" "$@"
    members+=("$work/$index/$member")
    index=$((index + 1))
done < <(ar t "$file")
rm -f "$work/archive.a"
if ((${#members[@]})); then
    ar qD "$work/archive.a" "${members[@]}"
fi
ranlib -D "$work/archive.a"
cat "$work/archive.a" >"$file"
