// The processors a machine can run on. There is one, unicorn, an emulator that runs
// everywhere; another comes in behind the Processor interface and a name here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "machine/processor.h"

namespace emulator {

enum class Backend { unicorn };

// "unicorn", or "auto" for the best one here; nothing for another name.
std::optional<Backend> parse_backend(const std::string& name);
// The names parse_backend takes, for messages.
extern const char* const BACKEND_NAMES;

// A processor of that backend, or nothing with the reason.
std::unique_ptr<Processor> make_processor(Backend backend, std::string& error);

}  // namespace emulator
