#!/usr/bin/env bash
# kit_test.sh CMAKE SOURCE_DIR BUILD_DIR I386_BUILD_DIR I386_SKIP_DIR
# Fails with the step that went wrong; 77 (skipped) when only the i386 half could not run
# because the i386 build is missing and REQUIRE_I386_BUILD is not 1.
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 i386_build_dir=$4 i386_skip_dir=$5

work=$(mktemp -d "${TMPDIR:-/tmp}/kit_test.XXXXXX")
prefix=$work/prefix
kernel_dir=$work/kernel
driver_pid=
cleanup() {
    if [[ -n $driver_pid ]]; then
        kill "$driver_pid" 2>/dev/null || true
    fi
    for kit in "$work/prefix" "$work/moved"; do
        if [[ -x $kit/bin/host_kernel ]]; then
            "$kit/bin/host_kernel" --dir "$kernel_dir" stop >/dev/null 2>&1 || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "kit test: $*" >&2
    exit 1
}

# Only what a person's shell would give: nothing that points into the tree.
in_clean_env() { env -i PATH=/usr/bin:/bin HOME="$work" ITRON_KERNEL_DIR="$kernel_dir" "$@"; }

i386_libraries=$i386_build_dir/kernel/POSIX/libc/libc.a
with_i386=yes
if [[ ! -e $i386_libraries ]]; then
    [[ ${REQUIRE_I386_BUILD:-} != 1 ]] || fail "$i386_libraries is missing: the i386 build did not produce it"
    with_i386=no
fi

# The source tree as it was: nothing of it may change while the example is built.
links_before=$(readlink "$source_dir/compile_commands.json" || true)
touch "$work/before"

"$cmake" --install "$build_dir" --prefix "$prefix" >"$work/install.out" 2>&1 ||
    fail "cmake --install failed: $(cat "$work/install.out")"
for said in "The kit: headers in $prefix/" "The kit: the nbdkit plugin in $prefix/" \
    "The kit: i386run in $prefix/"; do
    grep -qF "$said" "$work/install.out" || fail "the install did not say '$said': $(cat "$work/install.out")"
done
if [[ $with_i386 == yes ]]; then
    grep -qF "The kit: the i386 libraries and program.ld in $prefix/" "$work/install.out" ||
        fail "the install did not say where the i386 libraries went: $(cat "$work/install.out")"
fi

# No installed file names the source or the build tree (debugging information, a path
# compiled in, a package file).
for tree in "$source_dir" "$build_dir" "$i386_build_dir"; do
    named=$(grep -rlF "$tree" "$prefix" || true)
    [[ -z $named ]] || fail "installed files name $tree: $named"
done

cp -r "$source_dir/examples/rdpeek" "$work/rdpeek"
# And a program entered at start, as a driver is, with a library of its own: its debug
# console and its own status.
mkdir "$work/starter"
cat >"$work/starter/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(starter LANGUAGES CXX)
find_package(itron REQUIRED)
add_library(greeting STATIC greeting.cpp)
target_link_libraries(greeting PRIVATE itron::kernlib)
itron_add_program(starter ENTRY start SOURCES starter.cpp LIBRARIES greeting)
END
cat >"$work/starter/greeting.cpp" <<'END'
#include "kernlib/sys_debug.h"

void greet(int argc, char** argv) {
    kernlib::dbg_printf("started with %d arguments, the last %s\n", argc, argv[argc - 1]);
}
END
cat >"$work/starter/starter.cpp" <<'END'
#include "libc/lowlib.h"

void greet(int argc, char** argv);

extern "C" void start(int argc, char** argv) {
    greet(argc, argv);
    libc::_exit(3);
}
END

# And a console program whose main is the global one, not libc's: on Linux it would
# replace the entry's and fail at its first call, so it fails to link, as on the target.
mkdir "$work/own_main"
cat >"$work/own_main/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(own_main LANGUAGES CXX)
find_package(itron REQUIRED)
itron_add_program(own_main ENTRY main SOURCES main.cpp)
END
cat >"$work/own_main/main.cpp" <<'END'
#include "libc/stdlib.h"

