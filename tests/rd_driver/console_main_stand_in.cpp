// The driver has no console main, yet linking it pulls in libc's start-up object: atoi
// needs isnum, which shares an object with printf, whose stream table lives beside
// _main. This stands in for the program's main so that the driver links; nothing may
// ever call it.
#include <gtest/gtest.h>

#include "libc/start.h"

namespace libc {

int main(int, char**, char**) {
    ADD_FAILURE() << "the driver reached a console program's main";
    return -1;
}

}  // namespace libc
