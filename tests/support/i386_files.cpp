#include "support/i386_files.h"

#include <cstdlib>
#include <filesystem>

namespace i386_files {

const std::string& directory() {
    static const std::string dir = I386_BUILD_DIR;
    return dir;
}

std::string path(const std::string& relative) { return directory() + "/" + relative; }

bool present(const std::string& file) {
    if (std::filesystem::exists(file)) {
        return true;
    }
    const char* required = std::getenv("REQUIRE_I386_BUILD");
    if (required != nullptr && std::string(required) == "1") {
        ADD_FAILURE() << file << " is missing: the i386 build did not produce it";
    }
    return false;
}

}  // namespace i386_files
