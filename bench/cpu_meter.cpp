/*
 * Sums processor time over a process tree read from /proc, and reports how far that sum has grown
 * since construction. A reading adds the live threads of this process and of its descendants to
 * the rusage of children already waited for, whose /proc entries are gone. The tree is rebuilt at
 * each reading, so processes started after the meter are counted too.
 */
#include "cpu_meter.h"

#include "machine_load.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

namespace {

// The time on a CPU of every thread of the process, from schedstat; 0 when it is gone.
std::int64_t process_ns(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    std::int64_t total = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are thread ids.
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string path = tasks + "/" + entry->d_name + "/schedstat";
        if (std::FILE* f = std::fopen(path.c_str(), "r")) {
            long long ns = 0;
            // The first field of schedstat is the thread's time on a CPU in nanoseconds. A thread
            // that ends before its file is read adds nothing.
            if (std::fscanf(f, "%lld", &ns) == 1) {
                total += ns;
            }
            std::fclose(f);
        }
    }
    closedir(dir);
    return total;
}

// The processes that descend from `root`, by the parents in /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return {};
    }
    while (dirent* entry = readdir(proc)) {
        // atoi gives 0 for names that are not numbers, such as "self", so the check below drops
        // them.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::string path = "/proc/" + std::to_string(pid) + "/stat";
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) {
            continue;
        }
        char line[512] = {};
        std::size_t n = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        // The name in parentheses may hold anything; the state and the parent follow the
        // last ')'.
        std::string text(line, n);
        std::size_t open = text.find('(');
        std::size_t close = text.rfind(')');
        // A skipped process never enters the map, so the walk below does not reach its children
        // through it either.
        if (open != std::string::npos && close != std::string::npos &&
            text.compare(open + 1, close - open - 1, BUSY_LOOP_NAME) == 0) {
            continue;
        }
        int parent = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) {
            children.emplace(parent, pid);
        }
    }
    closedir(proc);
    std::vector<pid_t> found;
    // Walks down from the root, which is not itself in the result; now_ns() adds it separately.
    std::vector<pid_t> next = {root};
    while (!next.empty()) {
        pid_t parent = next.back();
        next.pop_back();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            next.push_back(it->second);
        }
    }
    return found;
}

// User plus system time of the children waited for, in microsecond steps: 2 s and 5 us become
// 2000005000 ns.
std::int64_t reaped_ns() {
    rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ns = [](const timeval& t) {
        return std::int64_t{t.tv_sec} * 1000000000 + std::int64_t{t.tv_usec} * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

}  // namespace

CpuMeter::CpuMeter() : begun_(now_ns()) {}

std::int64_t CpuMeter::now_ns() {
    std::int64_t total = process_ns(getpid()) + reaped_ns();
    for (pid_t pid : descendants(getpid())) {
        total += process_ns(pid);
    }
    return total;
}

std::int64_t CpuMeter::elapsed_ns() const { return now_ns() - begun_; }

}  // namespace bench
