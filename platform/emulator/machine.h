// One emulated i386 task: the program's memory, a processor entered at the program's
// entry with the initial stack, and the two gates carried out by host backends (the
// same kind of function that a host program installs for its own gates). Only one
// machine can exist in a process at a time: its memory lies at fixed addresses.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "gate_call.h"
#include "guest_memory.h"
#include "program_image.h"

namespace emulator {

struct Outcome {
    bool exited;  // through _exit, with status; otherwise a fault, with message and status
    int status;
    std::string message;
};

class Machine {
  public:
    // Nothing, with the reason in error, when the program cannot be set up.
    static std::unique_ptr<Machine> load(const ProgramImage& image,
                                         const std::vector<std::string>& args,
                                         const std::vector<std::string>& env, Gates gates,
                                         std::string& error);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs the program until _exit or a fault; every stop of the emulation ends here.
    Outcome run();

  private:
    enum class Gate { kernel, lowlib };

    Machine() = default;
    bool set_up(const ProgramImage& image, const InitialStack& stack, std::string& error);
    bool add_hooks(std::string& error);

    std::uint32_t reg(int id);
    void set_reg(int id, std::uint32_t value);
    CodeBytes code_bytes(std::uint32_t eip);
    void stop_with(Fault fault);

    // gates.cpp
    void carry_out(Gate gate);
    std::uint32_t call_site();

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
    void stop_at_instruction(const char* name);

    struct EngineCloser {
        void operator()(uc_engine* uc) const { uc_close(uc); }
    };

    Gates gates_ = {};
    std::optional<Fault> fault_;
    std::optional<int> exit_status_;
    // Declared before the engine so that the engine is closed first.
    std::unique_ptr<GuestMemory> memory_;
    std::unique_ptr<uc_engine, EngineCloser> engine_;
};

}  // namespace emulator
