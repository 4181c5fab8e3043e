// nbdkit-ramdisk-plugin: the disk of the running rd_driver as an NBD export. nbdkit loads
// it into its own (i386) process; the process becomes a task of the host kernel once
// nbdkit has forked into the background, and stays one task for all connections.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "call_thread.h"
#include "disk_export.h"
#include "host_kernel/client.h"

// There is one link to the kernel and one reply port, and their calls cannot be
// interleaved: nbdkit's threads, several a connection, hand every call to the one thread
// that makes them all, one request at a time (call_thread.h). So nbdkit may read the next
// requests and send the replies while the thread carries one out.
#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

nbd_ramdisk::DiskExport disk;
nbd_ramdisk::CallThread calls;
bool is_task = false;

// The terminal nbdkit was started from, kept once it has forked into the background
// (where its log goes to syslog), so that why a client is refused reaches the person who
// started it; -1 when standard error was no terminal (a pipe held open would keep its
// reader waiting) or nbdkit did not fork.
int terminal = -1;
pid_t ready_pid = 0;

// nbdkit's error, and the same line on the terminal that the background server left.
void refused(const std::string& message) {
    nbdkit_error("%s", message.c_str());
    if (terminal >= 0) {
        std::string line = "nbdkit: ramdisk: " + message + "\n";
        if (write(terminal, line.data(), line.size()) < 0) {
            // The terminal has gone: the log still has it.
        }
    }
}

struct Handle {
    std::int64_t size;  // from the open reply of this connection's device open
};

int io_error(const std::string& message) {
    nbdkit_error("%s", message.c_str());
    nbdkit_set_error(EIO);
    return -1;
}

// The request's part on the call thread, with nbdkit's error for it set on the thread
// that asked (nbdkit keeps that per thread).
int request(const std::function<bool(std::string*)>& part) {
    std::string error;
    bool ok = false;
    calls.run([&] { ok = part(&error); });
    return ok ? 0 : io_error(error);
}

// Before nbdkit forks, while its errors still reach the terminal and fail its start: the
// kernel and the driver are there. This process is a task only for the look; the one that
// serves becomes one after the fork, and no thread is started here.
int ramdisk_get_ready() {
    ready_pid = getpid();
    if (isatty(STDERR_FILENO) == 1) {
        terminal = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    }
    if (host_kernel::connect_task() <= 0) {
        nbdkit_error("cannot become a task of the host kernel (see above)");
        return -1;
    }
    std::string error;
    bool found = disk.start(&error);
    disk.stop();
    host_kernel::disconnect_task();
    if (!found) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    return 0;
}

// After the fork, so that the task is the process that serves.
int ramdisk_after_fork() {
    if (getpid() == ready_pid && terminal >= 0) {
        close(terminal);  // in the foreground nbdkit's own log is the terminal
        terminal = -1;
    }
    if (!calls.start()) {
        refused("cannot start the thread for the kernel calls");
        return -1;
    }
    int connected = 0;
    std::string error;
    bool started = false;
    calls.run([&] {
        connected = host_kernel::connect_task();
        is_task = connected > 0;
        started = is_task && disk.start(&error);
    });
    if (!is_task) {
        refused("cannot become a task of the host kernel");
        return -1;
    }
    if (!started) {
        refused(error);
        return -1;
    }
    return 0;
}

// The reply port and the task are given back at the end; the kernel would also release
// them when the process ends.
void ramdisk_cleanup() {
    calls.run([] {
        disk.stop();
        if (is_task) {
            host_kernel::disconnect_task();
            is_task = false;
        }
    });
    calls.stop();
    if (terminal >= 0) {
        close(terminal);
        terminal = -1;
    }
}

void* ramdisk_open(int) {
    Handle* h = new (std::nothrow) Handle{0};
    std::string error = "out of memory";
    bool opened = false;
    if (h != nullptr) {
        calls.run([&] { opened = disk.open(&h->size, &error); });
    }
    if (!opened) {
        delete h;
        refused(error);
        return nullptr;
    }
    return h;
}

void ramdisk_close(void* handle) {
    std::string error;
    bool closed = false;
    calls.run([&] { closed = disk.close(&error); });
    if (!closed) {
        nbdkit_debug("close: %s", error.c_str());
    }
    delete static_cast<Handle*>(handle);
}

std::int64_t ramdisk_get_size(void* handle) { return static_cast<Handle*>(handle)->size; }

int yes(void*) { return 1; }
int no(void*) { return 0; }
// A write is in the driver's memory once its reply has come: there is nothing to flush,
// and every write is as lasting as a flushed one.
int native_fua(void*) { return NBDKIT_FUA_NATIVE; }

int ramdisk_pread(void*, void* buf, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
    return request([&](std::string* error) {
        return disk.read(static_cast<char*>(buf), count, offset, error);
    });
}

int ramdisk_pwrite(void*, const void* buf, std::uint32_t count, std::uint64_t offset,
                   std::uint32_t) {
    return request([&](std::string* error) {
        return disk.write(static_cast<const char*>(buf), count, offset, error);
    });
}

int ramdisk_zero(void*, std::uint32_t count, std::uint64_t offset, std::uint32_t) {
    return request([&](std::string* error) { return disk.zero(count, offset, error); });
}

int ramdisk_flush(void*, std::uint32_t) {
    return request([&](std::string* error) { return disk.flush(error); });
}

nbdkit_plugin make_plugin() {
    nbdkit_plugin p = {};
    p.name = "ramdisk";
    p.longname = "the RAM disk of rd_driver";
    p.version = PLUGIN_VERSION;
    p.description =
        "Exports the disk of the rd_driver registered as driver.ramdisk on the host kernel "
        "($ITRON_KERNEL_DIR, else the user's own).";
    p.config_help = "No parameters: the host kernel is found as every task finds it.";
    p.get_ready = ramdisk_get_ready;
    p.after_fork = ramdisk_after_fork;
    p.cleanup = ramdisk_cleanup;
    p.unload = ramdisk_cleanup;
    p.open = ramdisk_open;
    p.close = ramdisk_close;
    p.get_size = ramdisk_get_size;
    p.can_write = yes;
    p.can_flush = yes;
    p.can_zero = yes;
    p.can_trim = no;
    p.is_rotational = no;
    p.can_fua = native_fua;
    // Every connection sees every finished write: nothing is cached here.
    p.can_multi_conn = yes;
    p.pread = ramdisk_pread;
    p.pwrite = ramdisk_pwrite;
    p.zero = ramdisk_zero;
    p.flush = ramdisk_flush;
    return p;
}

nbdkit_plugin plugin = make_plugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(plugin)
