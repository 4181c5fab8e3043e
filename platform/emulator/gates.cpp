// The two gates: a code hook on each trampoline carries the call out on the host, with
// the program's own argument block (its addresses are host addresses too), and leaves
// the result in EAX; the trampoline's lret then returns behind the far call.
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

void Machine::on_kernel_gate(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
    static_cast<Machine*>(self)->carry_out(Gate::kernel);
}

void Machine::on_lowlib_gate(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
    static_cast<Machine*>(self)->carry_out(Gate::lowlib);
}

// The far call's return address lies on the stack; the call itself just before it.
std::uint32_t Machine::call_site() {
    std::uint32_t back = 0;
    uc_mem_read(engine_.get(), reg(UC_X86_REG_ESP), &back, sizeof back);
    std::uint8_t opcode = 0;
    if (back >= FAR_CALL_LENGTH &&
        uc_mem_read(engine_.get(), back - FAR_CALL_LENGTH, &opcode, 1) == UC_ERR_OK &&
        opcode == FAR_CALL) {
        return back - FAR_CALL_LENGTH;
    }
    return back;
}

void Machine::carry_out(Gate gate) {
    int number = static_cast<int>(reg(UC_X86_REG_EAX));
    std::uint32_t block = reg(UC_X86_REG_EDX);
    bool kernel = gate == Gate::kernel;
    const char* gate_name = kernel ? "kernel" : "lowlib";
    int words = kernel ? kernlib::service_call_words(number) : libc::lowlib_call_words(number);
    const char* name = kernel ? kernlib::service_call_name(number) : libc::lowlib_call_name(number);
    std::uint32_t eip = call_site();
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
        uc_emu_stop(engine_.get());
        return;
    }
    if (!kernel && number == libc::lowlib_fn::brk && result >= 0) {
        std::string error;
        if (!memory_->set_data_end(static_cast<std::uint32_t>(first), error)) {
            stop_with(loader_failure("brk: " + error, eip));
            return;
        }
    }
    set_reg(UC_X86_REG_EAX, static_cast<std::uint32_t>(result));
}

}  // namespace emulator
