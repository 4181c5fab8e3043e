#!/usr/bin/env bash
# run_test.sh KIT_BIN TIMEOUT EXPECT_FILE [--with PORT_NAME N WORD...]... -- PROGRAM [ARG...]
# One test of itron_add_test: a host kernel of its own, the --with tasks (each a command
# line of N words) started and each awaited (host_kernel wait) until its port name is
# registered, then PROGRAM (an i386run command line, or a Linux program) with its output
# checked against EXPECT_FILE when that is not "-". Ends everything it started, also when
# a step fails or the time runs out; a failure says why and shows the program's output
# and that of the tasks.
set -uo pipefail
kit_bin=$1 timeout=$2 expect=$3
shift 3

work=$(mktemp -d "${TMPDIR:-/tmp}/itron_test.XXXXXX") || exit 1
export ITRON_KERNEL_DIR=$work/kernel
task_pids=()
task_logs=()
cleanup() {
    local pid
    for pid in "${task_pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${task_pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    "$kit_bin/host_kernel" stop >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

show_tasks() {
    local log
    for log in "${task_logs[@]}"; do
        echo "--- $(head -n 1 "$log.command"):"
        cat "$log"
    done
}

fail() {
    echo "itron_add_test: $*"
    show_tasks
    exit 1
}

deadline=$((SECONDS + timeout))
# Should the runner be killed outright, the kernel ends itself once its tasks are gone.
"$kit_bin/host_kernel" start --quiet --idle-exit 10 || fail "the host kernel did not start"

# registered NAME: whether a task registers NAME within a second; any answer of the kernel
# but "registered" or "not yet" ends the test.
registered() {
    local status=0
    "$kit_bin/host_kernel" wait "$1" --timeout 1 >"$work/wait.out" 2>&1 || status=$?
    ((status <= 1)) || fail "host_kernel wait $1: $(cat "$work/wait.out")"
    return "$status"
}

while [[ ${1:-} == --with ]]; do
    name=$2 count=$3
    shift 3
    words=("${@:1:count}")
    shift "$count"
    command=${words[*]}
    log=$work/task${#task_logs[@]}.log
    echo "$command" >"$log.command"
    "${words[@]}" >"$log" 2>&1 &
    task_pids+=($!)
    task_logs+=("$log")
    until registered "$name"; do
        kill -0 "${task_pids[-1]}" 2>/dev/null || fail "'$command' ended before it registered $name"
        ((SECONDS < deadline)) || fail "'$command' did not register $name within ${timeout} s"
    done
done
[[ ${1:-} == -- ]] || fail "run_test.sh: no -- before the program"
shift

left=$((deadline - SECONDS))
((left > 0)) || left=1
status=0
timeout --kill-after=5 "$left" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
show_output() {
    echo "--- standard output:"
    cat "$work/stdout"
    echo "--- standard error:"
    cat "$work/stderr"
}
if ((status == 124 || status == 137)); then
    show_output
    fail "$* did not end within ${timeout} s"
fi
if ((status != 0)); then
    show_output
    fail "$* ended with status $status"
fi
if [[ $expect != - ]] && ! cmp -s "$expect" "$work/stdout"; then
    show_output
    echo "--- what differs from $expect:"
    diff "$expect" "$work/stdout"
    fail "the output of $* is not that of $expect"
fi
# What the program printed, for PASS_REGULAR_EXPRESSION and for the log.
cat "$work/stdout" "$work/stderr"
