/*
 * Runs the program at privilege 3 of a KVM virtual machine whose virtual, guest-physical and host
 * addresses are the same for program memory. create sets the machine up, map adds memory, enter
 * loads the registers, and run then alternates between KVM_RUN and on_exit. A gate call shows up
 * as a 4-byte port read: its frame is copied from the system memory, the handler carries it out,
 * and set_result supplies the value read. An exception shows up as a port write, and
 * exception_fault takes its frame from the privileged stack.
 */
#include "kvm_processor.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "guest_layout.h"
#include "kvm_system_page.h"

namespace emulator {
namespace {

constexpr int KVM_API = 12;
// Three pages that Intel processors need for real mode, which this machine never
// enters; out of everyone's way, as other monitors place them.
constexpr std::uint32_t KVM_TSS_PAGES = 0xFFFBD000;

constexpr std::uint64_t CR0_PROTECTED = 1u << 0;
constexpr std::uint64_t CR0_EXTENSION_TYPE = 1u << 4;
constexpr std::uint64_t CR0_NUMERIC_ERROR = 1u << 5;
// Makes read-only pages hold for privilege 0 as well.
constexpr std::uint64_t CR0_WRITE_PROTECT = 1u << 16;
constexpr std::uint64_t CR0_PAGING = 1u << 31;
constexpr std::uint64_t CR4_PAE = 1u << 5;
// Without this bit the no-execute bit of a table entry is reserved, and using such a page would
// fault.
constexpr std::uint64_t EFER_NO_EXECUTE = 1u << 11;
// Direction flag clear, interrupts off, no port access at privilege 3.
constexpr std::uint64_t ENTRY_EFLAGS = 0x2;

constexpr std::uint8_t CODE_TYPE = 11;  // execute/read, accessed
constexpr std::uint8_t DATA_TYPE = 3;   // read/write, accessed
constexpr std::uint8_t BUSY_TASK_STATE_TYPE = 11;
constexpr std::uint32_t SLOT_SYSTEM = 0;
constexpr std::uint32_t SLOT_PAGE_TABLES = 1;
// The slots below stay for the machine's whole life; those from here on are given out by map and
// used again after unmap.
constexpr std::uint32_t FIRST_PROGRAM_SLOT = 2;
constexpr std::uint32_t MAX_CPUID_ENTRIES = 256;

// struct kvm_cpuid2 as C lays it out: C++ gives its empty array of entries room of its
// own, which changes the size in the two ioctl numbers.
struct CpuidList {
    std::uint32_t count;
    std::uint32_t padding;
    kvm_cpuid_entry2 entries[MAX_CPUID_ENTRIES];
};
struct CpuidHeader {
    std::uint32_t count;
    std::uint32_t padding;
};
static_assert(offsetof(CpuidList, entries) == sizeof(CpuidHeader));
// An ioctl number carries its argument's size, here the 8 bytes of the header; the entries behind
// it are governed by count.
constexpr unsigned long GET_SUPPORTED_CPUID = _IOWR(KVMIO, 0x05, CpuidHeader);
constexpr unsigned long SET_CPUID2 = _IOW(KVMIO, 0x90, CpuidHeader);

std::string system_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The loader's own descriptors stay above standard input, output and error, whatever
// the program was started with.
int above_standard(int fd) {
    // When standard input was closed, open would return 0. The duplicate is the lowest free
    // descriptor from 3 up; a failed call's -1 passes through for the caller to test.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        return moved;
    }
    return fd;
}

// A segment over all 4 GiB. Its privilege comes from the low two bits of the selector, so the
// task's selectors decide at which privilege the program runs.
kvm_segment flat(std::uint16_t selector, std::uint8_t type) {
    kvm_segment s = {};
    s.base = 0;
    s.limit = 0xFFFFFFFF;
    s.selector = selector;
    s.type = type;
    s.present = 1;
    s.dpl = selector & 3;
    s.db = 1;
    s.s = 1;
    s.g = 1;
    return s;
}

// The probe's one page of code: a far call through the kernel gate.
constexpr std::uint32_t PROBE_PAGE = IMAGE_WINDOW_END - PAGE_SIZE;
constexpr std::uint8_t PROBE_CODE[] = {0x9A, 0, 0, 0, 0, KERNEL_GATE_SELECTOR, 0, 0xEB, 0xFE};

class ProbeGate final : public GateHandler {
  public:
    explicit ProbeGate(Processor& cpu) : cpu_(cpu) {}
    void carry_out(const FarCall& call) override {
        // The return address must lie just past the far call, 7 bytes into the page: the gate has
        // then been reached and its frame read correctly as well.
        reached = call.gate == Gate::kernel && call.return_address == PROBE_PAGE + 7;
        cpu_.stop();
    }
    bool reached = false;

