/*
 * Checks which directories prepare_dir accepts for the kernel's socket. A table builds something
 * at a fresh path for each row, calls prepare_dir and compares the verdict and the reason;
 * accepted rows also have the mode and socket path checked. Two further tests cover a foreign
 * owner and an overlong path.
 */
#include "host_kernel/socket_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/task_process.h"

namespace {

using host_kernel::Paths;
using host_kernel::prepare_dir;

struct DirCase {
    const char* name;
    std::function<void(const std::string& dir)> make;  // makes what stands at dir
    bool usable;
    const char* reason;  // part of the refusal
};

class SocketDir : public ::testing::Test {
  protected:
    support::KernelDir scratch;  // for its private base directory only
};

TEST_F(SocketDir, OnlyADirectoryOfItsOwnWithNoAccessForOthers) {
    const DirCase cases[] = {
        {"missing: made with mode 0700", [](const std::string&) {}, true, ""},
        {"existing with mode 0700", [](const std::string& d) { mkdir(d.c_str(), 0700); }, true, ""},
        {"readable by others", [](const std::string& d) { mkdir(d.c_str(), 0755); }, false,
         "mode must be 0700"},
        {"enterable by the group",
         [](const std::string& d) {
             // mkdir's mode is cut by the umask, so chmod sets the group's bit for certain.
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0710);
         },
         false, "mode must be 0700"},
        {"a symbolic link to a good directory",
         [](const std::string& d) {
             mkdir((d + ".real").c_str(), 0700);
             // The target alone would pass, so the refusal must come from the link itself.
             symlink((d + ".real").c_str(), d.c_str());
         },
         false, "not a directory"},
        {"a file", [](const std::string& d) { close(open(d.c_str(), O_CREAT | O_WRONLY, 0600)); },
         false, "not a directory"},
    };
    int n = 0;
    for (const DirCase& c : cases) {
        std::string dir = scratch.base() + "/case" + std::to_string(n++);
        c.make(dir);
        Paths paths;
        std::string error;
        EXPECT_EQ(prepare_dir(dir, paths, error), c.usable) << c.name;
        // For usable rows the reason is empty and find gives 0, so this check passes whatever the
        // error holds.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        if (c.usable) {
            struct stat st = {};
            // lstat does not follow links, so this looks at what stands at the path itself.
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
            EXPECT_EQ(paths.socket, dir + "/kernel.sock");
        }
    }
}

TEST_F(SocketDir, RefusesADirectoryOfAnotherUser) {
    // Only a privileged process may change a directory's owner.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a directory away";
    }
    std::string dir = scratch.base() + "/theirs";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    Paths paths;
    std::string error;
    EXPECT_FALSE(prepare_dir(dir, paths, error));
    EXPECT_NE(error.find("owned by another user"), std::string::npos) << error;
}

TEST_F(SocketDir, RefusesAPathTooLongForASocket) {
    Paths paths;
    std::string error;
    // A Unix socket address on Linux has room for 108 bytes of path, which the 120 letters alone
    // exceed.
    EXPECT_FALSE(prepare_dir(scratch.base() + "/" + std::string(120, 'x'), paths, error));
    EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

}  // namespace
