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

// The whole file, or "" when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace support
