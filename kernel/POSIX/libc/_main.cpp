#include "libc/file.h"
#include "libc/lowlib.h"
#include "libc/start.h"

namespace libc {

namespace {

void set_stream(FILE& file, int fd) {
    file.fd = fd;
    file.count = 0;
    file.spare = 0;
    file.bufsize = FILE_BUFSIZE;
}

// Every entry free; the buffers keep whatever they hold.
void InitFileTable() {
    for (FILE& file : __file_table__) {
        set_stream(file, -1);
    }
}

}  // namespace

// Standard error shares descriptor 1 with standard output.
void init_device() {
    InitFileTable();
    set_stream(__file_table__[0], 0);
    set_stream(__file_table__[1], 1);
    set_stream(__file_table__[2], 1);
}

}  // namespace libc

// Nothing is flushed at the end: printf and fputs have flushed already, and bytes that a
// bare putc left waiting are dropped.
extern "C" void _main(int argc, char** argv, char** envp) {
    libc::init_device();
    libc::main(argc, argv, envp);
    libc::_exit(0);
}
