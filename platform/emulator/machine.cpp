/*
 * Runs a 32-bit program in a Unicorn engine and turns however it stops into an Outcome. load
 * builds the initial stack, then set_up opens the engine, fills memory, loads the registers and
 * hooks in the handlers. run then starts at the entry trampoline, whose far return drops to the
 * program. While it runs, the engine calls the static handlers with the Machine as user data; they
 * record a fault through stop_with, which also stops the engine. run reads the result from
 * exit_status_ and fault_, so a handler reports by setting state, not by returning it.
 */
#include "machine.h"

#include <cstring>

#include "system_page.h"

namespace emulator {
namespace {

// The processor's state at the entry: direction flag clear, interrupts off, no port
// access at privilege 3.
constexpr std::uint32_t ENTRY_EFLAGS = 0x2;

// Registered only so that the emulator keeps EIP exact at every memory access, which the
// fault messages name; the range, the last byte of the emulator's own page, is nothing a
// program uses.
void keep_eip_exact(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void*) {}
constexpr std::uint32_t UNUSED_BYTE = SYSTEM_PAGE + (PAGE_SIZE - 1);

constexpr unsigned MAX_INSTRUCTION_BYTES = 7;

}  // namespace

std::unique_ptr<Machine> Machine::load(const ProgramImage& image,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, Gates gates,
                                       std::string& error) {
    std::optional<InitialStack> stack = build_initial_stack(STACK_TOP, STACK_SIZE, args, env);
    if (!stack) {
        error = "the arguments and environment do not fit on the stack";
        return nullptr;
    }
    // The Machine must keep this address for life: add_hooks gives it to the engine as the
    // handlers' user data.
    std::unique_ptr<Machine> machine(new Machine);
    machine->gates_ = gates;
    if (!machine->set_up(image, *stack, error)) {
        return nullptr;
    }
    return machine;
}

Machine::~Machine() = default;

// The order matters: memory needs the engine, the entry frame needs the mapped stack, and the
// selectors need the descriptor table in the system page. On false, error holds the reason and
// load drops the half-built Machine.
bool Machine::set_up(const ProgramImage& image, const InitialStack& stack, std::string& error) {
    uc_engine* uc = nullptr;
    uc_err e = uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    if (e != UC_ERR_OK) {
        error = std::string("cannot start the emulator: ") + uc_strerror(e);
        return false;
    }
    engine_.reset(uc);
    memory_ = std::make_unique<GuestMemory>(uc);
    SystemPage page = make_system_page();
    if (!memory_->add_system_page(page, error) || !memory_->add_image(image, error) ||
        !memory_->add_stack(stack, error) || !memory_->add_error_page(error)) {
        return false;
    }

    // The entry's lret finds the task's EIP, CS, ESP and SS just below the initial stack.
    EntryFrame frame = {image.entry, TASK_CODE_SELECTOR, stack.esp, TASK_DATA_SELECTOR};
    // Four 32-bit words, so 16 bytes: with stack.esp at 0x1000 the frame starts at 0xFF0. Once
    // lret has popped them, the program starts with ESP at 0x1000 and the frame lies in free space
    // below it.
    std::uint32_t frame_address = stack.esp - sizeof frame;
    // A guest address serves directly as a host pointer, because the program's memory is mapped at
    // the same addresses in this process.
    std::memcpy(reinterpret_cast<void*>(std::uintptr_t{frame_address}), &frame, sizeof frame);

    // Set before the segment registers, since loading a selector looks up its descriptor in this
    // table.
    uc_x86_mmr table = {0, DESCRIPTOR_TABLE_ADDRESS, DESCRIPTOR_TABLE_LIMIT, 0};
    e = uc_reg_write(uc, UC_X86_REG_GDTR, &table);
    // CS and SS start with the entry's selectors and change in the lret; the data segments get the
    // task's at once, as lret loads none of them.
    struct {
        int id;
        std::uint32_t value;
    } const registers[] = {
        {UC_X86_REG_CS, ENTRY_CODE_SELECTOR}, {UC_X86_REG_SS, ENTRY_DATA_SELECTOR},
        {UC_X86_REG_DS, TASK_DATA_SELECTOR},  {UC_X86_REG_ES, TASK_DATA_SELECTOR},
        {UC_X86_REG_FS, TASK_DATA_SELECTOR},  {UC_X86_REG_GS, TASK_DATA_SELECTOR},
        {UC_X86_REG_ESP, frame_address},      {UC_X86_REG_EFLAGS, ENTRY_EFLAGS},
    };
    for (const auto& r : registers) {
        // After the first failure the remaining writes are skipped, so e still names that failure
        // below.
        if (e == UC_ERR_OK) {
            e = uc_reg_write(uc, r.id, &r.value);
        }
    }
    if (e != UC_ERR_OK) {
        error = std::string("cannot set up the processor: ") + uc_strerror(e);
        return false;
    }
    return add_hooks(error);
}

bool Machine::add_hooks(std::string& error) {
    uc_engine* uc = engine_.get();
    uc_hook hook;
    // Equal begin and end limit the hook to the trampoline's first address. The handle in hook is
    // overwritten by each registration, as no hook is removed singly.
    uc_err e = uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_kernel_gate), this,
                           KERNEL_TRAMPOLINE, KERNEL_TRAMPOLINE);
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_lowlib_gate), this,
                        LOWLIB_TRAMPOLINE, LOWLIB_TRAMPOLINE);
    }
    if (e == UC_ERR_OK) {
        // A begin above the end, here 1 and 0, is Unicorn's way to ask for every address.
        e = uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory),
                        this, 1, 0);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                        reinterpret_cast<void*>(keep_eip_exact), nullptr, UNUSED_BYTE, UNUSED_BYTE);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_INSN_INVALID,
                        reinterpret_cast<void*>(on_invalid_instruction), this, 1, 0);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0);
    }
    // The emulator carries these out (or skips them) instead of faulting at privilege 3.
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_port_input), this, 1, 0,
                        UC_X86_INS_IN);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_port_output), this, 1,
                        0, UC_X86_INS_OUT);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_syscall), this, 1, 0,
                        UC_X86_INS_SYSCALL);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(on_sysenter), this, 1, 0,
                        UC_X86_INS_SYSENTER);
    }
    if (e != UC_ERR_OK) {
        error = std::string("cannot hook the emulator: ") + uc_strerror(e);
        return false;
    }
    return true;
}

