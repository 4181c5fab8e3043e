// Stands in for a host build: runs I386_PROGRAM of the i386 build through i386run with
// this launcher's own argv[0] and arguments, and its environment as it is (a shell
// script would add to it).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    static char i386run[] = I386RUN_PROGRAM;
    static char option[] = "--argv0";
    static char program[] = I386_PROGRAM;
    std::vector<char*> args = {i386run, option, argc > 0 ? argv[0] : program, program};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    execv(i386run, args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", i386run, std::strerror(errno));
    return 127;
}
