// host_kernel: start, stop and inspect the user's host kernel by hand.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "daemon.h"
#include "host_kernel/control.h"
#include "host_kernel/protocol.h"
#include "host_kernel/spin.h"
#include "kernlib/port_manager.h"
#include "port_manager.h"
#include "standard_descriptors.h"

namespace {

using namespace host_kernel;

constexpr const char* USAGE =
    "usage: host_kernel [--dir DIR] COMMAND\n"
    "  start [--trace] [--quiet] [--idle-exit S] [--on-demand]\n"
    "                             start a kernel in the background unless one runs\n"
    "  run [--trace] [--idle-exit S]\n"
    "                             serve in the foreground; log and trace to stderr\n"
    "  stop                       stop the kernel; its tasks lose their connection\n"
    "  status                     list tasks, message buffers and registrations\n"
    "  trace on|off               trace every call of a running kernel, or stop\n"
    "  wait NAME [--timeout S]    wait until a task has registered NAME (status 0),\n"
    "                             at most S seconds (status 1); without S, for ever\n"
    "options:\n"
    "  --dir DIR                  the kernel's directory (default: $ITRON_KERNEL_DIR,\n"
    "                             else $XDG_RUNTIME_DIR/itron, else /tmp/itron-UID)\n"
    "  --trace                    trace every call from the start\n"
    "  --quiet                    say nothing when started or already running\n"
    "  --idle-exit S              end after S seconds without a task (0: never)\n"
    "  --on-demand                started by a task: end after 30 seconds without a task\n"
    "                             unless --idle-exit or ITRON_KERNEL_IDLE_EXIT says more\n"
    "  -h, --help                 this text\n"
    "  --version                  the version\n";

// A kernel that a task started ends by itself once it has had no task this long, so that
// a failed client leaves none behind.
constexpr int ON_DEMAND_IDLE_EXIT_S = 30;

// Exit statuses: 0 done, 1 failed, 2 the command line (or ITRON_KERNEL_IDLE_EXIT) was wrong.
constexpr int EXIT_USAGE = 2;

// Standard output, checked: a text that did not reach it is a failure.
int print(const char* text) {
    // The result of fputs can be ignored because the stream keeps its error flag. The flush forces
    // buffered text out here, so that a full disk or closed pipe shows up now and not at exit,
    // when the status could no longer change.
    std::fputs(text, stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "host_kernel: cannot write to standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return 0;
}

int help() { return print(USAGE); }

// The three pieces join at compile time, so ITRON_VERSION has to be a string literal.
int version() { return print("host_kernel " ITRON_VERSION "\n"); }

// The mistake named in one line, then where to read more.
int mistake(const std::string& what) {
    std::fprintf(stderr, "host_kernel: %s\nTry 'host_kernel --help' for more information.\n",
                 what.c_str());
    return EXIT_USAGE;
}

// What getopt_long did not take, in words.
int option_mistake(char** argv, int index, int option) {
    // getopt_long has normally stepped past the word it rejects, so the word is the one before
    // index. With "--dir" as the last argument, index equals argc and seen is "--dir".
    std::string seen = index > 0 && argv[index - 1] != nullptr ? argv[index - 1] : "";
    if (option == ':') {
        return mistake(seen + ": needs a value");
    }
    // For an unknown letter optopt holds that letter, which matters in a cluster such as -xh,
    // where index may not have moved on yet. For an unknown long option optopt is 0 and the whole
    // word is shown.
    if (optopt != 0 && optopt != '?') {
        return mistake(std::string("unknown option: -") + static_cast<char>(optopt));
    }
    return mistake("unknown option: " + seen);
}

// Whole decimal seconds from 0 up, nothing else.
bool seconds(const char* text, int* out) {
    // strtol would accept leading blanks and a sign, and would read an empty text as 0; asking for
    // a digit first rejects " 7", "+3", "-5" and "".
    if (*text < '0' || *text > '9') {
        return false;
    }
    // strtol reports overflow through errno and never clears it, so an old value would look like a
    // failure.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // "12s" stops at the s and is refused. Where long has 64 bits, 3000000000 passes strtol and is
    // caught by INT_MAX. On failure *out keeps its old value.
    if (*end != '\0' || errno != 0 || value > INT_MAX) {
        return false;
    }
    *out = static_cast<int>(value);
    return true;
}

// ENOENT means that no socket file exists; ECONNREFUSED means that the file is there but nobody
// listens on it.
bool not_running(int result) { return result == -ENOENT || result == -ECONNREFUSED; }

// Sends one operation and prints the text that came back, but only after success; the result is
// the exit status.
int control(const Paths& paths, W operation) {
    std::string text;
    int result = control_request(paths, operation, &text, nullptr);
    if (not_running(result)) {
        std::string gone = socket_gone(paths);
        if (!gone.empty()) {
            std::fprintf(stderr, "host_kernel: %s\n", gone.c_str());
            return 1;
        }
        std::fprintf(stderr, "host_kernel: not running (socket %s)\n", paths.socket.c_str());
        return 1;
    }
    if (result != 0) {
        // Only -4095 to -2 are read as negated errno values: -13 prints "Permission denied", while
        // -1 or a positive result prints "request refused".
        std::fprintf(stderr, "host_kernel: %s\n",
                     result < -1 && result > -4096 ? std::strerror(-result) : "request refused");
        return 1;
    }
    return print(text.c_str());
}

// Success is silent. -ENOTCONN is explained by socket_gone, since strerror's words for it would
// not help the user.
int stop(const Paths& paths) {
    int result = stop_kernel(paths, 10000);
    if (result == -ENOTCONN) {
        std::fprintf(stderr, "host_kernel: stop: %s\n", socket_gone(paths).c_str());
        return 1;
    }
    if (result != 0) {
        std::fprintf(stderr, "host_kernel: stop: %s\n", std::strerror(-result));
        return 1;
    }
    return 0;
}

// Until a task registers name, asking the kernel's status with a growing pause; no kernel
// running yet is waited out too, since the task that registers may start one, and so is a
// request that the kernel did not answer.
int wait_for(const Paths& paths, const std::string& name, int timeout_s) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(timeout_s);
    const std::string line = "\n" + PortManager::listed(name);
    auto pause = std::chrono::milliseconds(2);
    bool running = false;
    for (;;) {
        std::string text;
        int result = control_request(paths, CONTROL_STATUS, &text, nullptr);
        running = !not_running(result);
        if (result == 0 && text.find(line) != std::string::npos) {
            return 0;
        }
        // A kernel of another user, or something else on the socket, will not change; a
        // connection reset (a kernel ending, or too busy to take it) may.
        if (result == -EPERM || result == -EACCES || result == -EPROTO) {
            std::fprintf(
                stderr, "host_kernel: wait: %s\n",
                result < -1 && result > -4096 ? std::strerror(-result) : "request refused");
            return 1;
        }
        if (timeout_s >= 0 && clock::now() >= deadline) {
            std::fprintf(stderr, "host_kernel: wait: %s is not registered after %d s%s\n",
                         name.c_str(), timeout_s, running ? "" : " (no kernel runs)");
            return 1;
        }
        auto left =
            timeout_s >= 0
                ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                : pause;
        std::this_thread::sleep_for(std::max(std::chrono::milliseconds(0), std::min(pause, left)));
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
}

enum : int {
    OPTION_DIR = 256,
    OPTION_VERSION,
    OPTION_TRACE,
    OPTION_QUIET,
    OPTION_IDLE_EXIT,
    OPTION_ON_DEMAND,
    OPTION_TIMEOUT
};

// Options before the command.
const option GLOBAL_OPTIONS[] = {
    {"dir", required_argument, nullptr, OPTION_DIR},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Options of start and run.
const option START_OPTIONS[] = {
    {"trace", no_argument, nullptr, OPTION_TRACE},
    {"quiet", no_argument, nullptr, OPTION_QUIET},
    {"idle-exit", required_argument, nullptr, OPTION_IDLE_EXIT},
    {"on-demand", no_argument, nullptr, OPTION_ON_DEMAND},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Options of wait.
const option WAIT_OPTIONS[] = {
    {"timeout", required_argument, nullptr, OPTION_TIMEOUT},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// wait NAME [--timeout S], the options before or after the name.
int wait_command(const Paths& paths, int argc, char** argv) {
    int timeout_s = -1;
    for (int c; (c = getopt_long(argc, argv, ":h", WAIT_OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case 'h':
                return help();
            case OPTION_TIMEOUT:
                if (!seconds(optarg, &timeout_s)) {
                    return mistake(std::string("--timeout: not a number of seconds: ") + optarg);
                }
                break;
            default:
                return option_mistake(argv, optind, c);
        }
    }
    if (optind >= argc) {
        return mistake("wait: the name is missing");
    }
    if (optind + 1 < argc) {
        return mistake(std::string("wait: unexpected argument: ") + argv[optind + 1]);
    }
    std::string name = argv[optind];
    if (name.empty() || name.size() >= kernlib::PORT_NAME_FIELD) {
        return mistake("wait: not a name of 1 to " + std::to_string(kernlib::PORT_NAME_FIELD - 1) +
                       " bytes: " + name);
    }
    return wait_for(paths, name, timeout_s);
}

// The environment is read first and the options after it, so --idle-exit overrides
// ITRON_KERNEL_IDLE_EXIT. A malformed variable still ends the command, even when the option is
// given too.
int start_or_run(const Paths& paths, bool foreground, int argc, char** argv) {
    StartOptions options;
    const char* trace = std::getenv(TRACE_ENV);
    // Unset, empty and "0" leave the trace off; any other text, even "off", turns it on. No option
    // turns it off again.
    options.serve.trace = trace != nullptr && *trace != '\0' && std::string_view(trace) != "0";
    options.serve.spin_us = spin_microseconds(KERNEL_SPIN_ENV);
    options.foreground = foreground;
    const char* idle_env = std::getenv(IDLE_EXIT_ENV);
    bool idle_given = false;
    bool on_demand = false;
    // An empty variable counts as unset, so it does not stop --on-demand from applying its own
    // limit.
    if (idle_env != nullptr && *idle_env != '\0') {
        if (!seconds(idle_env, &options.serve.idle_exit)) {
            return mistake(std::string(IDLE_EXIT_ENV) + ": not a number of seconds: " + idle_env);
        }
        idle_given = true;
    }
    // "+": stop at the first argument that is no option; ":": a missing value is told apart.
    const char* letters = "+:h";
    for (int c; (c = getopt_long(argc, argv, letters, START_OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case 'h':
                return help();
            case OPTION_TRACE:
                options.serve.trace = true;
                break;
            case OPTION_QUIET:
                options.quiet = true;
                break;
            case OPTION_ON_DEMAND:
                on_demand = true;
                break;
            case OPTION_IDLE_EXIT:
                if (!seconds(optarg, &options.serve.idle_exit)) {
                    return mistake(std::string("--idle-exit: not a number of seconds: ") + optarg);
                }
                idle_given = true;
                break;
            default:
                return option_mistake(argv, optind, c);
        }
    }
    // The scan stops at the first word that is no option, so in "start x --trace" the x is
    // reported and --trace is never looked at.
    if (optind < argc) {
        return mistake(std::string(foreground ? "run" : "start") +
                       ": unexpected argument: " + argv[optind]);
    }
    // Decided after the scan, so the order of --on-demand and --idle-exit does not matter. An
    // explicit 0 counts as given and is not replaced by 30.
    if (on_demand && !idle_given) {
        options.serve.idle_exit = ON_DEMAND_IDLE_EXIT_S;
    }
    return start_kernel(paths, options);
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors inherited from whoever started us must not live on in a kernel; and
    // 0 to 2 must be taken before the lock is opened, which the daemon's own redirection
    // of them would otherwise close.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    if (standard_descriptors::fill_closed() < 0) {
        std::fprintf(stderr, "host_kernel: /dev/null: %s\n", std::strerror(errno));
        return 1;
    }
    opterr = 0;  // the mistakes are told below, in words

    std::string dir = default_dir();
    for (int c; (c = getopt_long(argc, argv, "+:h", GLOBAL_OPTIONS, nullptr)) != -1;) {
        switch (c) {
            case OPTION_DIR:
                dir = optarg;
                break;
            case 'h':
                return help();
            case OPTION_VERSION:
                return version();
            default:
                return option_mistake(argv, optind, c);
        }
    }
    if (optind >= argc) {
        return mistake("no command given");
    }
    std::string_view command = argv[optind];
    bool known = command == "start" || command == "run" || command == "stop" ||
                 command == "status" || command == "trace" || command == "wait";
    if (!known) {
        return mistake("unknown command: " + std::string(command));
    }
    // The command's own arguments, parsed as a command line of their own.
    int rest_argc = argc - optind;
    char** rest = argv + optind;
    if ((command == "stop" || command == "status") && rest_argc > 1) {
        return mistake(std::string(command) + ": unexpected argument: " + rest[1]);
    }
    std::string_view trace_state = rest_argc > 1 ? rest[1] : "";
    if (command == "trace" && rest_argc != 2) {
        return mistake(rest_argc < 2 ? "trace: on or off is missing"
                                     : std::string("trace: unexpected argument: ") + rest[2]);
    }
    if (command == "trace" && trace_state != "on" && trace_state != "off") {
        return mistake("trace: not on or off: " + std::string(trace_state));
    }

    Paths paths;
    std::string error;
    if (!prepare_dir(dir, paths, error)) {
        std::fprintf(stderr, "host_kernel: %s\n", error.c_str());
        return 1;
    }
    if (command == "start" || command == "run") {
        optind = 0;  // a new scan; rest[0], the command, stands where a program's name would
        return start_or_run(paths, command == "run", rest_argc, rest);
    }
    if (command == "wait") {
        optind = 0;
        return wait_command(paths, rest_argc, rest);
    }
    if (command == "stop") {
        return stop(paths);
    }
    if (command == "status") {
        return control(paths, CONTROL_STATUS);
    }
    return control(paths, trace_state == "on" ? CONTROL_TRACE_ON : CONTROL_TRACE_OFF);
}
