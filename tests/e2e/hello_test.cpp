// hello as a person runs it: arguments and an environment of their choosing, in a
// directory with or without a file named hoge.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program's path
    std::vector<std::string> env;   // the whole environment
    bool hoge;                      // a file named hoge in the working directory
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case cases[] = {
    {"NoArgumentsEmptyEnvironmentNoHoge", {}, {}, false},
    {"ArgumentsAndEnvironmentNoHoge", {"one", "two words", "%d"}, {"A=1", "B=%s"}, false},
    {"ArgumentsAndEnvironmentWithHoge", {"x"}, {"A=1", "B=%s", "EMPTY="}, true},
};

class Hello : public ::testing::TestWithParam<Case> {};

TEST_P(Hello, EchoesWhatItWasGivenThenOpensHogeAndShowsErrno) {
    const Case& c = GetParam();
    support::TempDir dir;
    if (c.hoge) {
        dir.write_file("hoge", "hoge\n");
    }
    support::Launch launch;
    launch.argv = {HELLO_PROGRAM};
    launch.argv.insert(launch.argv.end(), c.args.begin(), c.args.end());
    launch.env = c.env;
    launch.exact_env = true;
    launch.cwd = dir.path();
    support::Result run = support::run(launch);

    std::string expected = "argc = " + std::to_string(launch.argv.size()) + "\n";
    for (const std::string& arg : launch.argv) {
        expected += arg + "\n";
    }
    expected += "envp\n";
    for (const std::string& var : c.env) {
        expected += var + "\n";
    }
    expected += "Hello World\n";
    if (c.hoge) {
        // 0 to 2 are the only descriptors the program starts with. No call has failed,
        // and the successful ones leave the error word alone.
        expected += "open(\"hoge\") = 3\nerrno = 0\n";
    } else {
        // The successful writes of the open line leave the open's error number in place.
        expected += "open(\"hoge\") = " + std::to_string(-ENOENT) + "\n";
        expected += "errno = " + std::to_string(ENOENT) + "\n";
    }
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(E2e, Hello, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
