// The checks on what the i386 configuration builds. Each returns what is wrong, one
// sentence a finding, empty when nothing is.
#pragma once

#include <string>
#include <vector>

#include "gate_trace.h"

namespace i386_build {

using Findings = std::vector<std::string>;

struct Program {
    std::string file;
    std::string entry;               // the symbol the loader enters
    std::vector<const Gate*> gates;  // that the program must contain
    std::string build_root;          // where it was linked; its link map is file + ".map"
};

// An i386 ELF executable, entered at its entry symbol, without undefined symbols,
// interpreter or dynamic section, loaded between 0x1000 and 0x10000000, with its gates
// intact, no far call outside them, and nothing of the host libraries in it.
Findings check_program(const Program& program);

// A static library of i386 objects whose undefined symbols the definers (the project's
// libraries and the runtime) all define, with the gates it must hold.
Findings check_library(const std::string& file, const std::vector<std::string>& definers,
                       const std::vector<const Gate*>& gates);

// Every header that ninja recorded for an object of the build lies in the source or
// the build tree.
Findings check_headers(const std::string& build_dir, const std::string& source_dir,
                       const std::string& ninja);

}  // namespace i386_build
