// A host layer that faults during a call (nothing the gate layer lets through should make
// it) ends the loader with one line naming the call; a fault elsewhere stays a crash.
#include "faults/host_call_guard.h"

#include <gtest/gtest.h>

#include <csignal>

namespace emulator_test {
namespace {

// Nothing lies here in the test process, sanitized or not (AddressSanitizer's shadow
// starts at 0x20000000 and ends at 0x40000000).
volatile char* const NOTHING = reinterpret_cast<volatile char*>(0x60000000);

TEST(HostCallGuardDeathTest, AFaultInAHostCallNamesTheCallAndTheAddress) {
    EXPECT_EXIT(
        {
            emulator::install_host_call_guard("i386run: probe: ");
            emulator::begin_host_call("lowlib", 23, "open", 0x08048123);
            (void)*NOTHING;
        },
        ::testing::ExitedWithCode(128 + SIGSEGV),
        "^i386run: probe: lowlib call 23 \\(open\\) at EIP 0x08048123: the host layer could not "
        "access address 0x60000000, which the call passed\n$");
}

TEST(HostCallGuardDeathTest, AFaultOutsideAHostCallIsTheCrashItIs) {
    EXPECT_EXIT(
        {
            emulator::install_host_call_guard("i386run: probe: ");
            emulator::begin_host_call("kernel", 77, nullptr, 0x08048123);
            emulator::end_host_call();
            (void)*NOTHING;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
}  // namespace emulator_test
