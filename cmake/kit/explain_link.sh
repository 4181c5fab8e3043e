#!/usr/bin/env bash
# explain_link.sh COMMAND...: runs the link of a program of the system. When it fails, it
# names each of the program's own objects that holds what the system cannot take, and
# what to write instead: the linker's own words name neither.
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>"$log"
status=$?
cat "$log" >&2
((status == 0)) && exit 0

for object in "$@"; do
    [[ ($object == *.o || $object == *.obj) && -f $object ]] || continue
    if nm --defined-only "$object" 2>/dev/null | grep -qE ' T main$'; then
        echo "itron: $object defines a global main: a program of the system is entered at" \
            "libc::main; write it as namespace libc { int main(int argc, char** argv," \
            "char** envp) { ... } }" >&2
    fi
    if objdump -h "$object" 2>/dev/null | grep -qE ' \.(init_array|ctors|fini_array|dtors)'; then
        echo "itron: $object has a global object with a constructor or destructor, which" \
            "nothing runs on the target: give it a constexpr constructor (constinit), or" \
            "make the object inside main" >&2
    fi
done
exit "$status"