int main(int argc, char**) {
    libc::printf("%d\n", argc);
    return 0;
}
END

# And one with a global object that has a constructor, which nothing runs on the target:
# it must not link there rather than start with the object unconstructed.
mkdir "$work/constructed"
cat >"$work/constructed/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(constructed LANGUAGES CXX)
find_package(itron REQUIRED)
itron_add_program(constructed ENTRY main SOURCES main.cpp)
END
cat >"$work/constructed/main.cpp" <<'END'
#include "libc/stdlib.h"

struct Counter {
    int n;
    Counter() : n(5) {}
};
Counter counter;

namespace libc {
int main(int, char**, char**) {
    printf("%d\n", counter.n);
    return 0;
}
}  // namespace libc
END

# And tests of one's own that fail, each in its own way, beside one that passes: the
# program prints "said N" and ends with status N.
mkdir "$work/failing"
cat >"$work/failing/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(failing LANGUAGES CXX)
find_package(itron REQUIRED)
enable_testing()
itron_add_program(says ENTRY main SOURCES says.cpp)
itron_add_test(passes PROGRAM says ARGS 0 PASS_REGULAR_EXPRESSION "said 0")
itron_add_test(other_output PROGRAM says ARGS 0 EXPECT_OUTPUT expected.txt)
itron_add_test(bad_status PROGRAM says ARGS 3)
itron_add_test(bad_status_though_matched PROGRAM says ARGS 5 PASS_REGULAR_EXPRESSION "said")
itron_add_test(never_registered PROGRAM says ARGS 0 WITH "no.such.port: rd_driver 64" TIMEOUT 3)
END
printf 'said nothing\n' >"$work/failing/expected.txt"
cat >"$work/failing/says.cpp" <<'END'
#include "libc/lowlib.h"
#include "libc/stdlib.h"

namespace libc {
int main(int argc, char** argv, char**) {
    int status = argc > 1 ? atoi(argv[1]) : 0;
    printf("said %d\n", status);
    _exit(status);
}
}  // namespace libc
END

# build NAME [CMAKE ARGUMENTS]: the example in $work/NAME, the starter in $work/NAME-starter;
# the program with a main of its own does not link, nor on the target the one with a
# constructor.
build() {
    build_one rdpeek "$@"
    build_one starter "$1-starter" "${@:2}"
    expect_no_link own_main "$1-own_main" "undefined reference to \`libc::main(int, char**, char**)'" \
        "${@:2}"
    expect_said "$1-own_main" "own_main.dir/main.cpp.o"
    expect_said "$1-own_main" " defines a global main: a program of the system is entered at libc::main; write it as namespace libc {"
    if [[ $1 == i386* ]]; then
        expect_no_link constructed "$1-constructed" \
            "global constructors or destructors found: nothing would run them on this target" "${@:2}"
        expect_said "$1-constructed" "constructed.dir/main.cpp.o"
        expect_said "$1-constructed" " has a global object with a constructor or destructor, which nothing runs on the target: give it a constexpr constructor"
    fi
}

# expect_said NAME MESSAGE: the configuring or building of NAME said MESSAGE (CMake wraps
# its messages' lines).
expect_said() {
    tr -s ' \n' '  ' <"$work/$1.out" | grep -qF "$2" || fail "$1 did not say '$2': $(cat "$work/$1.out")"
}

# expect_no_link PROJECT NAME MESSAGE [CMAKE ARGUMENTS]: configured, PROJECT fails to link
# with MESSAGE.
expect_no_link() {
    local project=$1 name=$2 message=$3 out=$work/$2.out
    shift 3
    in_clean_env "$cmake" -S "$work/$project" -B "$work/$name" -G Ninja "$@" >"$out" 2>&1 ||
        fail "configuring $name failed: $(cat "$out")"
    ! in_clean_env "$cmake" --build "$work/$name" >>"$out" 2>&1 || fail "$name linked"
    grep -qF "$message" "$out" || fail "the link of $name said: $(cat "$out")"
}

