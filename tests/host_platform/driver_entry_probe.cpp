// A driver for the entry's tests, with a stand-in for the host kernel's client: reports
// what the entry prepared and in which order, then ends with the status named by its
// first argument. PROBE_CONNECT_RESULT is what the stand-in's connect_task returns.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host_kernel/client.h"
#include "libc/lowlib.h"
#include "libc/start.h"
#include "rd_driver/rd_driver.h"

namespace {

bool connected = false;
int connect_result = 0;

void say(const std::string& line) {
    std::string text = line + "\n";
    libc::write(1, text.data(), static_cast<int>(text.size()));
}

}  // namespace

namespace host_kernel {

ID connect_task() {
    // The layer comes first: this write would trap without it.
    say("connect_task");
    connected = true;
    const char* result = std::getenv("PROBE_CONNECT_RESULT");
    connect_result = result != nullptr ? std::atoi(result) : 1;
    if (connect_result < 0) {
        std::fprintf(stderr, "probe: no kernel\n");
    }
    return connect_result;
}

}  // namespace host_kernel

extern "C" void start(int argc, char** argv) {
    say("start argc " + std::to_string(argc) + (connected ? ", connected" : ", not connected"));
    void* disk_end = reinterpret_cast<void*>(libc::DATA_AREA_START + rd::RD_DEFAULT_SIZE);
    int result = libc::brk(disk_end);
    auto* last = static_cast<volatile char*>(disk_end) - 1;
    *last = 'x';
    say("brk " + std::to_string(result) + (*last == 'x' ? " writable" : ""));
    libc::_exit(argc > 1 ? std::atoi(argv[1]) : 0);
}
