/*
 * Builds the argument and environment lists that exec takes, and turns a deadline or a wait status
 * into a plain int; the functions share no state of their own.
 */
#include "child_process.h"

#include <sys/wait.h>

extern char** environ;

namespace child_process {

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

std::vector<std::string> environment(const std::vector<std::string>& additions, bool inherit) {
    std::vector<std::string> env;
    if (inherit) {
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
    }
    for (const std::string& add : additions) {
        // The key keeps its '=': adding PATH=/bin drops PATH=/usr/bin but leaves PATHEXT=x alone.
        // Entries added earlier in this loop are matched too, so of two additions with one name
        // the later stays.
        std::string key = add.substr(0, add.find('=') + 1);
        std::erase_if(env, [&key](const std::string& s) { return s.starts_with(key); });
        env.push_back(add);
    }
    return env;
}

int milliseconds_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int shell_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

}  // namespace child_process
