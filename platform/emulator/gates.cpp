// The two gates, carried out on the host for either processor, with the program's own
// argument block (its addresses are host addresses too); the result goes to EAX.
#include "host_call_guard.h"
#include "kernlib/service_calls.h"
#include "libc/lowlib_calls.h"
#include "machine.h"

namespace emulator {
namespace {

constexpr std::uint8_t FAR_CALL = 0x9A;
constexpr std::uint32_t FAR_CALL_LENGTH = 7;  // 9A, offset (4), selector (2)
constexpr std::uint32_t WORD = 4;

}  // namespace

// The far call lies just before its return address.
std::uint32_t Machine::call_site(const GateCall& call) {
    std::uint32_t back = call.return_address;
    std::uint8_t opcode = 0;
    if (back >= FAR_CALL_LENGTH && cpu_->read(back - FAR_CALL_LENGTH, &opcode, 1) &&
        opcode == FAR_CALL) {
        return back - FAR_CALL_LENGTH;
    }
    return back;
}

void Machine::carry_out(const GateCall& call) {
    int number = static_cast<int>(call.number);
    std::uint32_t block = call.block;
    bool kernel = call.gate == Gate::kernel;
    const char* gate_name = kernel ? "kernel" : "lowlib";
    int words = kernel ? kernlib::service_call_words(number) : libc::lowlib_call_words(number);
    const char* name = kernel ? kernlib::service_call_name(number) : libc::lowlib_call_name(number);
    std::uint32_t eip = call_site(call);
    // A number that no stub uses reaches the layer, which refuses it, without its words.
    if (words > 0 && !memory_->holds(block, static_cast<std::uint32_t>(words) * WORD)) {
        stop_with(argument_block_outside(gate_name, number, name, block, eip));
        return;
    }
    int* args = reinterpret_cast<int*>(std::uintptr_t{block});
    int first = words > 0 ? args[0] : 0;

    begin_host_call(gate_name, number, name, eip);
    int result = (kernel ? gates_.kernel : gates_.lowlib)(number, args);
    end_host_call();

    if (!kernel && number == libc::lowlib_fn::exit) {
        // The host layer normally ends the process itself.
        exit_status_ = first;
        cpu_->stop();
        return;
    }
    if (!kernel && number == libc::lowlib_fn::brk && result >= 0) {
        std::string error;
        if (!memory_->set_data_end(static_cast<std::uint32_t>(first), error)) {
            stop_with(loader_failure("brk: " + error, eip));
            return;
        }
    }
    cpu_->set_result(static_cast<std::uint32_t>(result));
}

}  // namespace emulator
