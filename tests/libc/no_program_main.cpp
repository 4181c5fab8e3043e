// The stream table lives with the start-up code, which calls the program's main; tests
// that print without starting a program link this one, which must never run.
#include <gtest/gtest.h>

#include "libc/start.h"

int libc::main(int, char**, char**) {
    ADD_FAILURE() << "main called in a test without a program";
    return 0;
}