  private:
    Processor& cpu_;
};

}  // namespace

// A machine as the loader sets it up, with one page of code that calls the kernel gate at
// privilege 3: some monitors offer /dev/kvm without 32-bit paging (the machine shuts down
// when paging is switched on) or without call gates.
bool KvmProcessor::probe(std::string& why) {
    // The answer is kept for later calls: -1 means not tried yet. It becomes 0 before the trial,
    // so each early return below is remembered as a no, with its reason.
    static int usable = -1;
    static std::string reason;
    if (usable >= 0) {
        why = reason;
        return usable == 1;
    }
    usable = 0;
    void* want = reinterpret_cast<void*>(std::uintptr_t{PROBE_PAGE});
    void* page = mmap(want, PAGE_SIZE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (page != want) {
        if (page != MAP_FAILED) {
            munmap(page, PAGE_SIZE);
        }
        reason = "the probe's page is taken";
        why = reason;
        return false;
    }
    std::memcpy(page, PROBE_CODE, sizeof PROBE_CODE);
    {
        // The inner scope destroys the machine before the page that one of its memory slots refers
        // to is unmapped.
        std::string error;
        std::unique_ptr<Processor> cpu = create(error);
        if (cpu && cpu->map(PROBE_PAGE, PAGE_SIZE, READ | EXECUTE, error) &&
            cpu->enter(PROBE_PAGE, PROBE_PAGE, error)) {
            ProbeGate gate(*cpu);
            std::optional<Fault> fault = cpu->run(gate);
            if (gate.reached) {
                usable = 1;
            } else {
                error = "a 32-bit machine with paging and call gates does not run here (" +
                        (fault ? fault->message : std::string("it stopped")) + ")";
            }
        }
        reason = error;
    }
    munmap(page, PAGE_SIZE);
    why = reason;
    return usable == 1;
}

std::unique_ptr<Processor> KvmProcessor::create(std::string& error) {
    // When set_up fails half way, the destructor releases whatever had been obtained by then.
    std::unique_ptr<KvmProcessor> cpu(new KvmProcessor);
    if (!cpu->set_up(error)) {
        return nullptr;
    }
    return cpu;
}

// The page tables are a member, so their memory goes after this body, when the machine's
// descriptors are already closed.
KvmProcessor::~KvmProcessor() {
    if (run_ != nullptr) {
        munmap(run_, run_size_);
    }
    for (int fd : {vcpu_, vm_, kvm_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (system_ != nullptr) {
        munmap(system_, KVM_SYSTEM_SIZE);
    }
}

// Gives the machine a range of host memory as guest-physical memory. For an existing slot a size
// of 0 removes it, which is how map backs out and unmap takes memory away.
bool KvmProcessor::add_slot(std::uint32_t slot, std::uint64_t guest, std::uint64_t size, void* host,
                            bool read_only, std::string& error) {
    kvm_userspace_memory_region region = {};
    region.slot = slot;
    // Without read-only slots the page tables alone keep the program from writing.
    region.flags = read_only && read_only_slots_ ? KVM_MEM_READONLY : 0;
    region.guest_phys_addr = guest;
    region.memory_size = size;
    region.userspace_addr = reinterpret_cast<std::uintptr_t>(host);
    if (ioctl(vm_, KVM_SET_USER_MEMORY_REGION, &region) < 0) {
        char range[64];
        std::snprintf(range, sizeof range, "cannot give the virtual machine 0x%08llx to 0x%08llx",
                      static_cast<unsigned long long>(guest),
                      static_cast<unsigned long long>(guest + size - 1));
        error = system_error(range);
        return false;
    }
    return true;
}

// Goes from the KVM device to the machine to its processor, each made through the descriptor
// before it, and then adds the system memory and the page tables. A failure returns at once and
// leaves the cleaning up to the destructor.
bool KvmProcessor::set_up(std::string& error) {
    kvm_ = above_standard(open("/dev/kvm", O_RDWR | O_CLOEXEC));
    if (kvm_ < 0) {
        error = system_error("cannot open /dev/kvm");
        return false;
    }
    if (ioctl(kvm_, KVM_GET_API_VERSION, 0) != KVM_API) {
        error = "/dev/kvm speaks another version of its interface";
        return false;
    }
    vm_ = above_standard(ioctl(kvm_, KVM_CREATE_VM, 0));
    if (vm_ < 0 || ioctl(vm_, KVM_SET_TSS_ADDR, KVM_TSS_PAGES) < 0) {
        error = system_error("cannot create a virtual machine");
        return false;
    }
    // Asked before map can run, since add_slot relies on it for the program's read-only memory.
    read_only_slots_ = ioctl(vm_, KVM_CHECK_EXTENSION, KVM_CAP_READONLY_MEM) > 0;
    vcpu_ = above_standard(ioctl(vm_, KVM_CREATE_VCPU, 0));
    // The shared area holds more than struct kvm_run: the data of a port access lies in it at
    // io.data_offset, where set_result writes.
    long size = ioctl(kvm_, KVM_GET_VCPU_MMAP_SIZE, 0);
    if (vcpu_ < 0 || size <= 0) {
        error = system_error("cannot create a virtual processor");
        return false;
    }
    void* mapped =
        mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, vcpu_, 0);
    if (mapped == MAP_FAILED) {
        error = system_error("cannot map the virtual processor");
        return false;
    }
    run_ = static_cast<kvm_run*>(mapped);
    run_size_ = static_cast<std::size_t>(size);

    // The processor's features as KVM offers them: no-execute pages among them.
    auto cpuid = std::make_unique<CpuidList>();
    // Going in, count is the room available; KVM replaces it with the number of entries it filled,
    // and the second ioctl passes on just those.
    cpuid->count = MAX_CPUID_ENTRIES;
    if (ioctl(kvm_, GET_SUPPORTED_CPUID, cpuid.get()) < 0 ||
        ioctl(vcpu_, SET_CPUID2, cpuid.get()) < 0) {
        error = system_error("cannot give the virtual processor its features");
        return false;
    }

    void* system =
        mmap(nullptr, KVM_SYSTEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (system == MAP_FAILED) {
        error = system_error("cannot map the system page");
        return false;
    }
    system_ = system;
    KvmSystemPage page = make_kvm_system_page();
    std::memcpy(static_cast<std::uint8_t*>(system_) + (KVM_SYSTEM_PAGE - KVM_SYSTEM_START), &page,
                sizeof page);
    if (!tables_.create(error) ||
        !add_slot(SLOT_SYSTEM, KVM_SYSTEM_START, KVM_SYSTEM_SIZE, system_, false, error) ||
        !add_slot(SLOT_PAGE_TABLES, PAGE_TABLES, tables_.memory_size(), tables_.memory(), false,
                  error)) {
        return false;
    }
    // Both pages are for privilege 0 only, so the program can neither read nor write them, while
    // its gates and exceptions still work through them.
    if (!tables_.set(PRIVILEGED_STACK, PAGE_SIZE, READ | WRITE, false) ||
        !tables_.set(KVM_SYSTEM_PAGE, PAGE_SIZE, READ | EXECUTE, false)) {
        error = "cannot map the system page";
        return false;
    }
    next_slot_ = FIRST_PROGRAM_SLOT;
    return true;
}

// The host memory must already be mapped at start. The slot is added before the table entries, so
// that a present page has memory behind it.
bool KvmProcessor::map(std::uint32_t start, std::uint32_t size, std::uint32_t permissions,
                       std::string& error) {
    std::uint32_t slot = next_slot_;
    if (!free_slots_.empty()) {
        // Only looked at here and taken off the list after success, so a failed map loses no slot.
        slot = free_slots_.back();
    }
    if (!add_slot(slot, start, size, reinterpret_cast<void*>(std::uintptr_t{start}),
                  (permissions & WRITE) == 0, error)) {
        return false;
    }
    if (!tables_.set(start, size, permissions, true)) {
        add_slot(slot, start, 0, reinterpret_cast<void*>(std::uintptr_t{start}), false, error);
        // Set after add_slot, which may have put its own message there.
        error = "the page tables are full";
        return false;
    }
    if (slot == next_slot_) {
        ++next_slot_;
    } else {
        free_slots_.pop_back();
    }
    regions_.push_back({start, size, slot});
    return true;
}

// Only a range exactly as given to map is found; a part of one, or two together, changes nothing.
// That is why a region that grows is unmapped whole and mapped anew.
void KvmProcessor::unmap(std::uint32_t start, std::uint32_t size) {
    for (auto r = regions_.begin(); r != regions_.end(); ++r) {
        if (r->start == start && r->size == size) {
            // The pages go from the tables first, then from the processor's translations, and only
            // then does the memory behind them go, so no usable translation leads to a removed
            // slot.
            tables_.set(start, size, 0, true);
            flush_translations();
            std::string ignored;
            add_slot(r->slot, start, 0, reinterpret_cast<void*>(std::uintptr_t{start}), false,
                     ignored);
            free_slots_.push_back(r->slot);
            regions_.erase(r);
            // erase has invalidated the iterator, so the loop must not go on.
            return;
        }
    }
}

// Setting the segment registers again reloads the page directory pointers, which in
// PAE mode drops every translation the virtual processor holds.
bool KvmProcessor::flush_translations() {
    kvm_sregs sregs;
    return ioctl(vcpu_, KVM_GET_SREGS, &sregs) == 0 && ioctl(vcpu_, KVM_SET_SREGS, &sregs) == 0;
}

// Puts the processor straight into 32-bit protected mode with paging, as no code of the machine's
// own runs first to switch it on. The state is read before it is changed, so the fields not set
// here keep the values KVM gave them.
bool KvmProcessor::enter(std::uint32_t eip, std::uint32_t esp, std::string& error) {
    kvm_sregs sregs;
    if (ioctl(vcpu_, KVM_GET_SREGS, &sregs) < 0) {
        error = system_error("cannot read the virtual processor");
        return false;
    }
    sregs.cs = flat(TASK_CODE_SELECTOR, CODE_TYPE);
    sregs.ds = sregs.es = sregs.fs = sregs.gs = sregs.ss = flat(TASK_DATA_SELECTOR, DATA_TYPE);
    kvm_segment task = {};
    // When a gate or an exception raises the privilege, the processor takes the new stack pointer
    // from this task state.
    task.base = KVM_TASK_STATE;
    task.limit = sizeof(TaskStateSegment) - 1;
    task.selector = TASK_STATE_SELECTOR;
    task.type = BUSY_TASK_STATE_TYPE;
    task.present = 1;
    sregs.tr = task;
    kvm_segment none = {};
    // There is no local descriptor table, so a selector that refers to one faults.
    none.unusable = 1;
    sregs.ldt = none;
    sregs.gdt.base = KVM_DESCRIPTOR_TABLE;
    sregs.gdt.limit = KVM_DESCRIPTOR_TABLE_LIMIT;
    sregs.idt.base = KVM_INTERRUPT_TABLE;
    sregs.idt.limit = KVM_INTERRUPT_TABLE_LIMIT;
    sregs.cr0 =
        CR0_PROTECTED | CR0_EXTENSION_TYPE | CR0_NUMERIC_ERROR | CR0_WRITE_PROTECT | CR0_PAGING;
    // Loading this makes the processor read the four directory pointers, which create has filled
    // in by then.
    sregs.cr3 = tables_.root();
    sregs.cr4 = CR4_PAE;
    sregs.efer = EFER_NO_EXECUTE;
    // The general registers not named below start at 0.
    kvm_regs regs = {};
    regs.rip = eip;
    regs.rsp = esp;
    regs.rflags = ENTRY_EFLAGS;
    if (ioctl(vcpu_, KVM_SET_SREGS, &sregs) < 0 || ioctl(vcpu_, KVM_SET_REGS, &regs) < 0) {
        error = system_error("cannot set up the virtual processor");
        return false;
    }
    return true;
}

std::optional<Fault> KvmProcessor::run(GateHandler& handler) {
    // A stop() from before this call is forgotten, and a stopped machine can be run again: it goes
    // on where it left off.
    stopped_ = false;
    for (;;) {
        // This also completes the port read of the previous exit, handing the program the value
        // from set_result.
        if (ioctl(vcpu_, KVM_RUN, 0) < 0) {
            // A signal whose handler returned: the program goes on.
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return failure(system_error("the virtual processor stopped"));
        }
        std::optional<Fault> fault = on_exit(handler);
        // After a plain stop() fault is empty, which tells the caller that nothing went wrong.
        if (fault || stopped_) {
            return fault;
        }
    }
}

std::optional<Fault> KvmProcessor::on_exit(GateHandler& handler) {
    switch (run_->exit_reason) {
        case KVM_EXIT_IO: {
            const auto& io = run_->io;
            bool gate_port = io.port == KERNEL_GATE_PORT || io.port == LOWLIB_GATE_PORT;
            if (gate_port && io.direction == KVM_EXIT_IO_IN && io.size == 4 && io.count == 1) {
                // Copied out of the system memory, so the handler works on values of its own.
                GateFrame frame;
                std::memcpy(&frame,
                            static_cast<std::uint8_t*>(system_) + (GATE_FRAME - KVM_SYSTEM_START),
                            sizeof frame);
                Gate gate = io.port == KERNEL_GATE_PORT ? Gate::kernel : Gate::lowlib;
                handler.carry_out({gate, frame.eax, frame.edx, frame.eip});
                return std::nullopt;
            }
            if (io.port == FAULT_PORT && io.direction == KVM_EXIT_IO_OUT) {
                return exception_fault();
            }
            return failure("the virtual machine wrote to port " + std::to_string(io.port));
        }
        // A triple fault: the processor could not deliver an exception, nor the double fault that
        // followed.
        case KVM_EXIT_SHUTDOWN:
            return failure("the virtual machine shut down on a fault in its own handlers");
        // map and unmap keep the page tables within the slots, so a stray address of the program
        // normally ends as a page fault instead of here.
        case KVM_EXIT_MMIO:
            return failure("the virtual machine reached memory it does not have");
        case KVM_EXIT_FAIL_ENTRY:
            return failure("the virtual processor cannot enter the machine");
        case KVM_EXIT_INTERNAL_ERROR:
            return failure("KVM cannot go on (internal error " +
                           std::to_string(run_->internal.suberror) + ")");
        default:
            return failure("the virtual machine stopped for reason " +
                           std::to_string(run_->exit_reason));
    }
}

// The machine has stopped in its exception handler, so RSP is the privileged stack's and points to
// the ExceptionFrame. The registers are kept in fault_registers_ for general_register, and the
// program's own ESP comes from the frame.
Fault KvmProcessor::exception_fault() {
    kvm_sregs sregs = {};
    if (ioctl(vcpu_, KVM_GET_REGS, &fault_registers_) < 0 ||
        ioctl(vcpu_, KVM_GET_SREGS, &sregs) < 0) {
        return failure(system_error("cannot read the virtual processor"));
    }
    std::uint32_t esp = static_cast<std::uint32_t>(fault_registers_.rsp);
    if (esp < PRIVILEGED_STACK || PRIVILEGED_STACK_TOP - esp < sizeof(ExceptionFrame)) {
        return failure("a fault left the privileged stack at " + std::to_string(esp));
    }
    ExceptionFrame frame;
    std::memcpy(&frame, static_cast<std::uint8_t*>(system_) + (esp - KVM_SYSTEM_START),
                sizeof frame);
    // The low two bits of the saved CS are the privilege of the interrupted code. Below 3 the
    // processor changed no stack and pushed no ESP, so frame.esp would hold something else.
    if ((frame.cs & 3) != 3) {
        return failure("a fault in the virtual machine's own code, vector " +
                       std::to_string(frame.vector));
    }
    fault_esp_ = frame.esp;
    // CR2 is the address of the latest page fault and says something about this exception only
    // when it is one.
    return exception(frame.vector, frame.error_code, static_cast<std::uint32_t>(sregs.cr2),
                     frame.eip, code_bytes(*this, frame.eip));
}

// The caller has formed the message, errno text included, before this ioctl can change errno. If
// the registers cannot be read, the EIP reported is 0.
Fault KvmProcessor::failure(const std::string& what) {
    kvm_regs regs = {};
    ioctl(vcpu_, KVM_GET_REGS, &regs);
    return loader_failure(what, static_cast<std::uint32_t>(regs.rip));
}

// Valid only while a gate call is being carried out: run_->io then describes the pending port
// read, and KVM takes its value from this place on the next KVM_RUN.
void KvmProcessor::set_result(std::uint32_t eax) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(run_) + run_->io.data_offset, &eax, sizeof eax);
}

// Only sets the flag that run tests after each exit, so it takes effect once the handler returns.
void KvmProcessor::stop() { stopped_ = true; }

// The range must lie within a single region, so one that crosses into an adjacent region is
// refused. For a region of 0x1000 bytes at 0x08048000, 4 bytes at 0x08048FFC are held and 5 are
// not.
bool KvmProcessor::program_holds(std::uint32_t address, std::uint32_t size) const {
    std::uint64_t end = std::uint64_t{address} + size;
    for (const Region& r : regions_) {
        if (address >= r.start && end <= std::uint64_t{r.start} + r.size) {
            return true;
        }
    }
    return false;
}

// Reads through the loader's own mapping at the same address; the check comes first because an
// unmapped address would fault in the loader itself.
bool KvmProcessor::read(std::uint32_t address, void* to, std::uint32_t size) {
    if (!program_holds(address, size)) {
        return false;
    }
    std::memcpy(to, reinterpret_cast<const void*>(std::uintptr_t{address}), size);
    return true;
}

std::uint32_t KvmProcessor::general_register(unsigned number) {
    const kvm_regs& r = fault_registers_;
    // In the order in which x86 instructions number the registers. Number 4 is the program's ESP
    // from the exception frame, as fault_registers_.rsp is the handler's. The values mean
    // something only after exception_fault has filled them in.
    const std::uint64_t values[] = {r.rax, r.rcx, r.rdx, r.rbx, fault_esp_, r.rbp, r.rsi, r.rdi};
    return static_cast<std::uint32_t>(values[number & 7]);
}

}  // namespace emulator
