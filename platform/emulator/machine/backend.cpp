/*
 * Picks the processor to run on: parse_backend turns a name into a Backend, with "auto" meaning
 * unicorn, and make_processor builds it, returning null with error set for an unhandled value.
 */
#include "machine/backend.h"

#include "unicorn/unicorn_processor.h"

namespace emulator {

const char* const BACKEND_NAMES = "unicorn or auto";

std::optional<Backend> parse_backend(const std::string& name) {
    if (name == "unicorn" || name == "auto") {
        return Backend::unicorn;
    }
    return std::nullopt;
}

std::unique_ptr<Processor> make_processor(Backend backend, std::string& error) {
    switch (backend) {
        case Backend::unicorn:
            return UnicornProcessor::create(error);
    }
    error = "no such backend";
    return nullptr;
}

}  // namespace emulator
