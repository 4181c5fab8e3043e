// The exact instruction of a memory fault. unicorn stops at the faulting instruction
// with the registers as they were before it, but names the start of its translated
// block as EIP. Each instruction of the block is stepped alone from those registers
// (what a step stores is put back, so that no instruction is carried out twice), and
// those that make the same access are the candidates. An earlier instruction may make it
// too with a register that the block itself set later: a move of a constant into a
// register that holds that constant (or of one register into another that holds the
// same) has evidently run, and a candidate before it whose access follows that register
// (changing the register changes the access) is not the one. The first candidate left
// is named.
#include <algorithm>
#include <cstring>

#include "machine/system_page.h"
#include "unicorn/read_modify_write.h"
#include "unicorn/unicorn_processor.h"

namespace emulator {
namespace {

// The most instructions of one translated block.
constexpr unsigned MAX_BLOCK_INSTRUCTIONS = 512;
constexpr unsigned MAX_INSTRUCTION_LENGTH = 15;
// What a register is changed by to see whether an access follows it.
constexpr std::uint32_t REGISTER_PROBE = 0x00100000;

constexpr std::uint8_t MOVE_IMMEDIATE = 0xB8;  // + the register
constexpr std::uint8_t MOVE_TO_MEMORY = 0x89;  // mod 3: into the rm register
constexpr std::uint8_t MOVE_FROM_MEMORY = 0x8B;
constexpr std::uint8_t LOAD_ADDRESS = 0x8D;  // with mod 0, rm 5: of a constant

// A general register set to what the registers already hold: the register, or -1.
int sets_what_is_there(const std::uint8_t* code, std::uint32_t size,
                       const std::uint32_t (&registers)[8]) {
    std::uint32_t value = 0;
    unsigned target = 0;
    if (size == 5 && (code[0] & 0xF8) == MOVE_IMMEDIATE) {
        std::memcpy(&value, code + 1, sizeof value);
        target = code[0] & 7;
    } else if (size == 2 && (code[0] == MOVE_TO_MEMORY || code[0] == MOVE_FROM_MEMORY) &&
               (code[1] >> 6) == 3) {
        unsigned to = code[0] == MOVE_TO_MEMORY ? code[1] & 7 : (code[1] >> 3) & 7;
        unsigned from = code[0] == MOVE_TO_MEMORY ? (code[1] >> 3) & 7 : code[1] & 7;
        if (to == from) {
            return -1;
        }
        value = registers[from];
        target = to;
    } else if (size == 6 && code[0] == LOAD_ADDRESS && (code[1] & 0xC7) == 0x05) {
        std::memcpy(&value, code + 2, sizeof value);
        target = (code[1] >> 3) & 7;
    } else {
        return -1;
    }
    return registers[target] == value ? static_cast<int>(target) : -1;
}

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

// An instruction that evidently ran: the register it set, and how many candidates lie
// before it.
struct Ran {
    unsigned reg;
    std::size_t after;
};

// The first candidate that no move behind it refutes, the last when each is refuted;
// follows(candidate, register) says whether the candidate's access follows the register.
template <typename Follows>
std::uint32_t first_left(const std::vector<std::uint32_t>& candidates, const std::vector<Ran>& ran,
                         Follows follows) {
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        // A move behind every candidate lies behind the fault too: it did not run.
        auto refutes = [&](const Ran& r) {
            return r.after > c && r.after < candidates.size() && follows(candidates[c], r.reg);
        };
        if (std::none_of(ran.begin(), ran.end(), refutes)) {
            return candidates[c];
        }
    }
    return candidates.back();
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

std::uint32_t UnicornProcessor::faulting_instruction(MemoryFault& fault,
                                                     std::uint32_t block_start) {
    uc_engine* uc = engine_.get();
    uc_context* before = nullptr;
    if (uc_context_alloc(uc, &before) != UC_ERR_OK) {
        return block_start;
    }
    uc_context_save(uc, before);
    std::uint32_t registers[8];
    for (unsigned r = 0; r < 8; ++r) {
        registers[r] = general_register(r);
    }
    uc_hook step_hook, write_hook;
    uc_hook_add(uc, &step_hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_step), this, 1, 0);
    uc_hook_add(uc, &write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_step_write), this, 1,
                0);
    // Blocks translated before the hooks were there would not call them.
    uc_ctl_flush_tlb(uc);
    std::vector<std::uint32_t> candidates;
    std::vector<Ran> ran;
    std::uint32_t at = block_start;
    stepping_ = true;
    for (unsigned i = 0; i < MAX_BLOCK_INSTRUCTIONS; ++i) {
        uc_context_restore(uc, before);
        std::uint32_t next = 0;
        if (step_faults_alike(fault, at, next)) {
            candidates.push_back(at);
        }
        std::uint8_t code[MAX_INSTRUCTION_LENGTH];
        if (step_size_ == 0 || step_size_ > MAX_INSTRUCTION_LENGTH || !read(at, code, step_size_)) {
            break;
        }
        int set = sets_what_is_there(code, step_size_, registers);
        if (set >= 0) {
            ran.push_back({static_cast<unsigned>(set), candidates.size()});
        }
        // A block ends at its first transfer, taken or not; a step that stopped at its
        // own instruction (an exception with these registers) says nothing of that.
        if ((next != at && next != at + step_size_) || branches(code, step_size_)) {
            break;
        }
        at += step_size_;
    }
    // A candidate is taken to have made the access with a register that a later move set
    // when its access follows that register: then the move ran, and the fault lies behind.
    static constexpr int ids[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                  UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    auto follows = [&](std::uint32_t candidate, unsigned r) {
        uc_context_restore(uc, before);
        std::uint32_t moved = registers[r] ^ REGISTER_PROBE;
        uc_reg_write(uc, ids[r], &moved);
        std::uint32_t next = 0;
        return !step_faults_alike(fault, candidate, next);
    };
    std::uint32_t found = candidates.empty() ? block_start : first_left(candidates, ran, follows);
    stepping_ = false;
    uc_hook_del(uc, step_hook);
    uc_hook_del(uc, write_hook);
    uc_context_restore(uc, before);
    uc_context_free(before);
    memory_fault_ = fault;
    fault_.reset();
    if (!candidates.empty() && fault.access == Access::read && fault.unmapped) {
        std::uint8_t code[MAX_INSTRUCTION_LENGTH];
        std::uint32_t size = 0;
        while (size < sizeof code && read(found + size, code + size, 1)) {
            ++size;
        }
        if (reads_and_writes_memory(code, size)) {
            fault.access = Access::write;
        }
    }
    return found;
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
