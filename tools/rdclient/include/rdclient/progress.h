// How far a transfer has come, shown on descriptor 2: on a terminal one line redrawn in
// place, with the total where it is known and the rate where there is a clock; elsewhere
// a line per step when asked for. "Every so often" is a measure of bytes, which every
// platform has.
#pragma once

#include "kernlib/types.h"

namespace rdclient {

using kernlib::W;

struct progress {
    int fd;
    W step;               // bytes between two showings; 0 for none
    W total;              // the transfer's length, or -1 when it is not known beforehand
    bool redraw = false;  // one line redrawn in place (a terminal), not a line per step
    W started_ms = -1;    // clock_ms() when the transfer began; -1: no rate
};

// A line each 4 MiB (4096 requests) where lines pile up; on a terminal the one line is
// redrawn each 256 KiB.
constexpr W PROGRESS_STEP = 4 << 20;
constexpr W REDRAW_STEP = 256 << 10;

enum progress_mode : W {
    PROGRESS_AUTO,   // redrawn on a terminal, none elsewhere
    PROGRESS_QUIET,  // none
    PROGRESS_LINES,  // a line per step, wherever it goes
};

// The progress of a transfer of total bytes (-1: not known) on fd, as mode asks.
progress progress_for(progress_mode mode, int fd, W total);

// The transfer has moved from before to after bytes: shown when a step was passed.
void note_progress(const progress& p, W before, W after);

// The transfer ended after moved bytes: a redrawn line is drawn a last time and ended
// with a newline, so that what follows starts on a line of its own.
void end_progress(const progress& p, W moved);

}  // namespace rdclient
