#include "rdclient/progress.h"

#include "libc/lowlib.h"
#include "rdclient/message.h"
#include "rdclient/platform_facts.h"

namespace rdclient {
namespace {

// Only a terminal answers the window-size query.
bool is_terminal(int fd) {
    unsigned short window[4];
    return libc::fcntl(fd, libc::FCNTL_GET_WINSIZE, window) == 0;
}

// done * 100 / total without a product past 31 bits (and without 64-bit division, which
// the target's runtime lacks).
W percent(W done, W total) {
    constexpr W EXACT_LIMIT = 0x7FFFFFFF / 100;
    W p = total <= EXACT_LIMIT ? done * 100 / total : done / (total / 100);
    return p > 100 ? 100 : p;
}

// ", 12.3 MiB/s" or ", 512 KiB/s": the mean since the transfer began, in 32-bit unsigned
// arithmetic (moved / 1024 * 1000 stays below 2^32).
void add_rate(message& line, W moved, W started_ms) {
    W now = clock_ms();
    if (started_ms < 0 || now < 0) {
        return;
    }
    unsigned elapsed = static_cast<unsigned>(now - started_ms) & 0x7FFFFFFFu;
    if (elapsed == 0) {
        return;
    }
    unsigned kib_per_s = static_cast<unsigned>(moved) / 1024 * 1000 / elapsed;
    line.text(", ");
    if (kib_per_s < 1024) {
        line.number(static_cast<W>(kib_per_s)).text(" KiB/s");
        return;
    }
    line.number(static_cast<W>(kib_per_s / 1024)).text(".");
    line.number(static_cast<W>(kib_per_s % 1024 * 10 / 1024)).text(" MiB/s");
}

void show(const progress& p, W moved, bool end) {
    message line(p.fd);
    if (p.redraw) {
        line.text("\r");
    }
    line.text("rdclient: ").number(moved);
    if (p.total >= 0) {
        line.text(" of ").number(p.total);
    }
    line.text(" bytes");
    if (p.redraw) {
        if (p.total > 0) {
            line.text(" (").number(percent(moved, p.total)).text("%)");
        }
        add_rate(line, moved, p.started_ms);
        line.text("\x1b[K");  // the rest of a longer line drawn before
    }
    if (!p.redraw || end) {
        line.text("\n");
    }
    line.write();
}

}  // namespace

progress progress_for(progress_mode mode, int fd, W total) {
    if (mode == PROGRESS_LINES) {
        return {fd, PROGRESS_STEP, total};
    }
    if (mode == PROGRESS_AUTO && is_terminal(fd)) {
        return {fd, REDRAW_STEP, total, true, clock_ms()};
    }
    return {fd, 0, total};
}

void note_progress(const progress& p, W before, W after) {
    if (p.step <= 0 || before / p.step == after / p.step) {
        return;
    }
    show(p, after, false);
}

void end_progress(const progress& p, W moved) {
    if (p.redraw && p.step > 0 && moved >= p.step) {
        show(p, moved, true);
    }
}

}  // namespace rdclient
