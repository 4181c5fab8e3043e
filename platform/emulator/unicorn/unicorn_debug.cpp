// The emulator backend's controls for a debugger: registers as gdb numbers them,
// breakpoints as code hooks (the program's code is never written), runs of one
// instruction through the emulator's instruction count, and interrupts from another
// thread through uc_emu_stop, which unicorn allows there.
#include <cstring>

#include "machine/system_page.h"
#include "unicorn/unicorn_processor.h"

namespace emulator {
namespace {

using namespace gdb;

// unicorn's number for each of gdb's 32-bit registers; the x87 stack registers apart.
constexpr int word_registers[REGISTER_COUNT] = {
    UC_X86_REG_EAX,
    UC_X86_REG_ECX,
    UC_X86_REG_EDX,
    UC_X86_REG_EBX,
    UC_X86_REG_ESP,
    UC_X86_REG_EBP,
    UC_X86_REG_ESI,
    UC_X86_REG_EDI,
    UC_X86_REG_EIP,
    UC_X86_REG_EFLAGS,
    UC_X86_REG_CS,
    UC_X86_REG_SS,
    UC_X86_REG_DS,
    UC_X86_REG_ES,
    UC_X86_REG_FS,
    UC_X86_REG_GS,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    UC_X86_REG_FPCW,
    UC_X86_REG_FPSW,
    UC_X86_REG_FPTAG,
    UC_X86_REG_FCS,
    UC_X86_REG_FIP,
    UC_X86_REG_FDS,
    UC_X86_REG_FDP,
    UC_X86_REG_FOP,
};

// The flags that popf changes at privilege 3: the rest stay the loader's.
constexpr std::uint32_t PROGRAM_FLAGS = 0x00244DD5;

bool x87_stack_register(unsigned n) { return n >= ST0 && n <= ST7; }

// ST(i) is the physical register i places above the stack's top.
int physical_x87_register(unsigned n, std::uint32_t status) {
    unsigned top = (status >> 11) & 7;
    return UC_X86_REG_FP0 + static_cast<int>((top + (n - ST0)) & 7);
}

}  // namespace

RegisterFile UnicornProcessor::registers() {
    RegisterFile file = {};
    std::uint32_t status = reg(UC_X86_REG_FPSW);
    for (unsigned n = 0; n < REGISTER_COUNT; ++n) {
        std::uint8_t value[16] = {};
        int id = x87_stack_register(n) ? physical_x87_register(n, status) : word_registers[n];
        uc_reg_read(engine_.get(), id, value);
        std::memcpy(file.data() + register_offset(n), value, register_size(n));
    }
    return file;
}

bool UnicornProcessor::set_registers(const RegisterFile& file) {
    RegisterFile now = registers();
    // The segments are the loader's: a program cannot load others either.
    for (unsigned n : {CS, SS, DS, ES, FS, GS}) {
        if (register_word(file, n) != register_word(now, n)) {
            return false;
        }
    }
    std::uint32_t flags = (register_word(now, EFLAGS) & ~PROGRAM_FLAGS) |
                          (register_word(file, EFLAGS) & PROGRAM_FLAGS);
    std::uint32_t status = register_word(file, FSTAT);
    for (unsigned n = 0; n < REGISTER_COUNT; ++n) {
        if (n >= CS && n <= GS) {
            continue;
        }
        std::uint8_t value[16] = {};
        std::memcpy(value, file.data() + register_offset(n), register_size(n));
        if (n == EFLAGS) {
            std::memcpy(value, &flags, sizeof flags);
        }
        int id = x87_stack_register(n) ? physical_x87_register(n, status) : word_registers[n];
        uc_reg_write(engine_.get(), id, value);
    }
    return true;
}

bool UnicornProcessor::add_breakpoint(std::uint32_t address) {
    if (breakpoints_.count(address) != 0) {
        return true;
    }
    if (!mapped_with(address, 1, EXECUTE, 0)) {
        return false;
    }
    uc_hook hook;
    if (uc_hook_add(engine_.get(), &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_breakpoint),
                    this, address, address) != UC_ERR_OK) {
        return false;
    }
    breakpoints_[address] = hook;
    // Code translated before has no call to the hook.
    uc_ctl_remove_cache(engine_.get(), address, address + 1);
    return true;
}

void UnicornProcessor::remove_breakpoint(std::uint32_t address) {
    auto at = breakpoints_.find(address);
    if (at == breakpoints_.end()) {
        return;
    }
    uc_hook_del(engine_.get(), at->second);
    breakpoints_.erase(at);
    uc_ctl_remove_cache(engine_.get(), address, address + 1);
}

void UnicornProcessor::remove_breakpoints() {
    while (!breakpoints_.empty()) {
        remove_breakpoint(breakpoints_.begin()->first);
    }
}

void UnicornProcessor::set_stepping(bool one_instruction) {
    // unicorn counts a run's instructions with a hook of its own, which code translated
    // in a run without a count does not call: a step into it would run on.
    if (one_instruction && !stepping_one_) {
        uc_ctl_flush_tlb(engine_.get());
    }
    stepping_one_ = one_instruction;
}

void UnicornProcessor::interrupt_run() {
    interrupt_requested_ = true;
    uc_emu_stop(engine_.get());
}

bool UnicornProcessor::prepare_run(std::uint32_t start) {
    pause_ = Pause::none;
    breakpoint_hit_ = false;
    stop_requested_ = false;
    // A run that starts at a breakpoint executes its instruction.
    leaving_breakpoint_.reset();
    if (breakpoints_.count(start) != 0) {
        leaving_breakpoint_ = start;
    }
    if (interrupt_requested_.exchange(false)) {
        pause_ = Pause::interrupt;
        return false;
    }
    return true;
}

bool UnicornProcessor::breakpoint_ahead(std::uint32_t address) const {
    return breakpoints_.count(address) != 0 && leaving_breakpoint_ != address;
}

Pause UnicornProcessor::paused_at(std::uint32_t eip) {
    if (breakpoint_hit_) {
        return Pause::breakpoint;
    }
    if (interrupt_requested_.exchange(false)) {
        return Pause::interrupt;
    }
    if (stepping_one_ && eip != NEVER_EXECUTED) {
        return Pause::step;
    }
    return Pause::none;
}

void UnicornProcessor::on_breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t,
                                     void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    if (cpu.stepping_) {
        return;  // the steps that find a faulting instruction
    }
    if (cpu.leaving_breakpoint_ == address) {
        cpu.leaving_breakpoint_.reset();
        return;
    }
    cpu.breakpoint_hit_ = true;
    uc_emu_stop(uc);
}

}  // namespace emulator
