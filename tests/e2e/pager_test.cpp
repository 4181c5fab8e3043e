// The pager in a real terminal: the screen a person sees at each prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal.h"

namespace {

using e2e::Terminal;

const std::string PROMPT = "Type any charcter for next page:";  // as shown: no trailing space

// "line FIRST" up to "line LAST", one row each, then what follows.
std::vector<std::string> rows(int first, int last, const std::vector<std::string>& then) {
    std::vector<std::string> result;
    for (int i = first; i <= last; ++i) {
        result.push_back("line " + std::to_string(i));
    }
    result.insert(result.end(), then.begin(), then.end());
    return result;
}

class Pager : public ::testing::Test {
  protected:
    // "line 1" to "line 100".
    std::string text_file() {
        std::string text;
        for (int i = 1; i <= 100; ++i) {
            text += "line " + std::to_string(i) + "\n";
        }
        return dir.write_file("text", text);
    }
    support::TempDir dir;
};

TEST_F(Pager, ShowsAPageAKeyAtATimeAndFollowsAResize) {
    Terminal terminal(dir, 80, 25, {PAGER_PROGRAM, text_file()});
    terminal.wait_for_screen(rows(1, 24, {PROMPT}));
    terminal.type("x");
    terminal.wait_for_screen(rows(25, 48, {PROMPT}));
    // Smaller between two pages: the next page has the new size at once.
    terminal.resize(80, 10);
    terminal.type(" ");
    terminal.wait_for_screen(rows(49, 57, {PROMPT}));
    // q ends it with status 1 and no newline after the prompt.
    terminal.type("q");
    terminal.wait_for_screen(rows(49, 57, {PROMPT + " [status 1]"}));
}

TEST_F(Pager, UpperCaseQEndsItAtTheFirstPrompt) {
    Terminal terminal(dir, 80, 25, {PAGER_PROGRAM, text_file()});
    terminal.wait_for_screen(rows(1, 24, {PROMPT}));
    terminal.type("Q");
    terminal.wait_for_screen(rows(1, 24, {PROMPT + " [status 1]"}));
}

TEST_F(Pager, AMissingFileIsNamedAndEndsItWithStatusMinusOne) {
    std::string missing = dir.path() + "/no such file";
    Terminal terminal(dir, 80, 25, {PAGER_PROGRAM, missing});
    terminal.wait_for_screen({missing, "[status 255]"});
}

TEST_F(Pager, ADirectoryIsReadAsAnEmptyFile) {
    Terminal terminal(dir, 80, 25, {PAGER_PROGRAM, dir.path()});
    terminal.wait_for_screen({PROMPT});
    terminal.type("x");
    terminal.wait_for_screen({PROMPT, "[status 0]"});
}

}  // namespace
