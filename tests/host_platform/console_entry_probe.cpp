// A console program for the entry's tests, in place of libc's start-up: reports what the
// entry prepared, then ends with the status named by its first argument.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_lowlib.h"
#include "kernlib/sys_task.h"
#include "libc/lowlib.h"
#include "libc/lowlib_calls.h"
#include "libc/start.h"
#include "platform_gate.h"
// last: the host errno macro goes
#include "libc_errno.h"

namespace {

// With PROBE_OCCUPY set, something lies in the data area before main runs, as a shared
// library would in a process laid out differently.
[[maybe_unused]] const bool occupied = [] {
    if (std::getenv("PROBE_OCCUPY") == nullptr) {
        return false;
    }
    // Inside the smaller data area of a sanitized build too.
    return mmap(reinterpret_cast<void*>(0x18000000), 4096, PROT_READ,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != MAP_FAILED;
}();

void say(const std::string& line) {
    std::string text = line + "\n";
    libc::write(1, text.data(), static_cast<int>(text.size()));
}

std::string number(long n) { return std::to_string(n); }

bool kernel_backend_installed() {
    platform::GateBackend first = platform::install_kernel_backend(nullptr);
    platform::GateBackend none = platform::install_kernel_backend(nullptr);
    platform::install_kernel_backend(first == none ? nullptr : first);
    return first != none;
}

// Grows the data area to size; its new last byte is to be zero, and it and the first
// byte writable.
std::string grow(unsigned size) {
    unsigned end = libc::DATA_AREA_START + size;
    int result = libc::brk(reinterpret_cast<void*>(end));
    if (result != 0) {
        return number(result);
    }
    auto* first = reinterpret_cast<volatile unsigned char*>(libc::DATA_AREA_START);
    auto* last = reinterpret_cast<volatile unsigned char*>(end - 1);
    bool zero = *last == 0;
    *first = 1;
    *last = 2;
    return *first == 1 && *last == 2 && zero ? "0 zeroed writable" : "0 wrong bytes";
}

}  // namespace

extern "C" void _main(int argc, char** argv, char** envp) {
    std::string args;
    for (int i = 0; i < argc; ++i) {
        args += std::string(i > 0 ? " " : "") + argv[i];
    }
    say("argc " + number(argc) + ": " + args);
    std::string env;
    for (char** e = envp; *e != nullptr; ++e) {
        env += std::string(e > envp ? " " : "") + *e;
    }
    say("envp: " + env);
    say("error word " + number(*reinterpret_cast<volatile int*>(libc::ERROR_WORD_ADDRESS)));
    say("kernel backend " + std::string(kernel_backend_installed() ? "installed" : "none"));
    // With PROBE_KERNEL_CALL set, one kernel call: the first connects the process.
    if (std::getenv("PROBE_KERNEL_CALL") != nullptr) {
        kernlib::ID id = 0;
        kernlib::ER result = kernlib::get_tid(&id);
        say("get_tid " + number(result) + (id > 0 ? " task" : " no task"));
    }
    int fd = libc::open("/nonexistent/hoge", 0);
    say("open " + number(fd));
    say("errno " + number(libc::errno));
    // A sanitized build's data area ends lower, at host_lowlib::DATA_AREA_END.
    unsigned end = host_lowlib::ADDRESS_SANITIZER ? host_lowlib::DATA_AREA_END
                                                  : libc::ERROR_WORD_ADDRESS & ~0xFFFu;
    say("brk 512 MiB " + grow(std::min(512u << 20, (end - libc::DATA_AREA_START) / 2)));
    say("brk to the error word's page " + grow(end - libc::DATA_AREA_START));
    libc::_exit(argc > 1 ? std::atoi(argv[1]) : 0);
}
