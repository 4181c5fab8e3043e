// For the end-to-end tests run with emulated programs: when the i386 build has not made
// them, every test is skipped with the reason (or fails under REQUIRE_I386_BUILD=1).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fixture_files.h"

namespace emulator_test {
namespace {

class EmulatedProgramsPresent : public ::testing::Environment {
  public:
    void SetUp() override {
        std::istringstream list(EMULATED_I386_PROGRAMS);  // separated by ':'
        for (std::string file; std::getline(list, file, ':');) {
            REQUIRE_I386_FILE(file);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const present =
    ::testing::AddGlobalTestEnvironment(new EmulatedProgramsPresent);

}  // namespace
}  // namespace emulator_test
