#include "lowlib_data_area.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host_lowlib {
namespace {

constexpr unsigned RESERVED_BYTES = DATA_AREA_LIMIT - libc::DATA_AREA_START;
constexpr int PRIVATE_UNCOMMITTED = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;

bool reserved = false;
unsigned break_end = libc::DATA_AREA_START;      // as the program last set it
unsigned committed_end = libc::DATA_AREA_START;  // break_end rounded up to a page

void* at(unsigned address) { return reinterpret_cast<void*>(address); }

unsigned page_round_up(unsigned address) { return (address + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

// Gives the pages back to Linux: they read as zero when committed again.
bool decommit(unsigned from, unsigned to) {
    return mmap(at(from), to - from, PROT_NONE, PRIVATE_UNCOMMITTED | MAP_FIXED, -1, 0) !=
           MAP_FAILED;
}

}  // namespace

bool reserve_data_area(const char* program) {
    void* start = at(libc::DATA_AREA_START);
    void* got =
        mmap(start, RESERVED_BYTES, PROT_NONE, PRIVATE_UNCOMMITTED | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == start) {
        reserved = true;
        return true;
    }
    int error = errno;
    if (got != MAP_FAILED) {
        munmap(got, RESERVED_BYTES);
        error = EEXIST;
    }
    std::fprintf(stderr, "%s: cannot reserve the data area %#x-%#x: %s\n", program,
                 libc::DATA_AREA_START, DATA_AREA_LIMIT, std::strerror(error));
    if (error == EEXIST) {
        std::fprintf(stderr,
                     "%s: something else is mapped there; host programs are linked with "
                     "-no-pie and need a finite stack limit (ulimit -s)\n",
                     program);
    }
    return false;
}

int set_break(unsigned addr) {
    if (!reserved || addr < libc::DATA_AREA_START || addr > DATA_AREA_LIMIT) {
        return -ENOMEM;
    }
    unsigned new_end = page_round_up(addr);  // no overflow: DATA_AREA_LIMIT is a page boundary
    if (new_end > committed_end) {
        if (mprotect(at(committed_end), new_end - committed_end, PROT_READ | PROT_WRITE) != 0) {
            int error = errno;
            decommit(committed_end, new_end);  // a part may have been committed
            return -error;
        }
    } else if (new_end < committed_end) {
        if (!decommit(new_end, committed_end)) {
            return -errno;
        }
    }
    if (addr < break_end) {
        // The page that holds the new break stays committed; what lies past the break
        // in it is cleared, so that it too reads as zero when the area grows again.
        std::memset(at(addr), 0, std::min(break_end, new_end) - addr);
    }
    committed_end = new_end;
    break_end = addr;
    return 0;
}

}  // namespace host_lowlib
