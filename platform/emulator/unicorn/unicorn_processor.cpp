#include "unicorn/unicorn_processor.h"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "machine/system_page.h"

namespace emulator {
namespace {

// The processor's state at the entry, as a task at privilege 3 has it: direction flag
// clear, interrupts on (none come), no port access.
constexpr std::uint32_t ENTRY_EFLAGS = 0x202;

// The task register's hidden part: present, a 32-bit task state.
constexpr std::uint32_t TASK_STATE_FLAGS = 0x8900;

// Each code hook that fires looks at every other one: the program's string copies and
// gate calls beyond these are left to the emulator.
constexpr std::size_t MAX_COPY_SITES = 64;
constexpr std::size_t MAX_CALL_SITES = 64;

// The longest rep movs: the operand-size prefix, rep and the opcode.
constexpr std::uint32_t MAX_REP_MOVS_LENGTH = 3;

void* host(std::uint32_t address) { return reinterpret_cast<void*>(std::uintptr_t{address}); }

// unicorn 2.0.1 aborts while it translates a far call or jump with a register operand
// (ff /3, ff /5 with mod 3), which the processor refuses as invalid: the abort comes
// back here.
sigjmp_buf* translation_abort = nullptr;

void on_abort(int signal) {
    if (translation_abort != nullptr) {
        siglongjmp(*translation_abort, 1);
    }
    // An abort of the loader itself ends it as an abort does.
    ::signal(signal, SIG_DFL);
    raise(signal);
}

bool far_transfer_with_register(const std::uint8_t* at) {
    std::uint8_t reg = (at[1] >> 3) & 7;
    return at[0] == 0xFF && (at[1] >> 6) == 3 && (reg == 3 || reg == 5);
}

}  // namespace

std::unique_ptr<Processor> UnicornProcessor::create(std::string& error) {
    std::unique_ptr<UnicornProcessor> cpu(new UnicornProcessor);
    if (!cpu->set_up(error)) {
        return nullptr;
    }
    return cpu;
}

UnicornProcessor::~UnicornProcessor() {
    if (quiet_ != nullptr) {
        std::fclose(quiet_);
    }
}

bool UnicornProcessor::set_up(std::string& error) {
    uc_engine* uc = nullptr;
    uc_err e = uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    if (e != UC_ERR_OK) {
        error = std::string("cannot start the emulator: ") + uc_strerror(e);
        return false;
    }
    engine_.reset(uc);
    SystemPage page = make_system_page();
    e = uc_mem_map(uc, SYSTEM_PAGE, PAGE_SIZE, UC_PROT_READ | UC_PROT_EXEC);
    if (e == UC_ERR_OK) {
        e = uc_mem_write(uc, SYSTEM_PAGE, &page, sizeof page);
    }
    if (e == UC_ERR_OK) {
        e = uc_mem_map(uc, GATE_STACK_PAGE, PAGE_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    }
    if (e != UC_ERR_OK) {
        error = std::string("the emulator cannot map its own page: ") + uc_strerror(e);
        return false;
    }
    return add_hooks(error);
}

bool UnicornProcessor::map(std::uint32_t start, std::uint32_t size, std::uint32_t permissions,
                           std::string& error) {
    std::uint32_t perms = ((permissions & READ) != 0 ? UC_PROT_READ : 0) |
                          ((permissions & WRITE) != 0 ? UC_PROT_WRITE : 0) |
                          ((permissions & EXECUTE) != 0 ? UC_PROT_EXEC : 0);
    uc_err e = uc_mem_map_ptr(engine_.get(), start, size, perms,
                              reinterpret_cast<void*>(std::uintptr_t{start}));
    if (e != UC_ERR_OK) {
        char range[48];
        std::snprintf(range, sizeof range, "0x%08x to 0x%08x", start, start + (size - 1));
        error = std::string("the emulator cannot map ") + range + ": " + uc_strerror(e);
        return false;
    }
    mappings_.push_back({start, size, permissions});
    if ((permissions & EXECUTE) == 0) {
        return true;
    }
    // Code that the program can rewrite may no longer be what was found there: each of
    // its instructions is looked at as it runs.
    if ((permissions & WRITE) != 0) {
        uc_hook hook;
        e = uc_hook_add(engine_.get(), &hook, UC_HOOK_CODE,
                        reinterpret_cast<void*>(on_writable_code), this, start, start + (size - 1));
        if (e != UC_ERR_OK) {
            error = std::string("cannot hook the emulator: ") + uc_strerror(e);
            return false;
        }
        writable_code_hooks_.push_back({start, size, hook});
        return true;
    }
    return hook_program_code(start, size, error);
}

void UnicornProcessor::unmap(std::uint32_t start, std::uint32_t size) {
    uc_mem_unmap(engine_.get(), start, size);
    auto inside = [&](std::uint32_t address) { return address - start < size; };
    std::erase_if(mappings_, [&](const Mapping& m) { return inside(m.start); });
    auto unhook = [&](const auto& c) {
        if (!inside(c.site.address)) {
            return false;
        }
        uc_hook_del(engine_.get(), c.hook);
        return true;
    };
    std::erase_if(copy_sites_, unhook);
    std::erase_if(call_sites_, unhook);
    std::erase_if(writable_code_hooks_, [&](const WritableCode& w) {
        if (!inside(w.start)) {
            return false;
        }
        uc_hook_del(engine_.get(), w.hook);
        return true;
    });
}

bool UnicornProcessor::hook_program_code(std::uint32_t start, std::uint32_t size,
                                         std::string& error) {
    uc_engine* uc = engine_.get();
    uc_err e = UC_ERR_OK;
    auto hook_at = [&](std::uint32_t address, auto callback, uc_hook& hook) {
        if (e == UC_ERR_OK) {
            e = uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(callback), this,
                            address, address);
        }
        return e == UC_ERR_OK;
    };
    // The loader has put the code bytes there before it maps them.
    const auto* code = static_cast<const std::uint8_t*>(host(start));
    for (const StringCopySite& site :
         find_string_copies(code, size, start, MAX_COPY_SITES - copy_sites_.size())) {
        CopySite c = {site, 0};
        if (hook_at(site.address, on_string_copy, c.hook)) {
            copy_sites_.push_back(c);
        }
    }
    for (const GateCallSite& site :
         find_gate_calls(code, size, start, MAX_CALL_SITES - call_sites_.size())) {
        CallSite c = {site, 0};
        if (hook_at(site.address, on_gate_call_site, c.hook)) {
            call_sites_.push_back(c);
        }
    }
    if (e != UC_ERR_OK) {
        error = std::string("cannot hook the emulator: ") + uc_strerror(e);
        return false;
    }
    auto by_address = [](const auto& a, const auto& b) { return a.site.address < b.site.address; };
    std::sort(copy_sites_.begin(), copy_sites_.end(), by_address);
    std::sort(call_sites_.begin(), call_sites_.end(), by_address);
    return true;
}

bool UnicornProcessor::mapped_with(std::uint32_t start, std::uint32_t size, std::uint32_t need,
                                   std::uint32_t refuse) const {
    std::uint64_t at = start;
    std::uint64_t end = at + size;
    // Mapping by mapping: adjacent ones make one range.
    while (at < end) {
        std::uint64_t reached = at;
        for (const Mapping& m : mappings_) {
            if (at >= m.start && at < std::uint64_t{m.start} + m.size &&
                (m.permissions & need) == need && (m.permissions & refuse) == 0) {
                reached = std::uint64_t{m.start} + m.size;
            }
        }
        if (reached == at) {
            return false;
        }
        at = reached;
    }
    return true;
}

void UnicornProcessor::copy_at_site(std::uint32_t address) {
    auto site =
        std::lower_bound(copy_sites_.begin(), copy_sites_.end(), address,
                         [](const CopySite& c, std::uint32_t a) { return c.site.address < a; });
    if (site != copy_sites_.end() && site->site.address == address) {
        copy_at_once(site->site.element);
    }
}

void UnicornProcessor::copy_in_writable_code(std::uint32_t address) {
    // Only a rep movs at this very address: the emulator would copy its elements one
    // after the other and, when they overwrite the instruction itself, go on with what
    // they wrote before the copy is done.
    std::uint8_t code[MAX_REP_MOVS_LENGTH];
    std::uint32_t size = 0;
    while (size < sizeof code && mapped_with(address + size, 1, READ, 0)) {
        ++size;
    }
    if (size == 0) {
        return;
    }
    std::memcpy(code, host(address), size);
    std::vector<StringCopySite> sites = find_string_copies(code, size, address, 1);
    if (!sites.empty() && sites[0].address == address) {
        copy_at_once(sites[0].element);
    }
}

void UnicornProcessor::copy_at_once(std::uint8_t element) {
    int ids[] = {UC_X86_REG_ECX,    UC_X86_REG_ESI, UC_X86_REG_EDI,
                 UC_X86_REG_EFLAGS, UC_X86_REG_DS,  UC_X86_REG_ES};
    std::uint32_t values[std::size(ids)] = {};
    void* to[std::size(ids)];
    for (std::size_t i = 0; i < std::size(ids); ++i) {
        to[i] = &values[i];
    }
    if (uc_reg_read_batch(engine_.get(), ids, to, static_cast<int>(std::size(ids))) != UC_ERR_OK) {
        return;
    }
    constexpr std::uint32_t DIRECTION_FLAG = 0x400;
    StringCopyRegisters before = {values[0], values[1], values[2],
                                  (values[3] & DIRECTION_FLAG) != 0};
    // The flat segments only: any other is the emulator's to check.
    if (values[4] != TASK_DATA_SELECTOR || values[5] != TASK_DATA_SELECTOR) {
        return;
    }
    std::optional<BlockCopy> copy = plan_string_copy(before, element);
    if (!copy || !mapped_with(copy->from, copy->size, READ, 0) ||
        !mapped_with(copy->to, copy->size, WRITE, 0)) {
        return;
    }
    std::memmove(host(copy->to), host(copy->from), copy->size);
    // Code that the emulator has translated from those bytes is stale now; the
    // instruction that runs goes on as it is, as the processor's does.
    if (!mapped_with(copy->to, copy->size, 0, EXECUTE)) {
        std::uint64_t end = std::uint64_t{copy->to} + copy->size;
        uc_ctl_remove_cache(engine_.get(), copy->to, end);
    }
    values[0] = copy->after.ecx;
    values[1] = copy->after.esi;
    values[2] = copy->after.edi;
    uc_reg_write_batch(engine_.get(), ids, to, 3);
}

bool UnicornProcessor::enter(std::uint32_t eip, std::uint32_t esp, std::string& error) {
    uc_engine* uc = engine_.get();
    // The entry's lret finds the task's EIP, CS, ESP and SS just below the initial stack.
    EntryFrame frame = {eip, TASK_CODE_SELECTOR, esp, TASK_DATA_SELECTOR};
    std::uint32_t frame_address = esp - sizeof frame;
    uc_err e = uc_mem_write(uc, frame_address, &frame, sizeof frame);

    uc_x86_mmr table = {0, DESCRIPTOR_TABLE_ADDRESS, DESCRIPTOR_TABLE_LIMIT, 0};
    if (e == UC_ERR_OK) {
        e = uc_reg_write(uc, UC_X86_REG_GDTR, &table);
    }
    uc_x86_mmr task = {0, TASK_STATE_ADDRESS, TASK_STATE_LIMIT, TASK_STATE_FLAGS};
    if (e == UC_ERR_OK) {
        e = uc_reg_write(uc, UC_X86_REG_TR, &task);
    }
    struct {
        int id;
        std::uint32_t value;
    } const registers[] = {
        {UC_X86_REG_CS, ENTRY_CODE_SELECTOR}, {UC_X86_REG_SS, ENTRY_DATA_SELECTOR},
        {UC_X86_REG_DS, TASK_DATA_SELECTOR},  {UC_X86_REG_ES, TASK_DATA_SELECTOR},
        {UC_X86_REG_FS, TASK_DATA_SELECTOR},  {UC_X86_REG_GS, TASK_DATA_SELECTOR},
        {UC_X86_REG_ESP, frame_address},      {UC_X86_REG_EFLAGS, ENTRY_EFLAGS},
        {UC_X86_REG_EIP, ENTRY_TRAMPOLINE},
    };
    for (const auto& r : registers) {
        if (e == UC_ERR_OK) {
            e = uc_reg_write(uc, r.id, &r.value);
        }
    }
    if (e != UC_ERR_OK) {
        error = std::string("cannot set up the processor: ") + uc_strerror(e);
        return false;
    }
    return true;
}

bool UnicornProcessor::add_hooks(std::string& error) {
    uc_engine* uc = engine_.get();
    uc_hook hook;
    uc_err e = uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_kernel_gate), this,
                           KERNEL_TRAMPOLINE, KERNEL_TRAMPOLINE);
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_lowlib_gate), this,
                        LOWLIB_TRAMPOLINE, LOWLIB_TRAMPOLINE);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid_memory),
                        this, 1, 0);
    }
    if (e == UC_ERR_OK) {
        e = uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0);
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

