#include "lowlib_error_word.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host_lowlib {
namespace {

volatile int* error_word() { return reinterpret_cast<volatile int*>(libc::ERROR_WORD_ADDRESS); }

}  // namespace

bool map_error_word(const char* program) {
    void* page = reinterpret_cast<void*>(ERROR_WORD_PAGE);
    void* got = mmap(page, PAGE_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == page) {
        return true;
    }
    int error = errno;
    if (got != MAP_FAILED) {
        // A kernel that does not know MAP_FIXED_NOREPLACE takes the address as a hint
        // and maps elsewhere when the page is taken.
        munmap(got, PAGE_SIZE);
        error = EEXIST;
    }
    if (error == EEXIST && mprotect(page, PAGE_SIZE, PROT_READ | PROT_WRITE) == 0) {
        return true;
    }
    std::fprintf(stderr, "%s: cannot map the error word's page at %#x: %s\n", program,
                 ERROR_WORD_PAGE, std::strerror(error));
    return false;
}

void set_error_word(int value) { *error_word() = value; }

int fail(int negated_errno) {
    set_error_word(negated_errno);
    return negated_errno;
}

}  // namespace host_lowlib
