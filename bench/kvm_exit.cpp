/*
 * Builds a one-page guest step by step, each KVM call needing the descriptor from an earlier one.
 * open() finishes with a first round_trip(), so true means that the guest has already stopped once
 * at its port. From then on round_trip() can be repeated without setting registers, because the
 * guest code loops by itself.
 */
#include "kvm_exit.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace bench {
namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::uint16_t PORT = 0x10;
// Real mode at 0: out %al, $0x10; jmp back to it.
constexpr std::uint8_t CODE[] = {0xE6, PORT, 0xEB, 0xFC};

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

PortExitMachine::~PortExitMachine() {
    if (run_ != nullptr) {
        munmap(run_, static_cast<std::size_t>(run_size_));
    }
    // The processor goes first and /dev/kvm last, and the guest's page is unmapped only once the
    // machine using it is closed. -1 and nullptr mark steps that open() did not reach.
    for (int fd : {vcpu_, vm_, kvm_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (memory_ != nullptr) {
        munmap(memory_, PAGE);
    }
}

bool PortExitMachine::open(std::string& why) {
    kvm_ = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm_ < 0) {
        why = failed("cannot open /dev/kvm");
        return false;
    }
    vm_ = ioctl(kvm_, KVM_CREATE_VM, 0);
    void* memory = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (vm_ < 0 || memory == MAP_FAILED) {
        why = failed("cannot create a virtual machine");
        return false;
    }
    memory_ = memory;
    // The guest sees this page at address 0. The jump ends at offset 4 and its displacement 0xFC
    // is -4, so it lands on the out at 0 again.
    std::memcpy(memory_, CODE, sizeof CODE);
    kvm_userspace_memory_region region = {};
    region.memory_size = PAGE;
    region.userspace_addr = reinterpret_cast<std::uintptr_t>(memory_);
    vcpu_ =
        ioctl(vm_, KVM_SET_USER_MEMORY_REGION, &region) < 0 ? -1 : ioctl(vm_, KVM_CREATE_VCPU, 0);
    run_size_ = ioctl(kvm_, KVM_GET_VCPU_MMAP_SIZE, 0);
    if (vcpu_ < 0 || run_size_ <= 0) {
        why = failed("cannot create a virtual processor");
        return false;
    }
    void* run = mmap(nullptr, static_cast<std::size_t>(run_size_), PROT_READ | PROT_WRITE,
                     MAP_SHARED, vcpu_, 0);
    if (run == MAP_FAILED) {
        why = failed("cannot map the virtual processor");
        return false;
    }
    run_ = run;
    kvm_sregs sregs = {};
    kvm_regs regs = {};
    if (ioctl(vcpu_, KVM_GET_SREGS, &sregs) < 0) {
        why = failed("cannot read the virtual processor");
        return false;
    }
    // After reset the code segment points far outside the single page. With base 0, and rip 0 from
    // the zeroed regs, the first fetch is CODE[0]. Bit 1 of the flags must be set.
    sregs.cs.base = 0;
    sregs.cs.selector = 0;
    regs.rflags = 2;
    if (ioctl(vcpu_, KVM_SET_SREGS, &sregs) < 0 || ioctl(vcpu_, KVM_SET_REGS, &regs) < 0 ||
        !round_trip()) {
        why = "the virtual machine does not stop at its port";
        return false;
    }
    return true;
}

bool PortExitMachine::round_trip() {
    if (ioctl(vcpu_, KVM_RUN, 0) < 0) {
        return false;
    }
    const auto* run = static_cast<const kvm_run*>(run_);
    return run->exit_reason == KVM_EXIT_IO && run->io.port == PORT;
}

}  // namespace bench
