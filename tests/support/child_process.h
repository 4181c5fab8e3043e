// The small pieces that the tests' child process helpers share: argument and
// environment lists for exec, deadlines for bounded waits, and exit statuses.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace child_process {

using Clock = std::chrono::steady_clock;

// The list exec takes: pointers into strings, then a null pointer. strings must outlive it.
std::vector<char*> pointers(std::vector<std::string>& strings);

// An environment: this process's own (inherit) or none, with each NAME=value of additions
// added, replacing an entry of that name.
std::vector<std::string> environment(const std::vector<std::string>& additions,
                                     bool inherit = true);

// What is left until deadline, never below 0.
int milliseconds_left(Clock::time_point deadline);

// The exit status as a shell shows it: the status, or 128 + the signal; -1 for neither.
int shell_status(int wait_status);

}  // namespace child_process
