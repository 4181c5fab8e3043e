#!/bin/sh
# on_first_cpus.sh N PROGRAM [ARG...]: runs the program on the first N CPUs that this
# process may use, so that a test suite meets the waiting of one or two CPUs (a spin that
# keeps its partner from running, a wake-up that waits for a CPU) whatever the machine.
n=$1
shift
cpus=$(awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status | tr ',' '\n' |
    awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }' |
    head -n "$n" | paste -sd, -)
if [ -z "$cpus" ]; then
    echo "on_first_cpus.sh: no CPUs allowed?" >&2
    exit 1
fi
exec taskset -c "$cpus" "$@"