std::optional<Fault> UnicornProcessor::run(GateHandler& handler) {
    // A debugger runs the program again after each stop, from where it stands.
    fault_.reset();
    memory_fault_.reset();
    std::uint32_t start = reg(UC_X86_REG_EIP);
    if (!prepare_run(start)) {
        return std::nullopt;
    }
    handler_ = &handler;
    sigjmp_buf aborted;
    struct sigaction action = {}, before = {};
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &before);
    uc_err e = UC_ERR_OK;
    if (quiet_ == nullptr) {
        // A stream without a descriptor: the program's descriptors stay as they were.
        cookie_io_functions_t discard = {};
        discard.write = [](void*, const char*, std::size_t size) -> ssize_t {
            return static_cast<ssize_t>(size);
        };
        quiet_ = fopencookie(nullptr, "w", discard);
    }
    loud_ = stderr;
    bool translation_aborted = sigsetjmp(aborted, 1) != 0;
    if (!translation_aborted) {
        translation_abort = &aborted;
        if (quiet_ != nullptr) {
            stderr = quiet_;
        }
        e = uc_emu_start(engine_.get(), start, NEVER_EXECUTED, 0, stepping_one_ ? 1 : 0);
    }
    stderr = loud_;
    translation_abort = nullptr;
    sigaction(SIGABRT, &before, nullptr);
    handler_ = nullptr;

    std::uint32_t eip = reg(UC_X86_REG_EIP);
    if (translation_aborted) {
        // The engine is left as the abort left it; nothing runs on it any more.
        return translation_failed(eip);
    }
    if (memory_fault_ && !fault_) {
        MemoryFault f = *memory_fault_;
        std::uint32_t at = f.access == Access::fetch ? eip : faulting_instruction(f, eip);
        fault_ = memory_fault(f.access, f.unmapped, f.address, at);
        // A debugger shows the program before the faulting instruction.
        uc_reg_write(engine_.get(), UC_X86_REG_EIP, &at);
    }
    if (!fault_ && e != UC_ERR_OK) {
        fault_ = loader_failure(std::string("emulation failed: ") + uc_strerror(e), eip);
    }
    if (!fault_ && !stop_requested_) {
        pause_ = paused_at(eip);
        if (pause_ != Pause::none) {
            return std::nullopt;
        }
    }
    // Unless a handler stopped it.
    return fault_ ? fault_ : ended_without_exit(eip);
}

