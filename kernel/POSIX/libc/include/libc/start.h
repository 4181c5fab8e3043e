// Where the loader enters a program: a console program at _main, a driver at start.
#pragma once

namespace libc {

void init_device();

// Provided by each console program.
int main(int argc, char** argv, char** envp);

}  // namespace libc

// Where the loader enters a console program: sets up the streams, runs main, then
// ends the task with status 0 whatever main returned.
extern "C" [[noreturn]] void _main(int argc, char** argv, char** envp);

// Where the loader enters a driver, which ends the task itself (libc::_exit): it has no
// caller to return to.
extern "C" [[noreturn]] void start(int argc, char** argv);
