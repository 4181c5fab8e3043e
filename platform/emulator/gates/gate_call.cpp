#include "gates/gate_call.h"

#include <cerrno>
#include <cstring>

#include "call_words.h"
#include "faults/host_call_guard.h"
#include "gates/call_ranges.h"
#include "kernlib/service_calls.h"
#include "libc/lowlib_calls.h"

namespace emulator {
namespace {

constexpr std::uint32_t WORD = 4;
constexpr std::uint32_t MESSAGE_LIMIT = call_words::MAX_MESSAGE;

void* host(std::uint32_t address) { return reinterpret_cast<void*>(std::uintptr_t{address}); }

int word_of(const void* p) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(p)); }

// Where the host kernel stores what a call gives back, before it goes to the program: a
// room for each range, as large as anything the kernel's answer can carry. A call is
// carried out to its end before the next one, so these serve every call.
alignas(8) char rooms[MAX_NAMED_RANGES][MESSAGE_LIMIT];

struct Stored {
    std::uint32_t to;  // the program's address
    char* from;
    std::uint32_t size;
    Extent extent;
};

// The ranges that a kernel call writes are handed to the backend as the loader's own.
int redirect_stores(const CallRanges& ranges, int* words, Stored* stored) {
    int count = 0;
    for (int i = 0; i < ranges.count; ++i) {
        const NamedRange& r = ranges.ranges[i];
        // A range larger than any answer cannot be the kernel's to fill (none is today);
        // it is the program's, checked, and goes straight.
        if (r.need != Need::write || r.size > MESSAGE_LIMIT) {
            continue;
        }
        char* room = rooms[i];
        if (r.extent != Extent::message) {
            std::memset(room, 0, r.size);
        }
        stored[count++] = {static_cast<std::uint32_t>(words[r.word]), room, r.size, r.extent};
        words[r.word] = word_of(room);
    }
    return count;
}

// After a call that succeeded: all of it to the program, or nothing when a message does
// not fit where the program wanted it.
bool deliver_stores(const ProgramMemory& memory, Stored* stored, int count) {
    for (int i = 0; i < count; ++i) {
        if (stored[i].extent == Extent::message && i + 1 < count) {
            int length = 0;
            std::memcpy(&length, stored[i + 1].from, sizeof length);
            stored[i].size = length < 0 ? 0
                             : static_cast<std::uint32_t>(length) > MESSAGE_LIMIT
                                 ? MESSAGE_LIMIT
                                 : static_cast<std::uint32_t>(length);
        }
        if (!memory.allows(stored[i].to, stored[i].size, Need::write)) {
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        std::memcpy(host(stored[i].to), stored[i].from, stored[i].size);
    }
    return true;
}

int refuse(const ProgramMemory& memory, bool kernel) {
    if (kernel) {
        return kernlib::E_MACV;
    }
    // As the layer fails a call: its negated error number in the error word too.
    if (memory.allows(libc::ERROR_WORD_ADDRESS, WORD, Need::write)) {
        int value = -EFAULT;
        std::memcpy(host(libc::ERROR_WORD_ADDRESS), &value, sizeof value);
    }
    return -EFAULT;
}

CallEnd resume(int result) {
    return {CallEnd::Next::resume, static_cast<std::uint32_t>(result), 0, {}};
}
CallEnd stop(Fault fault) { return {CallEnd::Next::stop, 0, fault.status, std::move(fault)}; }

}  // namespace

CallEnd carry_out_call(ProgramMemory& memory, const Gates& gates, const GateCall& call) {
    const char* gate_name = call.kernel ? "kernel" : "lowlib";
    int count = call.kernel ? kernlib::service_call_words(call.number)
                            : libc::lowlib_call_words(call.number);
    const char* name =
        call.kernel ? kernlib::service_call_name(call.number) : libc::lowlib_call_name(call.number);
    // A number that no stub uses reaches the layer, which refuses it, without its words.
    if (count > 0 &&
        !memory.allows(call.block, static_cast<std::uint32_t>(count) * WORD, Need::read)) {
        return stop(argument_block_outside(gate_name, call.number, name, call.block, call.eip));
    }
    // Copied bytewise: the program may put its block at any address.
    int words[MAX_CALL_WORDS] = {};
    if (count > 0) {
        std::memcpy(words, host(call.block), static_cast<std::size_t>(count) * WORD);
    }

    CallRanges ranges = call.kernel ? kernel_call_ranges(call.number, words)
                                    : lowlib_call_ranges(call.number, words);
    for (int i = 0; i < ranges.count; ++i) {
        if (!range_allowed(memory, ranges.ranges[i], words)) {
            return resume(refuse(memory, call.kernel));
        }
    }
    Stored stored[MAX_NAMED_RANGES];
    int stores = call.kernel ? redirect_stores(ranges, words, stored) : 0;

    begin_host_call(gate_name, call.number, name, call.eip);
    int result = (call.kernel ? gates.kernel : gates.lowlib)(call.number, words);
    end_host_call();

    if (call.kernel) {
        if (result == kernlib::E_OK && !deliver_stores(memory, stored, stores)) {
            result = kernlib::E_MACV;
        }
        return resume(result);
    }
    call_words::Properties properties = call_words::lowlib_properties(call.number);
    if (properties.ends_task) {
        // The host layer normally ends the process itself.
        return {CallEnd::Next::exit, 0, words[0], {}};
    }
    if (properties.data_end_word >= 0 && result >= 0) {
        std::string error;
        if (!memory.set_data_end(static_cast<std::uint32_t>(words[properties.data_end_word]),
                                 error)) {
            return stop(loader_failure(std::string(name) + ": " + error, call.eip));
        }
    }
    return resume(result);
}

}  // namespace emulator
