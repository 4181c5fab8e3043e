// hello and pager of the i386 build, run emulated, print what their host builds print
// for the same arguments, environment, working directory, input and terminal.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture_files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace emulator_test {
namespace {

struct Program {
    std::string native;
    std::string emulated;
};

const Program hello = {NATIVE_HELLO, i386_files::path("hello/hello")};
const Program pager = {NATIVE_PAGER, i386_files::path("pager/pager")};

struct Runs {
    support::Result native;
    support::Result emulated;
};

// What both are given besides argv: exactly this environment, standard input, standard
// output's terminal, the working directory.
struct Setting {
    std::vector<std::string> env = {};
    std::string input = {};
    std::optional<support::Terminal> terminal = {};
    std::string cwd = {};
};

// argv[0] as given to both: the emulated one gets it through --argv0.
Runs run_both(const Program& program, const std::vector<std::string>& argv,
              const Setting& setting) {
    std::vector<std::string> emulated = {"i386run", "--argv0", argv[0], program.emulated};
    emulated.insert(emulated.end(), argv.begin() + 1, argv.end());
    auto launch = [&](const std::vector<std::string>& args, const std::string& path) {
        return support::Launch{.argv = args,
                               .program = path,
                               .env = setting.env,
                               .exact_env = true,
                               .cwd = setting.cwd,
                               .input = setting.input,
                               .terminal = setting.terminal};
    };
    return {support::run(launch(argv, program.native)),
            support::run(launch(emulated, I386RUN_PROGRAM))};
}

void expect_same(const Runs& runs, const std::string& what) {
    EXPECT_EQ(runs.emulated.out, runs.native.out) << what;
    EXPECT_EQ(runs.emulated.err, runs.native.err) << what;
    EXPECT_EQ(runs.emulated.status, runs.native.status) << what;
}

// A scratch directory with the given files in it.
struct Directory {
    support::TempDir scratch;
    std::string path = scratch.path();

    void add(const std::string& name, const std::string& contents) const {
        std::ofstream(path + "/" + name, std::ios::binary) << contents;
    }
};

struct HelloCase {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool hoge;  // a file named hoge in the working directory, which hello opens
};

TEST(EmulatedHello, PrintsWhatItsHostBuildPrints) {
    REQUIRE_I386_FILE(hello.emulated);
    const HelloCase cases[] = {
        {{"hello"}, {"HOME=/home/user", "EMPTY="}, false},
        {{"hello", "one", "two words", "", "%d %s"}, {"A=1"}, true},
        {{"./hello", "x"}, {}, false},
    };
    for (const HelloCase& c : cases) {
        Directory dir;
        if (c.hoge) {
            dir.add("hoge", "a file\n");
        }
        Runs runs = run_both(hello, c.argv, {.env = c.env, .cwd = dir.path});
        std::string what = ::testing::PrintToString(c.argv) + (c.hoge ? " with hoge" : "");
        expect_same(runs, what);
        EXPECT_NE(runs.native.out.find("Hello World\n"), std::string::npos) << what;
        EXPECT_EQ(runs.native.status, 0) << what;
    }
}

std::string numbered_lines(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        text += "line " + std::to_string(i) + " of " + std::to_string(count) + "\n";
    }
    return text;
}

struct PagerCase {
    const char* file;  // in the scratch directory, or missing
    std::optional<support::Terminal> terminal;
    std::string keys;
    int status;  // both must end so
};

TEST(EmulatedPager, ShowsWhatItsHostBuildShows) {
    REQUIRE_I386_FILE(pager.emulated);
    Directory dir;
    dir.add("numbers", numbered_lines(50));
    dir.add("long", std::string(1500, 'x') + "\n%d %s %%\n\ttab\n" + std::string(1024, 'y') + "\n");
    dir.add("empty", "");
    dir.add("unended", "first\nsecond");
    const PagerCase cases[] = {
        {"numbers", support::Terminal{4, 80}, "  q", 1},
        {"numbers", support::Terminal{10, 80}, "\n\n\n\n\n\n\n", 0},
        {"numbers", support::Terminal{60, 80}, "xyz", 0},  // more rows than the pager shows
        {"numbers", std::nullopt, "a", 1},                 // not a terminal: the default rows
        {"numbers", support::Terminal{4, 80}, "", 1},      // the input ends at once
        {"long", support::Terminal{5, 80}, "..", 0},
        {"empty", support::Terminal{5, 80}, ".", 0},
        {"unended", support::Terminal{5, 80}, "Q", 1},
        {"missing", support::Terminal{5, 80}, "", 255},
    };
    for (const PagerCase& c : cases) {
        std::string what =
            std::string(c.file) + ", " +
            (c.terminal ? std::to_string(c.terminal->rows) + " rows" : "no terminal") +
            ", keys \"" + c.keys + "\"";
        Runs runs = run_both(
            pager, {"pager", c.file},
            {.env = {"TERM=xterm"}, .input = c.keys, .terminal = c.terminal, .cwd = dir.path});
        expect_same(runs, what);
        EXPECT_EQ(runs.native.status, c.status) << what;
        EXPECT_FALSE(runs.native.out.empty()) << what;
    }
}

TEST(EmulatedPager, WithoutAFileSaysHowToUseIt) {
    REQUIRE_I386_FILE(pager.emulated);
    Runs runs = run_both(pager, {"pager"}, {});
    expect_same(runs, "no file");
    EXPECT_EQ(runs.native.out, "Usage: pager file\n");
}

}  // namespace
}  // namespace emulator_test
