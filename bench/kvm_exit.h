// The floor of a KVM gate call: a virtual machine of one page whose code writes a port
// for ever, so that each KVM_RUN is one exit and one re-entry and nothing else.
#pragma once

#include <string>

namespace bench {

class PortExitMachine {
  public:
    PortExitMachine() = default;
    ~PortExitMachine();
    PortExitMachine(const PortExitMachine&) = delete;
    PortExitMachine& operator=(const PortExitMachine&) = delete;

    // False with the reason when no virtual machine runs here.
    bool open(std::string& why);
    // One entry and the exit at the port write; false when it stopped otherwise.
    bool round_trip();

  private:
    int kvm_ = -1;
    int vm_ = -1;
    int vcpu_ = -1;
    void* memory_ = nullptr;
    void* run_ = nullptr;
    long run_size_ = 0;
};

}  // namespace bench
