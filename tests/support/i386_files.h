// The i386 build's files, as the host tests find them. A developer who has not built
// the i386 configuration gets a skip that says so, and ctest ends with one line that
// counts those skips; scripts/test sets REQUIRE_I386_BUILD=1, and there a missing file
// fails. A build older than its sources fails everywhere: its programs are not the ones
// the sources make.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace i386_files {

const std::string& directory();
std::string path(const std::string& relative);  // under the build directory
// Whether the file is there and the build is current; a failure is added when the
// build is older than its sources, or when the file must be there and is not.
bool present(const std::string& file);
// Counts this test among those that ctest's last line reports as skipped.
void note_skip();

}  // namespace i386_files

#define REQUIRE_I386_FILE(file)                                                         \
    do {                                                                                \
        if (!::i386_files::present(file)) {                                             \
            if (!::testing::Test::HasFailure()) {                                       \
                ::i386_files::note_skip();                                              \
                GTEST_SKIP() << (file) << " is missing; build the i386 configuration "  \
                             << "(cmake --preset i386 && cmake --build --preset i386)"; \
            }                                                                           \
            return;                                                                     \
        }                                                                               \
    } while (false)
