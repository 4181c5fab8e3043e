// The RAM disk driver of the i386 build, emulated, as a task of the host kernel beside
// native tasks: it announces itself as its host build does and serves the native client,
// and the emulated client is served by the native driver, all as native with native.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "fixture_files.h"
#include "support/kernel_dir.h"
#include "support/process.h"

namespace emulator_test {
namespace {

const std::string native_driver = NATIVE_RD_DRIVER;
const std::string emulated_driver = i386_files::path("rd_driver/rd_driver");
const std::string native_client = NATIVE_RDCLIENT;
const std::string emulated_client = i386_files::path("tools/rdclient/rdclient");

constexpr int DISK_KB = 64;
constexpr int DISK_BYTES = DISK_KB * 1024;

// argv as given, run natively or through i386run, on the kernel of dir.
support::Launch command(bool emulated, const std::string& program, std::vector<std::string> argv,
                        const support::KernelDir& dir) {
    if (!emulated) {
        return {.argv = argv, .program = program, .env = dir.env()};
    }
    std::vector<std::string> full = {"i386run", "--argv0", argv[0], program};
    full.insert(full.end(), argv.begin() + 1, argv.end());
    return {.argv = full, .program = I386RUN_PROGRAM, .env = dir.env()};
}

std::unique_ptr<support::Process> start_driver(bool emulated, const support::KernelDir& dir) {
    return std::make_unique<support::Process>(command(emulated,
                                                      emulated ? emulated_driver : native_driver,
                                                      {"rd_driver", std::to_string(DISK_KB)}, dir));
}

TEST(EmulatedDriver, AnnouncesItselfAsItsHostBuildDoes) {
    REQUIRE_I386_FILE(emulated_driver);
    std::string shown[2];
    for (bool emulated : {false, true}) {
        support::KernelDir dir;
        std::unique_ptr<support::Process> driver = start_driver(emulated, dir);
        shown[emulated] = driver->wait_for_err_lines(2);
    }
    EXPECT_EQ(shown[1], shown[0]);
    EXPECT_TRUE(std::regex_match(
        shown[0],
        std::regex("ram disk driver start \\(size = 64 KB\\)\n  receive port is 1[0-9][0-9]\n")))
        << shown[0];
}

// Disk bytes are compared by size and equality, not printed.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                         << " were expected, the first difference at " << at;
}

std::string pattern(int length, int seed) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    for (int i = 0; i < length; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + seed) % 251);
    }
    return bytes;
}

// One driver and one client in a fresh kernel, the same commands each time: what each
// command ended with.
std::vector<support::Result> session(bool emulated_driver_task, bool emulated_client_task) {
    support::KernelDir dir;
    std::string block = dir.base() + "/block";
    std::string tail = dir.base() + "/tail";
    std::ofstream(block, std::ios::binary) << pattern(3000, 1);
    std::ofstream(tail, std::ios::binary) << pattern(100, 2);
    std::unique_ptr<support::Process> driver = start_driver(emulated_driver_task, dir);
    driver->wait_for_err_lines(2);

    const std::vector<std::string> commands[] = {
        {"rdclient", "size"},
        {"rdclient", "write", "1000", block},
        {"rdclient", "read", "1000", "3000"},
        {"rdclient", "read", std::to_string(DISK_BYTES - 536), "1000"},  // cut at the end
        {"rdclient", "write", std::to_string(DISK_BYTES - 40), tail},    // cut at the end
        {"rdclient", "read", std::to_string(DISK_BYTES + 10), "10"},     // beyond it
        {"rdclient", "dump"},
    };
    std::vector<support::Result> results;
    for (const std::vector<std::string>& argv : commands) {
        results.push_back(support::run(
            command(emulated_client_task, emulated_client_task ? emulated_client : native_client,
                    argv, dir)));
    }
    EXPECT_EQ(driver->err().substr(driver->wait_for_err_lines(2).size()), "")
        << "the driver reported trouble";
    return results;
}

TEST(EmulatedDriver, ServesTheNativeClientAndTheNativeDriverTheEmulatedClient) {
    REQUIRE_I386_FILE(emulated_driver);
    REQUIRE_I386_FILE(emulated_client);
    std::vector<support::Result> native = session(false, false);
    ASSERT_EQ(native.size(), 7u);
    // What the native pair does, for the record: the disk holds what was written.
    EXPECT_EQ(native[0].out, std::to_string(DISK_BYTES) + "\n");
    EXPECT_EQ(native[1].status, 0) << native[1].err;
    EXPECT_TRUE(same_bytes(native[2].out, pattern(3000, 1)));
    EXPECT_EQ(native[3].out.size(), 536u);
    EXPECT_NE(native[3].status, 0);
    EXPECT_NE(native[4].status, 0);
    EXPECT_EQ(native[6].out.size(), static_cast<std::size_t>(DISK_BYTES));
    if (native[6].out.size() == static_cast<std::size_t>(DISK_BYTES)) {
        EXPECT_TRUE(same_bytes(native[6].out.substr(1000, 3000), pattern(3000, 1)));
        EXPECT_TRUE(same_bytes(native[6].out.substr(DISK_BYTES - 40), pattern(40, 2)));
    }

    const struct {
        bool driver;
        bool client;
        const char* name;
    } pairs[] = {
        {true, false, "emulated driver, native client"},
        {false, true, "native driver, emulated client"},
        {true, true, "emulated driver, emulated client"},
    };
    for (const auto& pair : pairs) {
        std::vector<support::Result> results = session(pair.driver, pair.client);
        ASSERT_EQ(results.size(), native.size()) << pair.name;
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].status, native[i].status) << pair.name << ", command " << i;
            EXPECT_TRUE(same_bytes(results[i].out, native[i].out))
                << pair.name << ", command " << i;
            EXPECT_EQ(results[i].err, native[i].err) << pair.name << ", command " << i;
        }
    }
}

}  // namespace
}  // namespace emulator_test
