/*
 * Gives tests uniquely named directories and files that last as long as the objects owning them.
 * Failing to create or fill one throws Failure, while removal ignores errors.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/process.h"

namespace support {

TempDir::TempDir() {
    // A writable array, since mkdtemp puts the chosen name over the X's.
    char pattern[] = "/tmp/itron-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw Failure(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports filesystem errors there instead of throwing from the
    // destructor.
    std::error_code ignored;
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

FilledFile::FilledFile(const std::string& prefix, long long size, char fill) {
    std::string pattern = prefix + "-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        throw Failure("mkstemp " + pattern + ": " + std::strerror(errno));
    }
    path_ = pattern;
    std::vector<char> block(std::size_t{1} << 20, fill);
    // A short write only lowers left, and the loop goes on: 1 MiB + 3 takes a full block, then 3
    // bytes. Size 0 leaves the file empty.
    for (long long left = size; left > 0;) {
        ssize_t n = write(fd, block.data(),
                          static_cast<std::size_t>(
                              std::min<long long>(left, static_cast<long long>(block.size()))));
        if (n <= 0) {
            // Saved first, because close and unlink may change errno. The file is removed here
            // since a constructor that throws gets no destructor call.
            int error = errno;
            close(fd);
            unlink(path_.c_str());
            throw Failure("cannot fill " + path_ + ": " + std::strerror(error));
        }
        left -= n;
    }
    close(fd);
}

FilledFile::~FilledFile() { unlink(path_.c_str()); }

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace support
