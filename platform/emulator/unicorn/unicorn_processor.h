// The emulator backend: Debian's unicorn (its i386 build). Its own page (system_page.h)
// holds the descriptor table and the trampolines, where code hooks carry out the gates.
//
// Memory faults without a memory hook: unicorn reports a fault at the start of the
// translated block that made it, with the registers as they were before the faulting
// instruction. A block hook keeps the registers at each block's start, and the loader
// runs the faulting block again from there one instruction at a time until the same
// access faults, which names the exact EIP; a memory hook would send every access of the
// program through the slow path instead.
//
// String copies: each store of the emulator costs about 0.1 us, one element of a rep movs
// at a time. A code hook on each rep movs of the program's read-only code (string_copy.h)
// does the copy at once on the host memory when both ranges are the program's with the
// access the copy needs and a move gives the same bytes; it leaves ECX 0 for the
// instruction itself, which then copies nothing, and drops what the emulator translated
// from an executable destination. Any other copy, and every one that would fault, the
// emulator carries out. Code that the program can write has a hook on every instruction,
// which does the same for each rep movs there: a copy over its own instruction then runs
// to its end and the program goes on with the bytes it wrote. That is one of the outcomes
// a processor may give (another stops the copy at any element and runs the new bytes
// from its instruction on), and the one that a jump after the copy would make certain;
// the emulator alone would go on with its new bytes in the middle of the copy.
//
// Gate calls: a code hook on each direct far call through a gate in the read-only code
// (gate_call_sites.h) hands the call over there and resumes behind it, when the far
// call's stores would not fault; the hook on the trampoline takes every other.
#pragma once

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "machine/processor.h"
#include "unicorn/gate_call_sites.h"
#include "unicorn/string_copy.h"

namespace emulator {

class UnicornProcessor final : public Processor, private DebugProcessor {
  public:
    static std::unique_ptr<Processor> create(std::string& error);
    ~UnicornProcessor() override;

    bool map(std::uint32_t start, std::uint32_t size, std::uint32_t permissions,
             std::string& error) override;
    void unmap(std::uint32_t start, std::uint32_t size) override;
    bool enter(std::uint32_t eip, std::uint32_t esp, std::string& error) override;
    std::optional<Fault> run(GateHandler& handler) override;
    void set_result(std::uint32_t eax) override;
    void stop() override;
    bool read(std::uint32_t address, void* to, std::uint32_t size) override;
    std::uint32_t general_register(unsigned number) override;
    DebugProcessor* debugger() override { return this; }

  private:
    // unicorn_debug.cpp
    gdb::RegisterFile registers() override;
    bool set_registers(const gdb::RegisterFile& file) override;
    bool add_breakpoint(std::uint32_t address) override;
    void remove_breakpoint(std::uint32_t address) override;
    void remove_breakpoints() override;
    void set_stepping(bool one_instruction) override;
    void interrupt_run() override;
    Pause pause() const override { return pause_; }
    // Before a run from start: false when an interrupt ends it before it begins.
    bool prepare_run(std::uint32_t start);
    // A breakpoint that stops the run before the instruction at address.
    bool breakpoint_ahead(std::uint32_t address) const;
    // After a run that found no fault: why it ended, when a debugger ended it.
    Pause paused_at(std::uint32_t eip);
    static void on_breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);

    struct Mapping {
        std::uint32_t start;
        std::uint32_t size;
        std::uint32_t permissions;
    };
    struct CopySite {
        StringCopySite site;
        uc_hook hook;
    };
    struct CallSite {
        GateCallSite site;
        uc_hook hook;
    };
    struct WritableCode {
        std::uint32_t start;
        std::uint32_t size;
        uc_hook hook;
    };

    struct MemoryFault {
        Access access;
        bool unmapped;
        std::uint32_t address;
    };

