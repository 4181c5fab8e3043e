// i386run: runs a program of the i386 build, unchanged, on this machine, in the
// emulator. The program's kernel calls go to the user's host kernel (connected at the
// first one, as a task of its own beside the native ones) and its lowlib calls to the
// Linux layer, which keeps the error word and the data area in this process at the
// program's own addresses.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_words.h"
#include "faults/host_call_guard.h"
#include "faults/source_lines.h"
#include "gdb/gdb_listener.h"
#include "gdb/gdb_session.h"
#include "gdb/machine_debug_target.h"
#include "host_kernel/client.h"
#include "host_lowlib.h"
#include "libc/lowlib_calls.h"
#include "machine/machine.h"

extern char** environ;

namespace {

constexpr int USAGE_STATUS = 2;
// As a shell reports a file that it cannot execute, and one that it cannot find.
constexpr int NOT_A_PROGRAM_STATUS = 126;
constexpr int NOT_FOUND_STATUS = 127;

// Standard output failed: --help and --version end with this.
constexpr int OUTPUT_FAILED_STATUS = 1;
// A program that gdb killed ends as one killed by SIGKILL.
constexpr int KILLED_STATUS = 128 + SIGKILL;

const char* const usage =
    "usage: i386run [--backend unicorn|auto] [--argv0 NAME] [--gdb WHERE] [--] PROGRAM "
    "[ARGUMENT...]\n";
const char* const help =
    "Runs PROGRAM, a program of the i386 build, on this machine; argv[0] is PROGRAM, or\n"
    "NAME when given. The environment is passed on as it is.\n"
    "\n"
    "  --backend unicorn  the emulator (the one backend)\n"
    "  --backend auto     the best backend here: unicorn (the default, or what\n"
    "                     ITRON_I386RUN_BACKEND names)\n"
    "  --argv0 NAME       argv[0] of the program\n"
    "  --gdb WHERE        stop before the program's first instruction and wait for gdb's\n"
    "                     remote protocol on WHERE, a Unix socket path or localhost:PORT\n"
    "                     (in gdb: target remote WHERE). The socket is the user's\n"
    "                     alone; any local user can connect to localhost:PORT, and\n"
    "                     whoever connects controls the program\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";

std::string prefix;  // "i386run: PROGRAM: "

bool connected = false;

int kernel_gate(int number, int* args) {
    if (!connected) {
        if (host_kernel::connect_task() < 0) {
            // connect_task has said why.
            _exit(host_lowlib::SETUP_FAILED_STATUS);
        }
        connected = true;
    }
    return platform::syscall_gate(number, args);
}

// Under gdb the program's _exit ends the program, which gdb is told of, not yet the
// loader: the layer's own _exit comes when the session is over.
int debugged_lowlib_gate(int number, int* args) {
    if (call_words::lowlib_properties(number).ends_task) {
        return 0;
    }
    return host_lowlib::call(number, args);
}

[[noreturn]] void exit_through_layer(int status) {
    int block[1] = {status};
    host_lowlib::call(libc::lowlib_fn::exit, block);
    _exit(status);
}

void say(const std::string& text) { std::fprintf(stderr, "%s%s\n", prefix.c_str(), text.c_str()); }

int bad_usage(const std::string& what) {
    std::fprintf(stderr, "i386run: %s\nTry 'i386run --help' for more information.\n", what.c_str());
    return USAGE_STATUS;
}

// Standard output, checked: a text that did not reach it is a failure.
int print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "i386run: cannot write to standard output: %s\n",
                     std::strerror(errno));
        return OUTPUT_FAILED_STATUS;
    }
    return 0;
}

struct Options {
    const char* argv0 = nullptr;
    std::optional<emulator::Backend> backend;
    std::optional<emulator::gdb::ListenAddress> gdb;
    int first = 0;  // the program's index in argv
};

enum { ARGV0 = 256, BACKEND, GDB, VERSION };

