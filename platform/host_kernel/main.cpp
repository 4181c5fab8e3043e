// host_kernel: start, stop and inspect the user's host kernel by hand.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host_kernel/client.h"
#include "host_kernel/control.h"
#include "host_kernel/spin.h"
#include "kernel/daemon.h"
#include "standard_descriptors.h"

namespace {

using namespace host_kernel;

constexpr const char* USAGE =
    "usage: host_kernel [--dir DIR] COMMAND\n"
    "  start [--trace] [--quiet] [--idle-exit S]\n"
    "                             start a kernel in the background unless one runs\n"
    "  run [--trace] [--idle-exit S]\n"
    "                             serve in the foreground; log and trace to stderr\n"
    "  stop                       stop the kernel; its tasks lose their connection\n"
    "  status                     list tasks, message buffers and registrations\n"
    "  trace on|off               trace every call of a running kernel, or stop\n";

int usage() {
    std::fputs(USAGE, stderr);
    return 2;
}

// Whole seconds, 0 or more, and nothing else.
bool parse_seconds(const char* text, int* seconds) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 1000000000) {
        return false;
    }
    *seconds = static_cast<int>(value);
    return true;
}

bool not_running(int result) { return result == -ENOENT || result == -ECONNREFUSED; }

int control(const Paths& paths, W operation) {
    std::string text;
    int result = control_request(paths, operation, &text, nullptr);
    if (not_running(result)) {
        std::fprintf(stderr, "host kernel: not running (socket %s)\n", paths.socket.c_str());
        return 1;
    }
    if (result != 0) {
        std::fprintf(stderr, "host kernel: %s\n",
                     result < -1 && result > -4096 ? std::strerror(-result) : "request refused");
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors inherited from whoever started us must not live on in a kernel; and
    // 0 to 2 must be taken before the lock is opened, which the daemon's own redirection
    // of them would otherwise close.
    close_range(STDERR_FILENO + 1, ~0U, 0);
    if (standard_descriptors::fill_closed() < 0) {
        std::fprintf(stderr, "host kernel: /dev/null: %s\n", std::strerror(errno));
        return 1;
    }

    std::string dir = default_dir();
    int i = 1;
    if (i + 1 < argc && std::string_view(argv[i]) == "--dir") {
        dir = argv[i + 1];
        i += 2;
    }
    if (i >= argc) {
        return usage();
    }
    std::string_view command = argv[i++];
    Paths paths;
    std::string error;
    if (!prepare_dir(dir, paths, error)) {
        std::fprintf(stderr, "host kernel: %s\n", error.c_str());
        return 1;
    }

    if (command == "start" || command == "run") {
        StartOptions options;
        const char* trace = std::getenv(TRACE_ENV);
        options.serve.trace = trace != nullptr && *trace != '\0' && std::string_view(trace) != "0";
        options.serve.spin_us = spin_microseconds(KERNEL_SPIN_ENV);
        const char* idle = std::getenv(IDLE_EXIT_ENV);
        if (idle != nullptr && *idle != '\0' && !parse_seconds(idle, &options.serve.idle_exit)) {
            std::fprintf(stderr, "host kernel: %s=%s: not a number of seconds\n", IDLE_EXIT_ENV,
                         idle);
            return 2;
        }
        options.foreground = command == "run";
        for (; i < argc; ++i) {
            std::string_view option = argv[i];
            if (option == "--trace") {
                options.serve.trace = true;
            } else if (option == "--quiet") {
                options.quiet = true;
            } else if (option == "--idle-exit" && i + 1 < argc &&
                       parse_seconds(argv[i + 1], &options.serve.idle_exit)) {
                ++i;
            } else {
                return usage();
            }
        }
        return start_kernel(paths, options);
    }
    if (command == "stop" && i == argc) {
        int result = stop_kernel(paths, 10000);
        if (result != 0) {
            std::fprintf(stderr, "host kernel: stop: %s\n", std::strerror(-result));
            return 1;
        }
        return 0;
    }
    if (command == "status" && i == argc) {
        return control(paths, CONTROL_STATUS);
    }
    if (command == "trace" && i + 1 == argc) {
        std::string_view state = argv[i];
        if (state == "on" || state == "off") {
            return control(paths, state == "on" ? CONTROL_TRACE_ON : CONTROL_TRACE_OFF);
        }
    }
    return usage();
}
