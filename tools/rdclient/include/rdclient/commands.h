// Carrying out one command against the driver.
#pragma once

#include "rdclient/command_line.h"

namespace rdclient {

// Exit statuses, as Linux tools have them: a host tool, unlike the system's console
// programs, whose -1 a shell sees as 255.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // no driver, a kernel error, a cut request, failed I/O
constexpr int EXIT_USAGE = 2;   // the command line was wrong: nothing was tried

// Returns the exit status; every failure has been reported on standard error, and no
// port is left behind.
int run_command(const command& cmd);

}  // namespace rdclient
