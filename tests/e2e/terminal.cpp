/*
 * Drives a private tmux server through short runs of the tmux client, which find it by the socket
 * path kept in the object. The constructor starts a detached session around the quoted command,
 * and the other methods each send it keys, a new size or a request for its screen. Nothing signals
 * a change, so the waiting methods look again every 5 ms until the state fits or the time is up.
 * The directory given to the constructor has to outlive the terminal, since the socket lies in it.
 */
#include "terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Inside single quotes the shell takes everything literally except the quote itself, which has to
// close the string, stand escaped and open it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The bar in front makes empty rows and leading spaces visible in a failure message.
std::string shown(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : rows) {
        text += "|" + row + "\n";
    }
    return text;
}

// The rows of the terminal behind tty, or -1.
int terminal_rows(const std::string& tty) {
    // O_NOCTTY keeps the opened terminal from becoming the test's own controlling terminal.
    int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    winsize size = {};
    int result = ioctl(fd, TIOCGWINSZ, &size);
    close(fd);
    return result == 0 ? size.ws_row : -1;
}

}  // namespace

Terminal::Terminal(const support::TempDir& dir, int columns, int rows,
                   const std::vector<std::string>& command)
    : socket_(dir.path() + "/tmux.sock"),
      config_(dir.write_file("tmux.conf", "set -g status off\n")) {
    std::string line;
    for (const std::string& word : command) {
        line += shell_quoted(word) + " ";
    }
    // The sleep keeps the window, and what the program left on it, until the end.
    line += "; printf \"[status %d]\" $?; exec sleep 600";
    // With -d the client returns as soon as the session exists, so the bounded run does not wait
    // for the command in the window.
    support::Result started = tmux(
        {"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), line});
    if (started.status != 0) {
        throw support::Failure("tmux did not start: " + started.err);
    }
}

// A destructor must not let an exception out, as that would end the whole test program, so a
// failed or late kill-server is swallowed.
Terminal::~Terminal() {
    try {
        tmux({"kill-server"});
    } catch (const support::Failure&) {
        // The server ends by itself when its window's command does.
    }
}

support::Result Terminal::tmux(const std::vector<std::string>& args) const {
    support::Launch launch;
    launch.argv = {"/usr/bin/tmux", "-S", socket_, "-f", config_};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    return support::run(launch);
}

std::vector<std::string> Terminal::screen() const {
    support::Result captured = tmux({"capture-pane", "-p"});
    if (captured.status != 0) {
        throw support::Failure("tmux capture-pane: " + captured.err);
    }
    std::vector<std::string> rows;
    std::istringstream lines(captured.out);
    std::string row;
    while (std::getline(lines, row)) {
        // A row of spaces only has no last other character; npos + 1 is 0 then, and the whole row
        // is erased.
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
    }
    // Only empty rows at the bottom go: "a", "", "b", "" becomes "a", "", "b".
    while (!rows.empty() && rows.back().empty()) {
        rows.pop_back();
    }
    return rows;
}

void Terminal::wait_for_screen(const std::vector<std::string>& expected) const {
    wait_for_screen_like(
        expected, [](const std::string& row, const std::string& want) { return row == want; });
}

void Terminal::wait_for_screen_matching(const std::vector<std::string>& patterns) const {
    wait_for_screen_like(patterns, [](const std::string& row, const std::string& pattern) {
        // The pattern has to match the whole row, not a part of it.
        return std::regex_match(row, std::regex(pattern));
    });
}

void Terminal::wait_for_screen_like(
    const std::vector<std::string>& expected,
    const std::function<bool(const std::string&, const std::string&)>& same) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    std::vector<std::string> rows;
    // The rows are kept outside the lambda so that the failure message shows the very screen that
    // was compared last.
    auto shows = [&] {
        rows = screen();
        // With both ends given, a different number of rows counts as unequal, so an extra row on
        // the screen fails the comparison too.
        return std::equal(rows.begin(), rows.end(), expected.begin(), expected.end(), same);
    };
    while (!shows()) {
        if (Clock::now() > deadline) {
            throw support::Failure("the screen never became\n" + shown(expected) + "but shows\n" +
                                   shown(rows));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Terminal::type(const std::string& keys) const {
    // With -l the keys are typed as they stand, so "Enter" would be five letters; press leaves it
    // out to have names looked up.
    if (tmux({"send-keys", "-l", keys}).status != 0) {
        throw support::Failure("tmux send-keys failed");
    }
}

void Terminal::press(const std::string& key) const {
    if (tmux({"send-keys", key}).status != 0) {
        throw support::Failure("tmux send-keys " + key + " failed");
    }
}

void Terminal::resize(int columns, int rows) const {
    if (tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)}).status !=
        0) {
        throw support::Failure("tmux resize-window failed");
    }
    // tmux may pass the size on to the terminal a little later.
    std::string tty = tmux({"display-message", "-p", "#{pane_tty}"}).out;
    tty.erase(tty.find_last_not_of('\n') + 1);
    auto deadline = Clock::now() + std::chrono::milliseconds(support::TIMEOUT_MS);
    // A terminal that cannot be opened or asked gives -1, which matches no real row count, so the
    // loop goes on until the deadline.
    while (terminal_rows(tty) != rows) {
        if (Clock::now() > deadline) {
            throw support::Failure("the terminal " + tty + " never got " + std::to_string(rows) +
                                   " rows");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace e2e
