// A real terminal for a program of the build: a tmux server of the test's own (private
// socket, no user configuration, no status line) with one window of a set size. The
// screen is read as a person would see it; keys are typed into it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace e2e {

class Terminal {
  public:
    // Runs command in a window of columns x rows. When the command ends, the window shows
    // "[status N]" right after its output (no newline, so nothing scrolls) and stays until
    // the terminal goes.
    Terminal(const support::TempDir& dir, int columns, int rows,
             const std::vector<std::string>& command);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // The rows of the screen, trailing spaces and trailing empty rows left out.
    std::vector<std::string> screen() const;
    // Waits until the screen is exactly expected; support::Failure showing the screen otherwise.
    void wait_for_screen(const std::vector<std::string>& expected) const;
    // The same, with each row matching a regular expression (for a rate, a time).
    void wait_for_screen_matching(const std::vector<std::string>& patterns) const;
    void type(const std::string& keys) const;
    // A key by its tmux name: "Enter", "BSpace", "C-d".
    void press(const std::string& key) const;
    // Resizes the window and waits until the program's terminal has the new size.
    void resize(int columns, int rows) const;

  private:
    void wait_for_screen_like(
        const std::vector<std::string>& expected,
        const std::function<bool(const std::string&, const std::string&)>& same) const;
    support::Result tmux(const std::vector<std::string>& args) const;
    std::string socket_;
    std::string config_;
};

}  // namespace e2e
