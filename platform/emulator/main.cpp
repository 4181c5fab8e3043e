// i386run: runs a program of the i386 build, unchanged, on this machine. The program's
// kernel calls go to the user's host kernel (connected at the first one, as a task of its
// own beside the native ones) and its lowlib calls to the Linux layer, which keeps the
// error word and the data area in this process at the program's own addresses.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_call_guard.h"
#include "host_kernel/client.h"
#include "host_lowlib.h"
#include "machine.h"

extern char** environ;

namespace {

constexpr int USAGE_STATUS = 2;
// As a shell reports a file that it cannot execute.
constexpr int NOT_A_PROGRAM_STATUS = 126;

const char* const usage =
    "usage: i386run [--argv0 NAME] [--] PROGRAM [ARGUMENT...]\n"
    "Runs PROGRAM, a program of the i386 build, in an emulated processor; argv[0] is\n"
    "PROGRAM, or NAME when given. The environment is passed on as it is.\n";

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

void say(const std::string& text) { std::fprintf(stderr, "%s%s\n", prefix.c_str(), text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    const char* argv0 = nullptr;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (std::strcmp(argv[first], "--") == 0) {
            ++first;
            break;
        }
        if (std::strcmp(argv[first], "--argv0") != 0 || first + 1 >= argc) {
            std::fputs(usage, stderr);
            return USAGE_STATUS;
        }
        argv0 = argv[++first];
    }
    if (first >= argc) {
        std::fputs(usage, stderr);
        return USAGE_STATUS;
    }
    const char* path = argv[first];
    prefix = std::string("i386run: ") + path + ": ";

    // The layer maps the error word's page and reserves the data area before anything
    // else can take those addresses; the machine then takes the page over and follows
    // the area's break.
    if (!host_lowlib::install("i386run")) {
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    std::string error;
    std::optional<emulator::ProgramImage> image = emulator::read_program(path, error);
    if (!image) {
        say(error);
        return NOT_A_PROGRAM_STATUS;
    }
    std::vector<std::string> args = {argv0 != nullptr ? argv0 : path};
    args.insert(args.end(), argv + first + 1, argv + argc);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    std::unique_ptr<emulator::Machine> machine =
        emulator::Machine::load(*image, args, env, {kernel_gate, host_lowlib::call}, error);
    if (!machine) {
        say(error);
        return host_lowlib::SETUP_FAILED_STATUS;
    }
    emulator::install_host_call_guard(prefix.c_str());
    emulator::Outcome outcome = machine->run();
    if (!outcome.exited) {
        say(outcome.message);
    }
    return outcome.status;
}
