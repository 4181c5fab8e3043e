/*
 * Takes the backend's name from the environment and checks it in a global test environment, before
 * the tests run. An unknown name fails there and stops the run, so test_backend() can treat every
 * name but kvm as unicorn.
 */
#include "test_backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace emulator_test {
namespace {

constexpr const char* VARIABLE = "ITRON_I386RUN_BACKEND";

std::string named() {
    const char* value = std::getenv(VARIABLE);
    return value != nullptr ? value : "";
}

// For the one line that ctest prints at its end.
void note_skip(const std::string& why) {
    std::error_code ignored;
    // With the error code given, a directory that cannot be made does not throw. The process id as
    // file name keeps test processes running side by side from overwriting each other's notes.
    std::filesystem::create_directories(KVM_SKIP_DIR, ignored);
    std::ofstream(std::string(KVM_SKIP_DIR) + "/" + std::to_string(getpid())) << why;
}

class BackendUsable : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string name = named();
        if (!name.empty() && name != "kvm" && name != "unicorn") {
            FAIL() << VARIABLE << "=" << name << " names no backend of these tests";
        }
        std::string why;
        if (name == "kvm" && !emulator::kvm_usable(why)) {
            note_skip(why);
            GTEST_SKIP() << "KVM is not usable here: " << why;
        }
    }
};

[[maybe_unused]] ::testing::Environment* const usable =
    ::testing::AddGlobalTestEnvironment(new BackendUsable);

}  // namespace

emulator::Backend test_backend() {
    return named() == "kvm" ? emulator::Backend::kvm : emulator::Backend::unicorn;
}

}  // namespace emulator_test
