// The platform's facts as a test sets them: no clock and no file sizes unless a test
// gives them; reset by every Program (program_test.cpp).
#pragma once

#include "kernlib/types.h"

namespace rdtest {

struct Facts {
    kernlib::W clock_ms = -1;       // what clock_ms() answers
    kernlib::W clock_step_ms = 0;   // added after each answer
    kernlib::W bytes_left = -1;     // what bytes_left_in_file() answers, for any descriptor
    int bytes_left_asked_for = -1;  // the descriptor it was last asked about
};

extern Facts facts;

}  // namespace rdtest