// Nothing when the loader ends here, with the status in status.
std::optional<Options> parse(int argc, char** argv, int& status) {
    static const option long_options[] = {
        {"argv0", required_argument, nullptr, ARGV0},
        {"backend", required_argument, nullptr, BACKEND},
        {"gdb", required_argument, nullptr, GDB},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    opterr = 0;
    // "+": the options end at the program, whose own arguments follow it.
    for (int c; (c = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1;) {
        switch (c) {
            case ARGV0:
                options.argv0 = optarg;
                break;
            case BACKEND:
                options.backend = emulator::parse_backend(optarg);
                if (!options.backend) {
                    status = bad_usage(std::string("--backend: not a backend: ") + optarg + " (" +
                                       emulator::BACKEND_NAMES + ")");
                    return std::nullopt;
                }
                break;
            case GDB: {
                std::string why;
                options.gdb = emulator::gdb::parse_listen_address(optarg, why);
                if (!options.gdb) {
                    status = bad_usage("--gdb: " + why);
                    return std::nullopt;
                }
                break;
            }
            case 'h':
                status = print(std::string(usage) + help);
                return std::nullopt;
            case VERSION:
                status = print(std::string("i386run ") + ITRON_VERSION + "\n");
                return std::nullopt;
            case ':':
                status = bad_usage(std::string(argv[optind - 1]) + " needs a value");
                return std::nullopt;
            default:
                status = bad_usage(std::string("unknown option: ") + argv[optind - 1]);
                return std::nullopt;
        }
    }
    if (optind >= argc) {
        status = bad_usage("no program given");
        return std::nullopt;
    }
    options.first = optind;
    return options;
}

// The program under gdb, from its first instruction: how it ended, with gdb or after it.
emulator::Outcome debugged(emulator::Machine& machine, const emulator::gdb::ListenAddress& where) {
    std::string error;
    std::unique_ptr<emulator::MachineDebugTarget> target =
        emulator::MachineDebugTarget::attach(machine, error);
    int listener = target ? emulator::gdb::listen_on(where, error) : -1;
    if (listener < 0) {
        return {false, host_lowlib::SETUP_FAILED_STATUS, error};
    }
    say("waiting for gdb on " +
        (where.path.empty() ? "localhost:" + std::to_string(where.port) : where.path));
    int connection = emulator::gdb::accept_one(listener, where, error);
    if (connection < 0) {
        return {false, host_lowlib::SETUP_FAILED_STATUS, error};
    }
    emulator::gdb::SessionEnd end = emulator::gdb::serve(connection, *target);
    close(connection);
    switch (end) {
        case emulator::gdb::SessionEnd::ended:
            return *target->ended();
        case emulator::gdb::SessionEnd::detached:
            return target->detach();
        case emulator::gdb::SessionEnd::killed:
        case emulator::gdb::SessionEnd::disconnected:
            break;
    }
    return {false, KILLED_STATUS, ""};
}

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    std::optional<Options> options = parse(argc, argv, status);
    if (!options) {
        return status;
    }
    emulator::Backend backend = emulator::Backend::unicorn;
    if (options->backend) {
        backend = *options->backend;
    } else if (const char* named = std::getenv("ITRON_I386RUN_BACKEND")) {
        std::optional<emulator::Backend> from_environment = emulator::parse_backend(named);
        if (!from_environment) {
            return bad_usage(std::string("ITRON_I386RUN_BACKEND: not a backend: ") + named + " (" +
                             emulator::BACKEND_NAMES + ")");
        }
        backend = *from_environment;
    }
    const char* path = argv[options->first];
    prefix = std::string("i386run: ") + path + ": ";

    // The layer maps the error word's page and reserves the data area before anything
    // else can take those addresses; the machine then takes the page over and follows
    // the area's break.
    if (!host_lowlib::install("i386run")) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    std::string error;
    emulator::ProgramFileError kind = emulator::ProgramFileError::not_a_program;
    std::optional<emulator::ProgramImage> image = emulator::read_program(path, error, &kind);
    if (!image) {
        say(error);
        return kind == emulator::ProgramFileError::missing ? NOT_FOUND_STATUS
                                                           : NOT_A_PROGRAM_STATUS;
    }
    std::vector<std::string> args = {options->argv0 != nullptr ? options->argv0 : path};
    args.insert(args.end(), argv + options->first + 1, argv + argc);
    // The kernel shows the task by the emulated program's name, not "i386run".
    host_kernel::name_task_after(args[0].c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    std::unique_ptr<emulator::Machine> machine = emulator::Machine::load(
        *image, args, env, {kernel_gate, options->gdb ? debugged_lowlib_gate : host_lowlib::call},
        backend, error);
    if (!machine) {
        say(error);
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    std::unique_ptr<emulator::SourceLines> lines = emulator::SourceLines::open(image->file);
    machine->name_places_with(lines.get());
    emulator::install_host_call_guard(prefix.c_str());
    emulator::Outcome outcome = options->gdb ? debugged(*machine, *options->gdb) : machine->run();
    if (!outcome.exited && !outcome.message.empty()) {
        say(outcome.message);
    }
    if (outcome.exited && options->gdb) {
        exit_through_layer(outcome.status);
    }
    return outcome.status;
}
