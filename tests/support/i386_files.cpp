/*
 * Decides whether a test may use a file of the i386 build, and leaves a marker for a test skipped
 * for want of one. present() looks for the file first and only then asks ninja whether the build
 * is up to date. note_skip() writes an empty file named after the test, so that skips from
 * separate test processes can be gathered in one directory.
 */
#include "support/i386_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace i386_files {
namespace {

// Whether ninja has nothing to do in the i386 build directory; asked once per process.
// A directory not built with ninja is taken as it is.
bool build_is_current() {
    static const bool current = [] {
        if (!std::filesystem::exists(directory() + "/build.ninja")) {
            return true;
        }
        // With -n ninja only says what it would do, and 2>&1 brings its errors into the same text.
        std::string command =
            std::string("'") + NINJA_PROGRAM + "' -C '" + directory() + "' -n 2>&1";
        FILE* dry_run = popen(command.c_str(), "r");
        if (dry_run == nullptr) {
            return true;
        }
        std::string said;
        char chunk[256];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, dry_run)) > 0;) {
            said.append(chunk, n);
        }
        int status = pclose(dry_run);
        return status == 0 && said.find("ninja: no work to do.") != std::string::npos;
    }();
    return current;
}

}  // namespace

const std::string& directory() {
    static const std::string dir = I386_BUILD_DIR;
    return dir;
}

std::string path(const std::string& relative) { return directory() + "/" + relative; }

bool present(const std::string& file) {
    if (std::filesystem::exists(file)) {
        if (build_is_current()) {
            return true;
        }
        ADD_FAILURE() << "the i386 build is older than its sources; run cmake --build --preset "
                         "i386";
        return false;
    }
    // Only the exact value "1" makes a missing file a failure here; otherwise the plain false lets
    // REQUIRE_I386_FILE skip the test.
    const char* required = std::getenv("REQUIRE_I386_BUILD");
    if (required != nullptr && std::string(required) == "1") {
        ADD_FAILURE() << file << " is missing: the i386 build did not produce it";
    }
    return false;
}

void note_skip() {
    std::error_code ignored;
    std::filesystem::create_directories(I386_SKIP_DIR, ignored);
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "environment";
    for (char& c : name) {
        c = c == '/' ? '_' : c;  // parameterised names have slashes
    }
    std::string note = std::string(I386_SKIP_DIR) + "/" + name + "." + std::to_string(getpid());
    // The pid keeps processes that run the same test from sharing a file; a second note from one
    // process just opens the first again.
    int fd = open(note.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}

}  // namespace i386_files
