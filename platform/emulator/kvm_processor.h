// The processor itself, in a KVM virtual machine: 32-bit protected mode with PAE paging,
// the program at privilege 3 with flat segments, its memory the loader's own mappings at
// the same guest-physical and guest-virtual addresses, protected as the program's
// segments say. The virtual machine holds nothing else of the loader: only its own
// supervisor-only system page and stack (kvm_system_page.h) and the page tables, which
// no virtual address reaches.
//
// A gate call exits the virtual machine on its trampoline's port, a fault on the fault
// port with the vector, the error code and the frame on the privilege-0 stack. A signal
// whose action ends the process ends it during KVM_RUN as at any other time.
#pragma once

#include <linux/kvm.h>

#include <map>
#include <memory>
#include <vector>

#include "kvm_page_tables.h"
#include "processor.h"

namespace emulator {

class KvmProcessor final : public Processor {
  public:
    static std::unique_ptr<Processor> create(std::string& error);
    // Whether /dev/kvm opens here and a probe machine runs; the reason when not.
    static bool probe(std::string& why);
    ~KvmProcessor() override;

    bool map(std::uint32_t start, std::uint32_t size, std::uint32_t permissions,
             std::string& error) override;
    void unmap(std::uint32_t start, std::uint32_t size) override;
    bool enter(std::uint32_t eip, std::uint32_t esp, std::string& error) override;
    std::optional<Fault> run(GateHandler& handler) override;
    void set_result(std::uint32_t eax) override;
    void stop() override;
    bool read(std::uint32_t address, void* to, std::uint32_t size) override;
    std::uint32_t general_register(unsigned number) override;

  private:
    struct Region {
        std::uint32_t start;
        std::uint32_t size;
        std::uint32_t slot;
    };

    KvmProcessor() = default;
    bool set_up(std::string& error);
    bool add_slot(std::uint32_t slot, std::uint64_t guest, std::uint64_t size, void* host,
                  bool read_only, std::string& error);
    bool flush_translations();
    std::optional<Fault> on_exit(GateHandler& handler);
    Fault exception_fault();
    Fault failure(const std::string& what);
    bool program_holds(std::uint32_t address, std::uint32_t size) const;

    int kvm_ = -1;
    int vm_ = -1;
    int vcpu_ = -1;
    kvm_run* run_ = nullptr;
    std::size_t run_size_ = 0;
    void* system_ = nullptr;  // the privileged stack, then the system page
    PageTables tables_;
    std::vector<Region> regions_;
    std::vector<std::uint32_t> free_slots_;
    std::uint32_t next_slot_ = 0;
    bool read_only_slots_ = false;
    bool stopped_ = false;
    kvm_regs fault_registers_ = {};
    std::uint32_t fault_esp_ = 0;  // the program's, at a fault
};

}  // namespace emulator