std::optional<Fault> UnicornProcessor::translation_failed(std::uint32_t block_start) {
    // The first far transfer with a register operand from the block's start.
    std::uint8_t code[2];
    for (std::uint32_t at = block_start; at - block_start < PAGE_SIZE; ++at) {
        if (!read(at, code, sizeof code)) {
            break;
        }
        if (far_transfer_with_register(code)) {
            CodeBytes bytes;
            std::uint8_t b;
            for (std::uint32_t i = 0; i < 7 && read(at + i, &b, 1); ++i) {
                bytes.at.push_back(b);
            }
            return invalid_instruction(at, bytes);
        }
    }
    return loader_failure("the emulator failed to translate the program's code", block_start);
}

void UnicornProcessor::set_result(std::uint32_t eax) {
    uc_reg_write(engine_.get(), UC_X86_REG_EAX, &eax);
}

void UnicornProcessor::stop() {
    stop_requested_ = true;
    uc_emu_stop(engine_.get());
}

bool UnicornProcessor::read(std::uint32_t address, void* to, std::uint32_t size) {
    // The program's memory is the host memory at the same address; the emulator's own
    // page is the emulator's.
    if (mapped_with(address, size, READ, 0)) {
        std::memcpy(to, host(address), size);
        return true;
    }
    return uc_mem_read(engine_.get(), address, to, size) == UC_ERR_OK;
}

