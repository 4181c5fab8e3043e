/*
 * Finds the tools on PATH, runs them in the private kernel's environment and looks after one
 * nbdkit process. Export checks that nbdkit and the plugin are there, launches the server and
 * polls for its pid file, so a constructed object has a server ready for clients. Setup problems
 * are thrown as support::Failure.
 */
#include "nbd_export.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace nbd_test {

// The state follows the command name, which may itself contain spaces or parentheses, hence the
// search for the last ')'. In "42 (a) b) Z 1" that leaves " Z ", a zombie. A missing file means
// the process has already been reaped.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    std::size_t paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren + 1, 3, " Z ") == 0;
}

std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

// Everything missing is collected first, so one failure names it all.
void require(const std::vector<std::string>& tools) {
    std::string missing;
    if (std::string(NBDKIT_PLUGIN).empty()) {
        missing += " the plugin (nbdkit-plugin-dev:i386 was missing at configure time)";
    }
    for (const std::string& t : tools) {
        if (find_tool(t).empty()) {
            missing += " " + t;
        }
    }
    if (!missing.empty()) {
        throw support::Failure("missing:" + missing + "; scripts/setup installs them");
    }
}

support::Result tool(const support::KernelDir& kernel, const std::vector<std::string>& argv,
                     int timeout_ms) {
    support::Launch launch;
    launch.argv = argv;
    launch.argv[0] = find_tool(argv[0]);
    if (launch.argv[0].empty()) {
        throw support::Failure(argv[0] + " is not installed; scripts/setup installs it");
    }
    launch.env = kernel.env();
    return support::run(launch, timeout_ms);
}

int unmount(const std::string& mount) {
    support::Launch launch;
    launch.argv = {find_tool("fusermount3"), "-u", mount};
    support::Result r = support::run(launch);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status;
}

Export::Export(const support::KernelDir& kernel, const std::string& dir)
    : socket_(dir + "/nbd.sock"), uri_("nbd+unix:///?socket=" + socket_) {
    require({"nbdkit"});
    std::string pidfile = dir + "/nbdkit.pid";
    support::Launch launch;
    // With -f nbdkit stays in the foreground, so server_ holds the serving process itself and
    // stop() signals the right pid.
    launch.argv = {find_tool("nbdkit"), "-f", "--unix", socket_, "-P", pidfile, NBDKIT_PLUGIN};
    launch.env = kernel.env();
    server_ = std::make_unique<support::Process>(launch);
    // nbdkit writes its pid file once it accepts connections.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    while (access(pidfile.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > until) {
            throw support::Failure("nbdkit did not start: " + server_->err());
        }
        // A server that died is noticed here without waiting out the timeout. The pid file is
        // checked again after the loop, since it may have appeared between the two tests.
        if (ended(server_->pid())) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (access(pidfile.c_str(), F_OK) != 0) {
        server_->wait();
        throw support::Failure("nbdkit ended at its start: " + server_->err());
    }
}

int Export::stop() {
    kill(server_->pid(), SIGTERM);
    return server_->wait();
}

}  // namespace nbd_test
