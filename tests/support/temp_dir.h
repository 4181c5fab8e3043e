// A directory of the test's own under /tmp (short, so that socket paths inside fit),
// removed with everything in it at the end.
#pragma once

#include <string>

namespace support {

class TempDir {
  public:
    TempDir();  // throws Failure when none can be made
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes name in the directory with these bytes; the full path.
    std::string write_file(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

// A file of its own whose path begins with prefix ("/dev/shm/NAME" for one in memory),
// size bytes of fill: a disk image to copy. Removed at the end.
class FilledFile {
  public:
    FilledFile(const std::string& prefix, long long size, char fill);  // throws Failure
    ~FilledFile();
    FilledFile(const FilledFile&) = delete;
    FilledFile& operator=(const FilledFile&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace support