std::uint32_t UnicornProcessor::general_register(unsigned number) {
    static constexpr int ids[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                  UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    return reg(ids[number & 7]);
}

std::uint32_t UnicornProcessor::reg(int id) {
    std::uint32_t value = 0;
    uc_reg_read(engine_.get(), id, &value);
    return value;
}

void UnicornProcessor::stop_with(Fault fault) {
    if (!fault_) {
        fault_ = std::move(fault);
    }
    stop();
}

void UnicornProcessor::on_gate(Gate gate) {
    if (stepping_) {
        stop();
        return;
    }
    int ids[] = {UC_X86_REG_ESP, UC_X86_REG_EAX, UC_X86_REG_EDX};
    std::uint32_t esp = 0, eax = 0, edx = 0;
    void* values[] = {&esp, &eax, &edx};
    uc_reg_read_batch(engine_.get(), ids, values, static_cast<int>(std::size(ids)));
    // The far call's return address lies on the stack.
    std::uint32_t back = 0;
    read(esp, &back, sizeof back);
    std::uint8_t before[2];
    // A far call with a register operand that unicorn carried out with a stale address.
    if (back >= 2 && read(back - 2, before, 2) && far_transfer_with_register(before)) {
        CodeBytes code;
        code.at = {before[0], before[1]};
        stop_with(invalid_instruction(back - 2, code));
        return;
    }
    // The trampoline's lret then returns to privilege 3 behind the far call (a debugger's
    // step goes on through it).
    hand_over({gate, eax, edx, back});
}

void UnicornProcessor::hand_over(const FarCall& call) {
    // The host side's own words and aborts are its own.
    std::FILE* quiet = stderr;
    sigjmp_buf* abort_target = translation_abort;
    stderr = loud_;
    translation_abort = nullptr;
    handler_->carry_out(call);
    translation_abort = abort_target;
    stderr = quiet;
}

void UnicornProcessor::call_at_site(std::uint32_t address) {
    auto site =
        std::lower_bound(call_sites_.begin(), call_sites_.end(), address,
                         [](const CallSite& c, std::uint32_t a) { return c.site.address < a; });
    if (site == call_sites_.end() || site->site.address != address) {
        return;
    }
    // The gate leads into privilege 0: the far call stores nothing on the program's stack,
    // and cannot fault there.
    int ids[] = {UC_X86_REG_EAX, UC_X86_REG_EDX};
    std::uint32_t eax = 0, edx = 0;
    void* values[] = {&eax, &edx};
    if (uc_reg_read_batch(engine_.get(), ids, values, static_cast<int>(std::size(ids))) !=
        UC_ERR_OK) {
        return;
    }
    std::uint32_t back = address + DIRECT_FAR_CALL_LENGTH;
    stop_requested_ = false;
    hand_over({site->site.gate, eax, edx, back});
    // The emulator leaves the current block when EIP is written and goes on there.
    if (!stop_requested_) {
        uc_reg_write(engine_.get(), UC_X86_REG_EIP, &back);
    }
}

void UnicornProcessor::on_kernel_gate(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
    static_cast<UnicornProcessor*>(self)->on_gate(Gate::kernel);
}

void UnicornProcessor::on_lowlib_gate(uc_engine*, std::uint64_t, std::uint32_t, void* self) {
    static_cast<UnicornProcessor*>(self)->on_gate(Gate::lowlib);
}

void UnicornProcessor::on_gate_call_site(uc_engine*, std::uint64_t address, std::uint32_t,
                                         void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    // A step names the instruction that faults, which the emulator's own far call does.
    if (!cpu.stepping_ && !cpu.breakpoint_ahead(static_cast<std::uint32_t>(address))) {
        cpu.call_at_site(static_cast<std::uint32_t>(address));
    }
}

void UnicornProcessor::on_string_copy(uc_engine*, std::uint64_t address, std::uint32_t,
                                      void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    // A step names the instruction that faults: the emulator's own copy does.
    if (!cpu.stepping_ && !cpu.breakpoint_ahead(static_cast<std::uint32_t>(address))) {
        cpu.copy_at_site(static_cast<std::uint32_t>(address));
    }
}

void UnicornProcessor::on_writable_code(uc_engine*, std::uint64_t address, std::uint32_t,
                                        void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    if (!cpu.stepping_ && !cpu.breakpoint_ahead(static_cast<std::uint32_t>(address))) {
        cpu.copy_in_writable_code(static_cast<std::uint32_t>(address));
    }
}

bool UnicornProcessor::on_invalid_memory(uc_engine*, uc_mem_type type, std::uint64_t address, int,
                                         std::int64_t, void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    Access access = Access::read;
    bool unmapped = true;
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
    // Only the first: the rest of the block may go on before the emulation stops.
    if (!cpu.memory_fault_) {
        cpu.memory_fault_ = MemoryFault{access, unmapped, static_cast<std::uint32_t>(address)};
        cpu.fault_instruction_ = cpu.last_instruction_;
    }
    cpu.stop();
    return false;
}

bool UnicornProcessor::on_invalid_instruction(uc_engine*, void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    std::uint32_t eip = cpu.reg(UC_X86_REG_EIP);
    cpu.stop_with(invalid_instruction(eip, code_bytes(cpu, eip)));
    return false;
}

void UnicornProcessor::stop_at_instruction(const char* name) {
    stop_with(unsupported_instruction(name, reg(UC_X86_REG_EIP)));
}

std::uint32_t UnicornProcessor::on_port_input(uc_engine*, std::uint32_t, int, void* self) {
    static_cast<UnicornProcessor*>(self)->stop_at_instruction("port input (in)");
    return 0;
}

void UnicornProcessor::on_port_output(uc_engine*, std::uint32_t, int, std::uint32_t, void* self) {
    static_cast<UnicornProcessor*>(self)->stop_at_instruction("port output (out)");
}

void UnicornProcessor::on_syscall(uc_engine*, void* self) {
    static_cast<UnicornProcessor*>(self)->stop_at_instruction("a Linux system call (syscall)");
}

void UnicornProcessor::on_sysenter(uc_engine*, void* self) {
    static_cast<UnicornProcessor*>(self)->stop_at_instruction("a Linux system call (sysenter)");
}

void UnicornProcessor::on_interrupt(uc_engine*, std::uint32_t number, void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    if (cpu.stepping_) {
        cpu.stop();
        return;
    }
    std::uint32_t eip = cpu.reg(UC_X86_REG_EIP);
    cpu.stop_with(interrupt(number, eip, code_bytes(cpu, eip)));
}

}  // namespace emulator
