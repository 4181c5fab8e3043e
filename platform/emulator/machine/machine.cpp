/*
 * Assembles a task and reports how it ended. load builds the stack contents, makes the processor
 * and has set_up fill the memory and enter the program; run then hands control to the processor,
 * with the machine as its gate handler, and ending turns the recorded exit status or fault into an
 * Outcome.
 */
#include "machine/machine.h"

#include <cstring>

namespace emulator {

std::unique_ptr<Machine> Machine::load(const ProgramImage& image,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, Gates gates,
                                       Backend backend, std::string& error) {
    std::optional<InitialStack> stack = build_initial_stack(STACK_TOP, STACK_SIZE, args, env);
    if (!stack) {
        error = "the arguments and environment do not fit on the stack";
        return nullptr;
    }
    std::unique_ptr<Machine> machine(new Machine);
    machine->gates_ = gates;
    machine->cpu_ = make_processor(backend, error);
    if (!machine->cpu_ || !machine->set_up(image, *stack, error)) {
        return nullptr;
    }
    return machine;
}

Machine::~Machine() = default;

// The processor must exist already, as the memory keeps a reference to it; entering comes last,
// once everything is mapped.
bool Machine::set_up(const ProgramImage& image, const InitialStack& stack, std::string& error) {
    memory_ = std::make_unique<GuestMemory>(*cpu_);
    return memory_->add_image(image, error) && memory_->add_stack(stack, error) &&
           memory_->add_error_page(error) && cpu_->enter(image.entry, stack.esp, error);
}

Outcome Machine::run() { return ending(cpu_->run(*this)); }

Outcome Machine::ending(std::optional<Fault> fault) {
    // An exit status wins over any fault.
    if (exit_status_) {
        return {true, *exit_status_, ""};
    }
    // A fault recorded by stop_with comes before the one the processor returned; with neither, the
    // stop itself is reported as a loader failure.
    if (!fault_) {
        fault_ = fault ? std::move(*fault) : loader_failure("the processor stopped", 0);
    }
    return {false, fault_->status, message_of(*fault_)};
}

std::string Machine::message_of(const Fault& fault) const {
    return lines_ != nullptr ? located(fault, lines_->describe(fault.eip)) : fault.message;
}

void Machine::stop_with(Fault fault) {
    // The first fault is kept, so a later one can't hide the cause.
    if (!fault_) {
        fault_ = std::move(fault);
    }
    cpu_->stop();
}

}  // namespace emulator
