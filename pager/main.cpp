// The pager: shows a file a page at a time, as many lines as the terminal has rows less
// the prompt's.
#include "libc/lowlib.h"
#include "libc/start.h"
#include "libc/stdlib.h"
#include "pager/pager.h"

namespace pager {

// A terminal that does not answer, or answers without filling the record, gets the
// default rather than whatever the record held.
int screen_rows() {
    window_size record = {ROWS_DEFAULT, 0, 0, 0};
    if (libc::fcntl(1, libc::FCNTL_GET_WINSIZE, &record) < 0) {
        return ROWS_DEFAULT;
    }
    return record.rows < ROWS_MAX ? record.rows : ROWS_MAX;
}

int read_line(int fd, char* buf, int max) {
    char* p = buf;
    int i = 0;
    while (i < max) {
        int r = libc::read(fd, p, 1);
        if (r == 0) {
            break;
        }
        if (r < 0) {
            i = r;
            break;
        }
        i += 1;
        if (*p == '\n') {
            break;
        }
        ++p;
    }
    *p = '\0';
    return i;
}

// Input that has ended or failed ends the program as q would, so that the pager never
// prompts on for ever.
void wait_next_page() {
    libc::printf("Type any charcter for next page: ");
    char key = 0;
    if (libc::read(0, &key, 1) <= 0 || key == 'q' || key == 'Q') {
        libc::_exit(1);
    }
    libc::write(1, "\n", 1);
}

}  // namespace pager

namespace libc {

int main(int argc, char** argv, char**) {
    if (argc <= 1) {
        printf("Usage: %s file\n", argc > 0 ? argv[0] : "pager");
        _exit(-1);
    }
    int fd = open(argv[1], 0);
    if (fd < 0) {
        printf("%s\n", argv[1]);
        _exit(-1);
    }
    char line_buf[pager::LINE_BYTES + 1];
    for (;;) {
        // The rows are asked for before every line, so a resized terminal counts at once.
        for (int line = 1; line < pager::screen_rows(); ++line) {
            if (pager::read_line(fd, line_buf, pager::LINE_BYTES) <= 0) {
                close(fd);
                pager::wait_next_page();
                return 0;
            }
            printf("%s\n", line_buf);
        }
        pager::wait_next_page();
    }
}

}  // namespace libc