    UnicornProcessor() = default;
    bool set_up(std::string& error);
    bool add_hooks(std::string& error);
    std::uint32_t reg(int id);
    void stop_with(Fault fault);
    void stop_at_instruction(const char* name);
    void on_gate(Gate gate);
    // The instruction of the block starting at block_start that makes the fault
    // (unicorn_fault_site.cpp); a read that the processor checks as a write becomes one.
    std::uint32_t faulting_instruction(MemoryFault& fault, std::uint32_t block_start);
    // One step of the instruction at at, what it stores put back: whether it makes the
    // same access as fault; next is EIP after it.
    bool step_faults_alike(const MemoryFault& fault, std::uint32_t at, std::uint32_t& next);
    // The first instruction from at on, up to the block's end, that makes the same access
    // as fault. Each step goes on from the one before, or, with each_from, starts from it.
    std::optional<std::uint32_t> first_faulting(const MemoryFault& fault, std::uint32_t at,
                                                uc_context* each_from);
    std::optional<Fault> translation_failed(std::uint32_t block_start);
    // Whether every byte of the range lies in mappings with all of the need bits and none
    // of the refuse bits.
    bool mapped_with(std::uint32_t start, std::uint32_t size, std::uint32_t need,
                     std::uint32_t refuse) const;
    bool hook_program_code(std::uint32_t start, std::uint32_t size, std::string& error);
    // At a rep movs of the program's read-only code, or at any instruction of code that it
    // can write.
    void copy_at_site(std::uint32_t address);
    void copy_in_writable_code(std::uint32_t address);
    void copy_at_once(std::uint8_t element);
    void call_at_site(std::uint32_t address);
    void hand_over(const FarCall& call);

    static void on_kernel_gate(uc_engine* uc, std::uint64_t address, std::uint32_t size,
                               void* self);
    static void on_lowlib_gate(uc_engine* uc, std::uint64_t address, std::uint32_t size,
                               void* self);
    static bool on_invalid_memory(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                                  std::int64_t value, void* self);
    static bool on_invalid_instruction(uc_engine* uc, void* self);
    static void on_interrupt(uc_engine* uc, std::uint32_t number, void* self);
    static std::uint32_t on_port_input(uc_engine* uc, std::uint32_t port, int size, void* self);
    static void on_port_output(uc_engine* uc, std::uint32_t port, int size, std::uint32_t value,
                               void* self);
    static void on_syscall(uc_engine* uc, void* self);
    static void on_sysenter(uc_engine* uc, void* self);
    static void on_string_copy(uc_engine* uc, std::uint64_t address, std::uint32_t size,
                               void* self);
    static void on_gate_call_site(uc_engine* uc, std::uint64_t address, std::uint32_t size,
                                  void* self);
    static void on_writable_code(uc_engine* uc, std::uint64_t address, std::uint32_t size,
                                 void* self);
    static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static void on_step(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
    static bool on_step_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t value, void* self);

    struct EngineCloser {
        void operator()(uc_engine* uc) const { uc_close(uc); }
    };

    std::unique_ptr<uc_engine, EngineCloser> engine_;
    std::vector<Mapping> mappings_;     // the program's, as the emulator has them
    std::vector<CopySite> copy_sites_;  // by address
    std::vector<CallSite> call_sites_;  // by address
    std::vector<WritableCode> writable_code_hooks_;
    bool stop_requested_ = false;  // since the last gate call
    GateHandler* handler_ = nullptr;
    std::optional<Fault> fault_;
    std::optional<MemoryFault> memory_fault_;
    bool stepping_ = false;
    std::uint32_t step_size_ = 0;         // of the first instruction of a step
    std::uint32_t last_instruction_ = 0;  // while stepping
    std::uint32_t fault_instruction_ = 0;
    // What a step overwrote, put back after it.
    struct StepWrite {
        std::uint32_t address;
        std::uint32_t size;
        std::uint8_t bytes[16];
    };
    std::vector<StepWrite> step_writes_;
    // The block that runs now, with the registers and the flags at its start: a fault in
    // it is found by running it again from there.
    struct BlockStart {
        std::uint32_t address;
        std::uint32_t registers[9];  // as unicorn_fault_site.cpp's BLOCK_REGISTERS
    };
    std::optional<BlockStart> block_start_;
    // The loader's standard error stream, and where unicorn's own words go while it runs:
    // its abort prints a line of its own, which the loader's message replaces.
    std::FILE* loud_ = nullptr;
    std::FILE* quiet_ = nullptr;

    // A debugger's: each breakpoint is a code hook at its address.
    std::map<std::uint32_t, uc_hook> breakpoints_;
    std::optional<std::uint32_t> leaving_breakpoint_;  // the run's start, taken once
    bool stepping_one_ = false;
    bool breakpoint_hit_ = false;
    std::atomic<bool> interrupt_requested_ = false;
    Pause pause_ = Pause::none;
};

}  // namespace emulator
