// The tool's command line.
#pragma once

#include "kernlib/types.h"
#include "rdclient/progress.h"

namespace rdclient {

enum command_kind : kernlib::W {
    COMMAND_HELP,
    COMMAND_VERSION,
    COMMAND_SIZE,
    COMMAND_READ,
    COMMAND_WRITE,
    COMMAND_LOAD,
    COMMAND_DUMP,
};

struct command {
    command_kind kind;
    kernlib::W offset;       // read, write
    kernlib::W length;       // read
    const char* file;        // write, load: the input; nullptr for standard input
    progress_mode progress;  // -q, --quiet, --progress
};

// Fills *cmd from the whole argument vector. On a mistake, tells the user on standard
// error what was wrong and where to read more, and returns false.
bool parse_command(int argc, char** argv, command* cmd);

// False when the text could not be written.
bool print_usage(int fd);
bool print_version(int fd);

}  // namespace rdclient
