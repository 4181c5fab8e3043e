// Carrying out one command against the driver.
#pragma once

#include "command_line.h"

namespace rdclient {

// Exit statuses. Bad usage and an input that cannot be opened end with -1, as in the
// system's other console programs.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // no driver, a kernel error, a cut request, failed I/O
constexpr int EXIT_USAGE = -1;

// Returns the exit status; every failure has been reported on standard error, and no
// port is left behind.
int run_command(const command& cmd);

}  // namespace rdclient
