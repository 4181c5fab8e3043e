// The two gates of the unicorn machine: a code hook on each trampoline hands the call to
// the gate layer (gate_call.h), with the program's own block (its addresses are host
// addresses too), and leaves the result in EAX; the trampoline's lret then returns behind
// the far call.
#include "gate_call.h"
#include "machine.h"

namespace emulator {
namespace {

constexpr std::uint8_t FAR_CALL = 0x9A;
constexpr std::uint32_t FAR_CALL_LENGTH = 7;  // 9A, offset (4), selector (2)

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
    GateCall call = {gate == Gate::kernel, static_cast<int>(reg(UC_X86_REG_EAX)),
                     reg(UC_X86_REG_EDX), call_site()};
    CallEnd end = carry_out_call(*memory_, gates_, call);
    switch (end.next) {
        case CallEnd::Next::resume:
            set_reg(UC_X86_REG_EAX, end.result);
            break;
        case CallEnd::Next::exit:
            exit_status_ = end.status;
            uc_emu_stop(engine_.get());
            break;
        case CallEnd::Next::stop:
            stop_with(std::move(end.fault));
            break;
    }
}

}  // namespace emulator
