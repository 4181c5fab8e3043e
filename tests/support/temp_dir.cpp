/*
 * Gives a test a scratch directory for the lifetime of one object: the constructor has mkdtemp
 * create it, write_file puts files in it, and the destructor deletes the tree.
 */
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace support {

TempDir::TempDir() {
    char pattern[] = "/tmp/itron-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw Failure(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // With an error_code argument, a file that cannot be removed does not throw out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, const std::string& bytes) const {
    std::string full = path_ + "/" + name;
    std::ofstream file(full, std::ios::binary);
    file << bytes;
    if (!file) {
        throw Failure("cannot write " + full);
    }
    return full;
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace support
