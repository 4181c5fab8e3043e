// The i386 build's files, as the host tests find them. A developer who has not built
// the i386 configuration gets a skip that says so; scripts/test sets
// REQUIRE_I386_BUILD=1, and there a missing file fails.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace i386_files {

const std::string& directory();
std::string path(const std::string& relative);  // under the build directory
// Whether the file is there; a failure is added when it must be and is not.
bool present(const std::string& file);

}  // namespace i386_files

#define REQUIRE_I386_FILE(file)                                                         \
    do {                                                                                \
        if (!::i386_files::present(file)) {                                             \
            if (!::testing::Test::HasFailure()) {                                       \
                GTEST_SKIP() << (file) << " is missing; build the i386 configuration "  \
                             << "(cmake --preset i386 && cmake --build --preset i386)"; \
            }                                                                           \
            return;                                                                     \
        }                                                                               \
    } while (false)
