// rdclient: a command-line client of the RAM disk driver.
#include "libc/lowlib.h"
#include "libc/start.h"
#include "rdclient/commands.h"

int libc::main(int argc, char** argv, char**) {
    rdclient::command cmd;
    int status = rdclient::EXIT_USAGE;
    if (rdclient::parse_command(argc, argv, &cmd)) {
        status = rdclient::run_command(cmd);
    }
    // _main would end the task with 0 whatever main returned.
    libc::_exit(status);
}