build_one() {
    local project=$1 name=$2
    shift 2
    in_clean_env "$cmake" -S "$work/$project" -B "$work/$name" -G Ninja "$@" >"$work/$name.out" 2>&1 ||
        fail "configuring $name failed: $(cat "$work/$name.out")"
    in_clean_env "$cmake" --build "$work/$name" >>"$work/$name.out" 2>&1 ||
        fail "building $name failed: $(cat "$work/$name.out")"
    named=$(grep -rlF "$source_dir" "$work/$name" || true)
    [[ -z $named ]] || fail "the build of $name names the source tree: $named"
}

# expect_kits_kernel KIT: the kernel that runs is the one of the kit in KIT.
expect_kits_kernel() {
    local kit=$1 status pid
    status=$(in_clean_env "$kit/bin/host_kernel" status) || fail "no kernel runs"
    pid=${status#host kernel pid }
    pid=${pid%%,*}
    [[ $(readlink "/proc/$pid/exe") == "$kit/bin/host_kernel" ]] ||
        fail "the kernel running is $(readlink "/proc/$pid/exe"), not the kit's"
}

# expect_starter WHAT COMMAND...: a program entered at start, with two arguments.
expect_starter() {
    local what=$1 out status=0
    shift
    out=$(in_clean_env "$@" one two 2>&1) || status=$?
    [[ $status == 3 && $out == "started with 3 arguments, the last two" ]] ||
        fail "$what ended with $status after '$out'"
}

# plugin_of KIT: where the plugin lies in KIT, as nbdkit's plugindir lies under its prefix.
plugin_of() {
    local config bindir plugindir
    config=$(nbdkit --dump-config)
    bindir=$(sed -n 's/^bindir=//p' <<<"$config")
    plugindir=$(sed -n 's/^plugindir=//p' <<<"$config")
    echo "$1${plugindir#"$(dirname "$bindir")"}/nbdkit-ramdisk-plugin.so"
}

# start_driver KIT HOST_BUILD: with no kernel running, the example (a console program)
# starts the kit's kernel at its first kernel call and finds no driver, and so does the
# kit's plugin in nbdkit; then the kit's driver with a disk of 64 KiB, and a pattern at
# 4096.
start_driver() {
    local kit=$1 host_build=$2 out status=0
    out=$(in_clean_env "$host_build/rdpeek" 2>&1) || status=$?
    [[ $status == 255 && $out == "rdpeek: no driver is registered as driver.ramdisk" ]] ||
        fail "the example without a driver ended with $status after '$out'"
    expect_kits_kernel "$kit"
    in_clean_env "$kit/bin/host_kernel" stop >/dev/null
    # nbdkit's status is that of the --run command.
    out=$(in_clean_env nbdkit -U - "$(plugin_of "$kit")" --run true 2>&1 || true)
    [[ $out == *"cannot find driver.ramdisk"* ]] || fail "nbdkit without a driver said '$out'"
    expect_kits_kernel "$kit"
    in_clean_env "$kit/bin/rd_driver" 64 2>"$work/driver.err" &
    driver_pid=$!
    in_clean_env "$kit/bin/host_kernel" wait driver.ramdisk --timeout 10 ||
        fail "the driver did not register: $(cat "$work/driver.err")"
    printf 'a program of its own' | in_clean_env "$kit/bin/rdclient" -q write 4096 ||
        fail "rdclient write failed"
}

stop_driver() {
    local kit=$1
    in_clean_env "$kit/bin/host_kernel" stop >/dev/null
    wait "$driver_pid" || true
    driver_pid=
}

expected=$'disk size 65536\nat 4096: 61 20 70 72 6f 67 72 61 6d 20 6f 66 20 69 74 73'
# expect_peek WHAT COMMAND...: the example's output for offset 4096.
expect_peek() {
    local what=$1 out
    shift
    out=$(in_clean_env "$@" 4096 2>&1) || fail "$what failed: $out"
    [[ $out == "$expected" ]] || fail "$what printed '$out', not '$expected'"
}

# debug_into_the_kit KIT PROGRAM: gdb, through the kit's i386run, stops in the kit's own
# kernlib::snd_mbf with its source, and the backtrace reaches the program's entry.
debug_into_the_kit() {
    local kit=$1 program=$2 socket=$work/gdb.sock out stub_pid
    in_clean_env "$kit/bin/i386run" --gdb "$socket" "$program" 4096 >"$work/stub.out" 2>&1 &
    stub_pid=$!
    for _ in $(seq 100); do
        [[ -S $socket ]] && break
        sleep 0.1
    done
    out=$(in_clean_env timeout 60 gdb -nx -batch -ex "target remote $socket" \
        -ex 'break kernlib::snd_mbf' -ex continue -ex bt -ex list -ex 'disassemble kernlib::snd_mbf' \
        -ex kill "$program" 2>&1) || true
    wait "$stub_pid" || true
    local said
    for said in "Breakpoint 1, kernlib::snd_mbf" "in libc::main" "in _main" \
        "$kit/share/itron/src/kernel/ITRON/kernlib/" "ER snd_mbf(ID mbfid" \
        "Dump of assembler code for function _ZN7kernlib7snd_mbfEiiPv"; do
        [[ $out == *"$said"* ]] || fail "gdb in the kit did not show '$said': $out"
    done
    [[ $out != *"?? ()"* ]] || fail "gdb's backtrace in the kit has frames it cannot name: $out"
}

# The plugin lies where an nbdkit of the prefix looks, and serves the disk from there.
check_plugin() {
    local plugin
    plugin=$(plugin_of "$1")
    [[ -f $plugin ]] || fail "no plugin at $plugin"
    grep -qF "serve the disk with: nbdkit $plugin" "$work/install.out" ||
        fail "the install did not say how to serve the disk: $(cat "$work/install.out")"
    local bytes
    bytes=$(in_clean_env nbdkit -U - "$plugin" --run 'nbdcopy "$uri" - | tail -c +4097 | head -c 20')
    [[ $bytes == "a program of its own" ]] || fail "nbdkit with $plugin served '$bytes'"
}

build host -DCMAKE_PREFIX_PATH="$prefix"
expect_said host "itron: programs for Linux, tasks of the host kernel"
if [[ $with_i386 == yes ]]; then
    build i386 --toolchain "$prefix/lib/cmake/itron/i386-toolchain.cmake"
    expect_said i386 "itron: programs for the target"
fi
# expect_ctest BUILD: the example's tests pass on both platforms; of the failing project's,
# only "passes" does, and each other one fails saying why, with what the program printed.
# Nothing that a test started is left running, nor its kernel's directory.
expect_ctest() {
    local host_build=$1 out tmp=$work/test_tmp platforms=host
    [[ $with_i386 == no ]] || platforms="host i386"
    mkdir -p "$tmp"
    out=$(in_clean_env TMPDIR="$tmp" ctest --test-dir "$host_build" -j 4 --output-on-failure 2>&1) ||
        fail "the example's tests failed: $out"
    for platform in $platforms; do
        for test in new_disk past_the_end; do
            [[ $out == *"rdpeek.$test.$platform "*" Passed"* ]] || fail "rdpeek.$test.$platform did not pass: $out"
        done
    done
    ! out=$(in_clean_env TMPDIR="$tmp" ctest --test-dir "$work/host-failing" -j 4 --output-on-failure 2>&1) ||
        fail "the failing tests passed: $out"
    local -A said=(
        [passes]=""
        [other_output]="is not that of $work/failing/expected.txt"
        [bad_status]="ended with status 3"
        [bad_status_though_matched]="ended with status 5"
        [never_registered]="did not register no.such.port within 3 s"
    )
    local -A printed=([other_output]="said 0" [bad_status]="said 3" [bad_status_though_matched]="said 5")
    for test in "${!said[@]}"; do
        for platform in $platforms; do
            if [[ -z ${said[$test]} ]]; then
                [[ $out == *"$test.$platform "*" Passed"* ]] || fail "$test.$platform did not pass: $out"
                continue
            fi
            [[ $out == *"$test.$platform "*"Failed"* ]] || fail "$test.$platform did not fail: $out"
            [[ $out == *"itron_add_test: "*"${said[$test]}"* ]] || fail "$test did not say '${said[$test]}': $out"
        done
    done
    for test in other_output bad_status bad_status_though_matched; do
        grep -qF -- "${printed[$test]}" <<<"$out" || fail "$test did not show '${printed[$test]}': $out"
    done
    local left
    left=$(pgrep -af "$prefix/bin/" || true)
    [[ -z $left ]] || fail "the tests left running: $left"
    left=$(ls -A "$tmp")
    [[ -z $left ]] || fail "the tests left in their temporary directory: $left"
}
build_one failing host-failing -DCMAKE_PREFIX_PATH="$prefix"
expect_ctest "$work/host"
# The toolchain given to a folder configured for Linux cannot take effect: refused.
in_clean_env "$cmake" -S "$work/rdpeek" -B "$work/host-toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$work/host-toolchain.out" 2>&1 || fail "configuring host-toolchain failed: $(cat "$work/host-toolchain.out")"
! in_clean_env "$cmake" -S "$work/rdpeek" -B "$work/host-toolchain" \
    --toolchain "$prefix/lib/cmake/itron/i386-toolchain.cmake" >"$work/host-again.out" 2>&1 ||
    fail "the Linux folder took the toolchain file: $(cat "$work/host-again.out")"
expect_said host-again "$work/host-toolchain was configured for Linux first, so the toolchain file"
start_driver "$prefix" "$work/host"
expect_peek "the example on Linux" "$work/host/rdpeek"
expect_starter "the starter on Linux" "$work/host-starter/starter"
if [[ $with_i386 == yes ]]; then
    expect_peek "the example under i386run" "$prefix/bin/i386run" "$work/i386/rdpeek"
    expect_starter "the starter under i386run" "$prefix/bin/i386run" "$work/i386-starter/starter"
fi
check_plugin "$prefix"
if [[ $with_i386 == yes ]]; then
    debug_into_the_kit "$prefix" "$work/i386/rdpeek"
fi
stop_driver "$prefix"

# Moved, the kit still builds the example, whose program then starts the moved kernel
# (the old one is gone with the old prefix).
mv "$prefix" "$work/moved"
rm -rf "${kernel_dir:?}"
build host-moved -DCMAKE_PREFIX_PATH="$work/moved"
if [[ $with_i386 == yes ]]; then
    build i386-moved --toolchain "$work/moved/lib/cmake/itron/i386-toolchain.cmake"
fi
start_driver "$work/moved" "$work/host-moved"
expect_peek "the example of the moved kit on Linux" "$work/host-moved/rdpeek"
if [[ $with_i386 == yes ]]; then
    expect_peek "the example of the moved kit under i386run" "$work/moved/bin/i386run" \
        "$work/i386-moved/rdpeek"
fi
stop_driver "$work/moved"

# The source tree is as it was: nothing written outside the build directories, and the
# editors' compile_commands.json still the host build's.
[[ $(readlink "$source_dir/compile_commands.json" || true) == "$links_before" ]] ||
    fail "compile_commands.json now points at $(readlink "$source_dir/compile_commands.json")"
changed=$(find "$source_dir" \( -path "$source_dir/build" -o -path "$source_dir/.git" \) -prune -o \
    -newer "$work/before" -print)
[[ -z $changed ]] || fail "the source tree changed: $changed"

if [[ $with_i386 == no ]]; then
    mkdir -p "$i386_skip_dir" && touch "$i386_skip_dir/Kit.$$"
    echo "kit test: the i386 half skipped: no i386 build in $i386_build_dir" >&2
    exit 77
fi
