/*
 * Defines the one shared facts object and answers the clock and file-size questions from it.
 */
#include "fake_facts.h"

#include "rdclient/platform_facts.h"

namespace rdtest {

Facts facts;

}  // namespace rdtest

namespace rdclient {

kernlib::W clock_ms() {
    kernlib::W now = rdtest::facts.clock_ms;
    // A negative answer never advances; otherwise the masked unsigned sum takes 0x7FFFFFFF plus 1
    // to 0.
    if (now >= 0) {
        unsigned next =
            static_cast<unsigned>(now) + static_cast<unsigned>(rdtest::facts.clock_step_ms);
        rdtest::facts.clock_ms = static_cast<kernlib::W>(next & 0x7FFFFFFFu);  // as the clock wraps
    }
    return now;
}

kernlib::W bytes_left_in_file(int fd) {
    rdtest::facts.bytes_left_asked_for = fd;
    return rdtest::facts.bytes_left;
}

}  // namespace rdclient
