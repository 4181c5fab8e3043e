/*
 * Points this process at a kernel directory of its own through environment variables, then
 * connects it as a task. dir_ doubles as the started flag, filled before connecting and cleared
 * last by stop. start_server polls the port manager, so start must have succeeded first for the
 * private kernel to be asked.
 */
#include "private_kernel.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host_kernel/client.h"
#include "kernlib/port_manager.h"

namespace bench {

std::unique_ptr<support::Process> start_server(const std::vector<std::string>& argv,
                                               const char* name) {
    auto server =
        std::make_unique<support::Process>(support::Launch{.argv = argv, .discard_output = true});
    auto deadline = support::Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    kernlib::ID port = 0;
    // Any nonzero result, not only an unknown name, is retried every 5 ms.
    while (kernlib::find_port(name, &port) != 0) {
        if (server->ended()) {
            throw support::Failure(argv[0] + " ended before it registered " + name);
        }
        if (support::Clock::now() > deadline) {
            throw support::Failure(argv[0] + " did not register " + name);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server;
}

bool PrivateKernel::start(const std::string& program) {
    stop();
    try {
        dir_ = std::make_unique<support::KernelDir>();
    } catch (const support::Failure& failure) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), failure.what());
        return false;
    }
    for (const std::string& entry : dir_->env()) {
        // Splits at the first '=': A=b=c sets A to b=c, replacing an inherited value.
        std::size_t equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    if (host_kernel::connect_task() < 0) {
        std::fprintf(stderr, "%s: cannot start a private host kernel\n", program.c_str());
        stop();
        return false;
    }
    return true;
}

void PrivateKernel::stop() {
    if (dir_ == nullptr) {
        return;
    }
    // Must come while the kernel's directory still exists, since the reset removes it.
    host_kernel::disconnect_task();
    dir_.reset();
}

}  // namespace bench
