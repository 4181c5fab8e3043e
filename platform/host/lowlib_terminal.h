// Key-at-a-time reads from a terminal on descriptor 0.
//
// A Linux terminal in its usual (canonical) mode delivers nothing until Enter, and the
// Enter then answers the next prompt. For the duration of one read, the terminal is put
// in non-canonical mode without echo (a read returns as soon as one key is there); its
// mode is put back when the read returns, and also when the process ends or is
// interrupted meanwhile: SIGINT, SIGTERM, SIGHUP and SIGQUIT put it back and then take
// their usual course, SIGTSTP puts it back while the process is stopped, SIGCONT returns
// to key-at-a-time if a read is still waiting, and an exit() puts it back. Signals that
// the process was started with ignored stay ignored. SIGKILL and SIGSTOP cannot be
// caught: after them the mode is the one of the moment.
#pragma once

namespace host_lowlib {

// True when descriptor 0 is a terminal; its mode is then saved for restore_terminal.
bool save_terminal_mode();

// After save_terminal_mode: reads up to len bytes (len > 0), key at a time. The count,
// or the negated Linux error number.
int read_keys(void* buf, int len);

// Puts back the mode that a read in progress changed; nothing otherwise. Safe in a
// signal handler.
void restore_terminal();

}  // namespace host_lowlib
