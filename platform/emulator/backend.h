// The two processors a machine can run on: KVM, the processor itself in a virtual
// machine, where /dev/kvm works; unicorn, an emulator, everywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "processor.h"

namespace emulator {

enum class Backend { kvm, unicorn };

// "kvm", "unicorn" or "auto": nothing for another name.
enum class BackendChoice { kvm, unicorn, automatic };
std::optional<BackendChoice> parse_backend(const std::string& name);
const char* backend_name(Backend backend);

// Whether a virtual machine can run here: /dev/kvm opens and a probe machine runs its
// first instructions. The reason when not.
bool kvm_usable(std::string& why);

// auto: kvm when usable, else unicorn. kvm that is not usable: nothing, with the reason.
std::optional<Backend> choose_backend(BackendChoice choice, std::string& why);

// A processor of that backend, or nothing with the reason.
std::unique_ptr<Processor> make_processor(Backend backend, std::string& error);

}  // namespace emulator
