#include "lowlib_terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace host_lowlib {
namespace {

constexpr int TERMINAL = 0;

termios saved_mode;
termios key_mode;
volatile sig_atomic_t key_mode_active = 0;

void enter_key_mode() { tcsetattr(TERMINAL, TCSANOW, &key_mode); }

// Ends the process the way the signal would have, once the terminal is back.
void on_ending_signal(int number) {
    int saved_errno = errno;
    restore_terminal();
    errno = saved_errno;
    raise(number);  // the handler was reset on entry and does not block the signal
}

void on_stop(int) {
    int saved_errno = errno;
    bool was_active = key_mode_active != 0;
    restore_terminal();
    key_mode_active = was_active ? 1 : 0;
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    struct sigaction ours;
    sigaction(SIGTSTP, &stop, &ours);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);  // stops here until SIGCONT
    sigaction(SIGTSTP, &ours, nullptr);
    // Linux drops the stop in an orphaned process group; the read then goes on at once.
    if (key_mode_active) {
        enter_key_mode();
    }
    errno = saved_errno;
}

void on_continue(int) {
    int saved_errno = errno;
    if (key_mode_active) {
        enter_key_mode();
    }
    errno = saved_errno;
}

void handle(int number, void (*handler)(int), int flags) {
    struct sigaction now;
    if (sigaction(number, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

// Only a process that reads from a terminal gets these handlers.
void install_restorers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    constexpr int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int number : ending) {
        handle(number, on_ending_signal, SA_RESETHAND | SA_NODEFER);
    }
    handle(SIGTSTP, on_stop, SA_RESTART);
    handle(SIGCONT, on_continue, SA_RESTART);
    std::atexit(restore_terminal);
}

}  // namespace

bool save_terminal_mode() { return tcgetattr(TERMINAL, &saved_mode) == 0; }

int read_keys(void* buf, int len) {
    install_restorers();
    key_mode = saved_mode;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    // Marked active before the change, so that a signal in between restores the saved
    // mode, which is harmless.
    key_mode_active = 1;
    enter_key_mode();
    ssize_t n;
    do {
        n = ::read(TERMINAL, buf, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    int result = n < 0 ? -errno : static_cast<int>(n);
    restore_terminal();
    return result;
}

void restore_terminal() {
    if (key_mode_active) {
        tcsetattr(TERMINAL, TCSANOW, &saved_mode);
        key_mode_active = 0;
    }
}

}  // namespace host_lowlib
