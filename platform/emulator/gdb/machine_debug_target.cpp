#include "gdb/machine_debug_target.h"

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstring>

#include "machine/guest_layout.h"
#include "machine/system_page.h"

namespace emulator {
namespace {

using gdb::Stop;

constexpr int SIGNAL_STATUS_BASE = 128;

bool on_system_page(std::uint32_t eip) { return eip >= SYSTEM_PAGE; }

void* host(std::uint32_t address) { return reinterpret_cast<void*>(std::uintptr_t{address}); }

}  // namespace

std::unique_ptr<MachineDebugTarget> MachineDebugTarget::attach(Machine& machine,
                                                               std::string& error) {
    DebugProcessor* cpu = machine.cpu_->debugger();
    if (cpu == nullptr) {
        error = "this backend cannot be debugged";
        return nullptr;
    }
    std::unique_ptr<MachineDebugTarget> target(new MachineDebugTarget(machine, *cpu));
    // The entry's far return leaves the program at its first instruction, at privilege 3.
    cpu->set_stepping(true);
    Stop first = target->run_part();
    cpu->set_stepping(false);
    if (first.kind != Stop::Kind::signal || first.value != SIGTRAP) {
        error = "the program does not reach its first instruction";
        return nullptr;
    }
    return target;
}

gdb::RegisterFile MachineDebugTarget::registers() { return cpu_.registers(); }

bool MachineDebugTarget::set_registers(const gdb::RegisterFile& file) {
    return cpu_.set_registers(file);
}

std::uint32_t MachineDebugTarget::read_memory(std::uint32_t address, std::uint32_t size,
                                              std::uint8_t* to) {
    // Page by page, as the program's memory is mapped: what lies before the first page
    // that it may not read.
    std::uint32_t done = 0;
    while (done < size) {
        std::uint32_t at = address + done;
        std::uint32_t chunk = std::min(size - done, PAGE_SIZE - (at & (PAGE_SIZE - 1)));
        if (at < address || !machine_.memory_->allows(at, chunk, Need::read)) {
            break;
        }
        std::memcpy(to + done, host(at), chunk);
        done += chunk;
    }
    return done;
}

bool MachineDebugTarget::write_memory(std::uint32_t address, const std::uint8_t* from,
                                      std::uint32_t size) {
    if (!machine_.memory_->allows(address, size, Need::write)) {
        return false;
    }
    std::memcpy(host(address), from, size);
    return true;
}

bool MachineDebugTarget::add_breakpoint(std::uint32_t address) {
    return cpu_.add_breakpoint(address);
}

void MachineDebugTarget::remove_breakpoint(std::uint32_t address) {
    cpu_.remove_breakpoint(address);
}

void MachineDebugTarget::interrupt() { cpu_.interrupt_run(); }

Stop MachineDebugTarget::resume(bool step, int signal) {
    if (signal != 0) {
        // Every signal that stops a program here ends it by default: the fault it stands
        // at, with its message, or another signal given on.
        const std::optional<Fault>& fault = machine_.fault_;
        if (fault && fault->status == SIGNAL_STATUS_BASE + signal) {
            ended_ = Outcome{false, fault->status, machine_.message_of(*fault)};
        } else {
            ended_ = Outcome{false, SIGNAL_STATUS_BASE + signal, ""};
        }
        return {Stop::Kind::terminated, signal};
    }
    // At a fault, the instruction runs again.
    machine_.fault_.reset();
    cpu_.set_stepping(step);
    Stop stop = run_part();
    // A step that ends on a gate's trampoline goes on until the call is made and the
    // program stands behind its far call; so does an interrupt there.
    cpu_.set_stepping(true);
    while (stop.kind == Stop::Kind::signal && !stop.breakpoint &&
           (stop.value == SIGTRAP || stop.value == SIGINT) &&
           on_system_page(gdb::register_word(cpu_.registers(), gdb::EIP))) {
        int reason = stop.value;
        stop = run_part();
        if (stop.kind == Stop::Kind::signal && stop.value == SIGTRAP) {
            stop.value = reason;
        }
    }
    cpu_.set_stepping(false);
    return stop;
}

Stop MachineDebugTarget::run_part() {
    std::optional<Fault> fault = machine_.cpu_->run(machine_);
    if (machine_.exit_status_) {
        ended_ = Outcome{true, *machine_.exit_status_, ""};
        return {Stop::Kind::exited, *machine_.exit_status_};
    }
    Pause pause = cpu_.pause();
    if (!machine_.fault_ && !fault && pause != Pause::none) {
        return {Stop::Kind::signal, pause == Pause::interrupt ? SIGINT : SIGTRAP,
                pause == Pause::breakpoint};
    }
    if (!machine_.fault_) {
        machine_.fault_ = fault ? std::move(*fault) : loader_failure("the processor stopped", 0);
    }
    return stop_at_fault();
}

Stop MachineDebugTarget::stop_at_fault() {
    const Fault& fault = *machine_.fault_;
    gdb::RegisterFile file = cpu_.registers();
    // A gate call that fails on the trampoline: the program stands at its far call, with
    // the ESP that the far call left on the gates' stack.
    if (on_system_page(gdb::register_word(file, gdb::EIP)) && !on_system_page(fault.eip)) {
        std::uint32_t esp = 0;
        machine_.cpu_->read(gdb::register_word(file, gdb::ESP) + offsetof(EntryFrame, esp), &esp,
                            sizeof esp);
        gdb::set_register_word(file, gdb::ESP, esp);
    }
    gdb::set_register_word(file, gdb::EIP, fault.eip);
    cpu_.set_registers(file);
    return {Stop::Kind::signal, fault.status - SIGNAL_STATUS_BASE};
}

Outcome MachineDebugTarget::detach() {
    cpu_.remove_breakpoints();
    cpu_.set_stepping(false);
    machine_.fault_.reset();
    return machine_.run();
}

}  // namespace emulator
