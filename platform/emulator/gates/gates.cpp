// The two gates, whichever processor runs the program: the far call that the processor
// reports goes to the gate layer (gate_call.h), with the program's own block (its
// addresses are host addresses too), and what the layer gives comes back as EAX, the end
// of the program or its fault.
#include "gates/gate_call.h"
#include "machine/machine.h"

namespace emulator {
namespace {

constexpr std::uint8_t FAR_CALL = 0x9A;
constexpr std::uint32_t FAR_CALL_LENGTH = 7;  // 9A, offset (4), selector (2)

}  // namespace

// The far call lies just before its return address.
std::uint32_t Machine::call_site(const FarCall& call) {
    std::uint32_t back = call.return_address;
    std::uint8_t opcode = 0;
    if (back >= FAR_CALL_LENGTH && cpu_->read(back - FAR_CALL_LENGTH, &opcode, 1) &&
        opcode == FAR_CALL) {
        return back - FAR_CALL_LENGTH;
    }
    return back;
}

void Machine::carry_out(const FarCall& far_call) {
    GateCall call = {far_call.gate == Gate::kernel, static_cast<int>(far_call.number),
                     far_call.block, call_site(far_call)};
    CallEnd end = carry_out_call(*memory_, gates_, call);
    switch (end.next) {
        case CallEnd::Next::resume:
            cpu_->set_result(end.result);
            break;
        case CallEnd::Next::exit:
            exit_status_ = end.status;
            cpu_->stop();
            break;
        case CallEnd::Next::stop:
            stop_with(std::move(end.fault));
            break;
    }
}

}  // namespace emulator
