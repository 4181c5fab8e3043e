// The exact instruction of a memory fault. unicorn stops at the faulting instruction
// with the registers as they were before it, but names the start of its translated
// block as EIP. The block is run again from its start, whose registers and flags a block
// hook keeps, one instruction at a time (what a step stores is put back, so that no
// instruction is carried out twice), until a step makes the same access: that is the
// instruction. Only when that run goes elsewhere (an instruction that read what a later
// one of the block wrote, say) is the first instruction named that makes the access from
// the registers at the fault.
#include <cstring>

#include "machine/system_page.h"
#include "unicorn/read_modify_write.h"
#include "unicorn/unicorn_processor.h"

namespace emulator {
namespace {

// The most instructions of one translated block.
constexpr unsigned MAX_BLOCK_INSTRUCTIONS = 512;
constexpr unsigned MAX_INSTRUCTION_LENGTH = 15;

// What a block's start keeps, in the order of BlockStart::registers.
constexpr int BLOCK_REGISTERS[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                   UC_X86_REG_EBX, UC_X86_REG_ESP, UC_X86_REG_EBP,
                                   UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EFLAGS};
constexpr int BLOCK_REGISTER_COUNT = static_cast<int>(std::size(BLOCK_REGISTERS));

// BLOCK_REGISTERS as unicorn's batch calls take them, each with the word it is kept in.
struct RegisterBatch {
    explicit RegisterBatch(std::uint32_t (&kept)[BLOCK_REGISTER_COUNT]) {
        for (int r = 0; r < BLOCK_REGISTER_COUNT; ++r) {
            ids[r] = BLOCK_REGISTERS[r];
            values[r] = &kept[r];
        }
    }
    int ids[BLOCK_REGISTER_COUNT];
    void* values[BLOCK_REGISTER_COUNT];
};

// A conditional branch, a loop or an indirect transfer.
bool branches(const std::uint8_t* code, std::uint32_t size) {
    std::uint32_t at = 0;
    while (at + 1 < size && (code[at] == 0x66 || code[at] == 0x67 || code[at] == 0xF2 ||
                             code[at] == 0xF3 || code[at] == 0x2E || code[at] == 0x3E)) {
        ++at;
    }
    std::uint8_t op = code[at];
    if ((op >= 0x70 && op <= 0x7F) || (op >= 0xE0 && op <= 0xE3)) {
        return true;
    }
    if (op == 0x0F && at + 1 < size && code[at + 1] >= 0x80 && code[at + 1] <= 0x8F) {
        return true;
    }
    return op == 0xFF && at + 1 < size && ((code[at + 1] >> 3) & 7) >= 2 &&
           ((code[at + 1] >> 3) & 7) <= 5;
}

}  // namespace

bool UnicornProcessor::step_faults_alike(const MemoryFault& fault, std::uint32_t at,
                                         std::uint32_t& next) {
    uc_engine* uc = engine_.get();
    memory_fault_.reset();
    fault_.reset();
    step_size_ = 0;
    step_writes_.clear();
    uc_emu_start(uc, at, NEVER_EXECUTED, 0, 1);
    next = reg(UC_X86_REG_EIP);
    for (auto w = step_writes_.rbegin(); w != step_writes_.rend(); ++w) {
        uc_mem_write(uc, w->address, w->bytes, w->size);
    }
    // Only the step's own instruction counts: unicorn may go on past it.
    return memory_fault_ && memory_fault_->access == fault.access &&
           memory_fault_->address == fault.address && fault_instruction_ == at;
}

std::optional<std::uint32_t> UnicornProcessor::first_faulting(const MemoryFault& fault,
                                                              std::uint32_t at,
                                                              uc_context* each_from) {
    uc_engine* uc = engine_.get();
    for (unsigned i = 0; i < MAX_BLOCK_INSTRUCTIONS; ++i) {
        if (each_from != nullptr) {
            uc_context_restore(uc, each_from);
        }
        std::uint32_t next = 0;
        if (step_faults_alike(fault, at, next)) {
            return at;
        }
        std::uint8_t code[MAX_INSTRUCTION_LENGTH];
        if (step_size_ == 0 || step_size_ > MAX_INSTRUCTION_LENGTH || !read(at, code, step_size_)) {
            return std::nullopt;
        }
        // A block ends at its first transfer, taken or not, and at a rep string's
        // iteration. From the block's start any other stop means that the run went
        // elsewhere; from the fault's registers a step that stopped at its own instruction
        // (an exception with those registers) says nothing of that.
        bool in_line = next == at + step_size_;
        bool goes_on =
            each_from == nullptr ? in_line && !memory_fault_ && !fault_ : in_line || next == at;
        if (!goes_on || branches(code, step_size_)) {
            return std::nullopt;
        }
        at += step_size_;
    }
    return std::nullopt;
}

std::uint32_t UnicornProcessor::faulting_instruction(MemoryFault& fault,
                                                     std::uint32_t block_start) {
    uc_engine* uc = engine_.get();
    uc_context* before = nullptr;
    if (uc_context_alloc(uc, &before) != UC_ERR_OK) {
        return block_start;
    }
    uc_context_save(uc, before);
    uc_hook step_hook, write_hook;
    uc_hook_add(uc, &step_hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_step), this, 1, 0);
    uc_hook_add(uc, &write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_step_write), this, 1,
                0);
    // Blocks translated before the hooks were there would not call them.
    uc_ctl_flush_tlb(uc);
    stepping_ = true;
    std::optional<std::uint32_t> found;
    if (block_start_ && block_start_->address == block_start) {
        RegisterBatch batch(block_start_->registers);
        uc_reg_write_batch(uc, batch.ids, batch.values, BLOCK_REGISTER_COUNT);
        found = first_faulting(fault, block_start, nullptr);
    }
    if (!found) {
        found = first_faulting(fault, block_start, before);
    }
    stepping_ = false;
    uc_hook_del(uc, step_hook);
    uc_hook_del(uc, write_hook);
    uc_context_restore(uc, before);
    uc_context_free(before);
    memory_fault_ = fault;
    fault_.reset();
    if (found && fault.access == Access::read && fault.unmapped) {
        std::uint8_t code[MAX_INSTRUCTION_LENGTH];
        std::uint32_t size = 0;
        while (size < sizeof code && read(*found + size, code + size, 1)) {
            ++size;
        }
        if (reads_and_writes_memory(code, size)) {
            fault.access = Access::write;
        }
    }
    return found.value_or(block_start);
}

