#include "fake_facts.h"

#include "tools/rdclient/platform_facts.h"

namespace rdtest {

Facts facts;

}  // namespace rdtest

namespace rdclient {

kernlib::W clock_ms() {
    kernlib::W now = rdtest::facts.clock_ms;
    if (now >= 0) {
        rdtest::facts.clock_ms = (now + rdtest::facts.clock_step_ms) & 0x7FFFFFFF;
    }
    return now;
}

kernlib::W bytes_left_in_file(int fd) {
    rdtest::facts.bytes_left_asked_for = fd;
    return rdtest::facts.bytes_left;
}

}  // namespace rdclient