Outcome Machine::run() {
    // The two zeros mean no time limit and no instruction limit.
    uc_err e = uc_emu_start(engine_.get(), ENTRY_TRAMPOLINE, NEVER_EXECUTED, 0, 0);
    if (exit_status_) {
        return {true, *exit_status_, ""};
    }
    // A fault from a handler goes before e. After a refused write, for instance, uc_emu_start also
    // returns an error, and its general text would otherwise replace the precise message.
    if (!fault_) {
        std::uint32_t eip = reg(UC_X86_REG_EIP);
        fault_ = e != UC_ERR_OK
                     ? loader_failure(std::string("emulation failed: ") + uc_strerror(e), eip)
                     : ended_without_exit(eip);
    }
    return {false, fault_->status, fault_->message};
}

std::uint32_t Machine::reg(int id) {
    std::uint32_t value = 0;
    uc_reg_read(engine_.get(), id, &value);
    return value;
}

void Machine::set_reg(int id, std::uint32_t value) { uc_reg_write(engine_.get(), id, &value); }

CodeBytes Machine::code_bytes(std::uint32_t eip) {
    CodeBytes code;
    for (unsigned i = 0; i < MAX_INSTRUCTION_BYTES; ++i) {
        std::uint8_t b;
        // Read singly, so that an instruction close to the end of mapped memory still yields what
        // is there: 3 bytes before the end give 3 bytes, not none.
        if (uc_mem_read(engine_.get(), eip + i, &b, 1) != UC_ERR_OK) {
            break;
        }
        code.at.push_back(b);
    }
    std::uint8_t before[2];
    // Both bytes or neither. The test on eip keeps the subtraction from wrapping: 1 - 2 would give
    // 0xFFFFFFFF.
    if (eip >= 2 && uc_mem_read(engine_.get(), eip - 2, before, 2) == UC_ERR_OK) {
        code.before.assign(before, before + 2);
    }
    return code;
}

void Machine::stop_with(Fault fault) {
    // The first fault wins; a later one before the engine has stopped is dropped.
    if (!fault_) {
        fault_ = std::move(fault);
    }
    uc_emu_stop(engine_.get());
}

bool Machine::on_invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int,
                                std::int64_t, void* self) {
    Machine& m = *static_cast<Machine*>(self);
    Access access = Access::read;
    bool unmapped = true;
    // Reads of unmapped memory keep the initial values. UC_MEM_WRITE_PROT, for example, gives a
    // write with unmapped false: the page exists but forbids it.
    switch (type) {
        case UC_MEM_WRITE_UNMAPPED:
            access = Access::write;
            break;
        case UC_MEM_FETCH_UNMAPPED:
            access = Access::fetch;
            break;
        case UC_MEM_READ_PROT:
            unmapped = false;
            break;
        case UC_MEM_WRITE_PROT:
            access = Access::write;
            unmapped = false;
            break;
        case UC_MEM_FETCH_PROT:
            access = Access::fetch;
            unmapped = false;
            break;
        default:
            break;
    }
    m.stop_with(
        memory_fault(access, unmapped, static_cast<std::uint32_t>(address), m.reg(UC_X86_REG_EIP)));
    // False tells the engine that the access was not repaired; true would make it try again.
    return false;
}

bool Machine::on_invalid_instruction(uc_engine*, void* self) {
    Machine& m = *static_cast<Machine*>(self);
    std::uint32_t eip = m.reg(UC_X86_REG_EIP);
    m.stop_with(invalid_instruction(eip, m.code_bytes(eip)));
    return false;
}

void Machine::stop_at_instruction(const char* name) {
    std::uint32_t eip = reg(UC_X86_REG_EIP);
    stop_with(unsupported_instruction(name, eip));
}

std::uint32_t Machine::on_port_input(uc_engine*, std::uint32_t, int, void* self) {
    static_cast<Machine*>(self)->stop_at_instruction("port input (in)");
    // The engine needs some value for the instruction, but the fault is already recorded, so it
    // does not affect the outcome.
    return 0;
}

void Machine::on_port_output(uc_engine*, std::uint32_t, int, std::uint32_t, void* self) {
    static_cast<Machine*>(self)->stop_at_instruction("port output (out)");
}

void Machine::on_syscall(uc_engine*, void* self) {
    static_cast<Machine*>(self)->stop_at_instruction("a Linux system call (syscall)");
}

void Machine::on_sysenter(uc_engine*, void* self) {
    static_cast<Machine*>(self)->stop_at_instruction("a Linux system call (sysenter)");
}

// This hook returns nothing, so the stop request in stop_with is what ends the run.
void Machine::on_interrupt(uc_engine*, std::uint32_t number, void* self) {
    Machine& m = *static_cast<Machine*>(self);
    std::uint32_t eip = m.reg(UC_X86_REG_EIP);
    m.stop_with(interrupt(number, eip, m.code_bytes(eip)));
}

}  // namespace emulator
