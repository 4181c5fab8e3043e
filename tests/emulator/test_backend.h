// The backend that these tests run on: the one ITRON_I386RUN_BACKEND names (kvm or
// unicorn; unicorn when unset), as it names it for i386run in the tests' children too.
// Where it names kvm and KVM cannot run here, every test is skipped with the reason.
#pragma once

#include "backend.h"

namespace emulator_test {

emulator::Backend test_backend();

}  // namespace emulator_test
