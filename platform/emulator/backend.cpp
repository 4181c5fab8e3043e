/*
 * Turns a backend name into a processor: the name is parsed to a choice, the choice is settled to
 * one of two backends, and that backend's class creates the processor. Only KVM is probed
 * beforehand, since unicorn is what the automatic choice falls back to.
 */
#include "backend.h"

#include "kvm_processor.h"
#include "unicorn_processor.h"

namespace emulator {

std::optional<BackendChoice> parse_backend(const std::string& name) {
    if (name == "kvm") {
        return BackendChoice::kvm;
    }
    if (name == "unicorn") {
        return BackendChoice::unicorn;
    }
    if (name == "auto") {
        return BackendChoice::automatic;
    }
    return std::nullopt;
}

const char* backend_name(Backend backend) { return backend == Backend::kvm ? "kvm" : "unicorn"; }

bool kvm_usable(std::string& why) { return KvmProcessor::probe(why); }

std::optional<Backend> choose_backend(BackendChoice choice, std::string& why) {
    switch (choice) {
        case BackendChoice::unicorn:
            return Backend::unicorn;
        case BackendChoice::kvm:
            // An explicit kvm does not fall back to unicorn; the caller gets nothing, and the
            // reason in why.
            if (!kvm_usable(why)) {
                return std::nullopt;
            }
            return Backend::kvm;
        case BackendChoice::automatic:
            break;
    }
    // A failed probe is no error for the automatic choice, so its reason is dropped and why stays
    // untouched.
    std::string ignored;
    return kvm_usable(ignored) ? Backend::kvm : Backend::unicorn;
}

std::unique_ptr<Processor> make_processor(Backend backend, std::string& error) {
    if (backend == Backend::kvm) {
        return KvmProcessor::create(error);
    }
    return UnicornProcessor::create(error);
}

}  // namespace emulator