void UnicornProcessor::on_block(uc_engine* uc, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    if (cpu.stepping_) {
        return;
    }
    BlockStart& block = cpu.block_start_.emplace();
    block.address = static_cast<std::uint32_t>(address);
    RegisterBatch batch(block.registers);
    uc_reg_read_batch(uc, batch.ids, batch.values, BLOCK_REGISTER_COUNT);
}

void UnicornProcessor::on_step(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    cpu.last_instruction_ = static_cast<std::uint32_t>(address);
    if (cpu.step_size_ == 0) {
        cpu.step_size_ = size;
    }
}

bool UnicornProcessor::on_step_write(uc_engine* uc, uc_mem_type, std::uint64_t address, int size,
                                     std::int64_t, void* self) {
    auto& cpu = *static_cast<UnicornProcessor*>(self);
    StepWrite w = {static_cast<std::uint32_t>(address), 0, {}};
    // Only what the store can change: the emulator writes the bytes of a store that
    // crosses into memory it cannot write up to there, and the program's read-only memory
    // is read-only in this process too.
    auto writable = [&](std::uint32_t at) {
        return cpu.mapped_with(at, 1, WRITE, 0) || at - GATE_STACK_PAGE < PAGE_SIZE;
    };
    while (w.size < static_cast<std::uint32_t>(size) && w.size < sizeof w.bytes &&
           writable(w.address + w.size)) {
        ++w.size;
    }
    if (w.size > 0 && uc_mem_read(uc, w.address, w.bytes, w.size) == UC_ERR_OK) {
        cpu.step_writes_.push_back(w);
    }
    return true;
}

}  // namespace emulator
