#include "progress.h"

#include "libc/lowlib.h"
#include "message.h"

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

void show(const progress& p, W moved, bool end) {
    message line;
    if (p.redraw) {
        line.text("\r");
    }
    line.text("rdclient: ").number(moved);
    if (p.total >= 0) {
        line.text(" of ").number(p.total);
    }
    line.text(" bytes");
    if (p.redraw && p.total > 0) {
        line.text(" (").number(percent(moved, p.total)).text("%)");
    }
    if (!p.redraw || end) {
        line.text("\n");
    }
    line.write_to(p.fd);
}

}  // namespace

progress progress_for(progress_mode mode, int fd, W total) {
    if (mode == PROGRESS_QUIET) {
        return {fd, 0, total};
    }
    if (mode == PROGRESS_AUTO && is_terminal(fd)) {
        return {fd, REDRAW_STEP, total, true};
    }
    return {fd, PROGRESS_STEP, total};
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
