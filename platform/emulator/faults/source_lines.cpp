/*
 * Names the function and source line of an address through DWARF lookups. open puts a libelf
 * handle on the image in memory and a libdw handle on top of that, and the object holds both until
 * it is destroyed. describe finds the compilation unit that covers the address, then asks it
 * separately for function and line, so that one can be missing without losing the other.
 */
#include "faults/source_lines.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <libelf.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace emulator {

namespace {

// The path below the working directory, or as it is.
std::string shown_path(const char* path) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        return path;
    }
    // The trailing slash keeps siblings out: from /work, /work/a.cpp becomes a.cpp, while
    // /workshop/a.cpp stays whole.
    std::string directory = std::string(here) + "/";
    std::string file = path;
    if (file.compare(0, directory.size(), directory) == 0) {
        return file.substr(directory.size());
    }
    return file;
}

std::string function_at(Dwarf_Die* unit, Dwarf_Addr address) {
    Dwarf_Die* scopes = nullptr;
    int count = dwarf_getscopes(unit, address, &scopes);
    std::string name;
    // Scopes come innermost first, so an inlined function wins over the one around it; lexical
    // blocks and nameless functions are passed over. A failed lookup gives no positive count and
    // leaves the name empty.
    for (int i = 0; i < count && name.empty(); ++i) {
        int tag = dwarf_tag(&scopes[i]);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
            const char* n = dwarf_diename(&scopes[i]);
            name = n != nullptr ? n : "";
        }
    }
    std::free(scopes);
    return name;
}

}  // namespace

std::unique_ptr<SourceLines> SourceLines::open(const std::vector<std::uint8_t>& file) {
    // libelf requires elf_version before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE || file.empty()) {
        return nullptr;
    }
    // Only read: libelf takes a writable pointer for images that it may change.
    char* bytes = const_cast<char*>(reinterpret_cast<const char*>(file.data()));
    ::Elf* elf = elf_memory(bytes, file.size());
    ::Dwarf* dwarf = elf != nullptr ? dwarf_begin_elf(elf, DWARF_C_READ, nullptr) : nullptr;
    if (dwarf == nullptr) {
        if (elf != nullptr) {
            elf_end(elf);
        }
        return nullptr;
    }
    return std::unique_ptr<SourceLines>(new SourceLines(elf, dwarf));
}

SourceLines::~SourceLines() {
    // dwarf_begin_elf leaves the Elf handle to its caller, so it is ended separately, after the
    // Dwarf that reads from it.
    dwarf_end(dwarf_);
    elf_end(elf_);
}

std::string SourceLines::describe(std::uint32_t address) const {
    Dwarf_Die unit;
    if (dwarf_addrdie(dwarf_, address, &unit) == nullptr) {
        return "";
    }
    std::string function = function_at(&unit, address);
    Dwarf_Line* line = dwarf_getsrc_die(&unit, address);
    int number = 0;
    const char* file = line != nullptr ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    if (file == nullptr || dwarf_lineno(line, &number) != 0 || number <= 0) {
        return function;
    }
    std::string place = shown_path(file) + ":" + std::to_string(number);
    return function.empty() ? place : function + " (" + place + ")";
}

}  // namespace emulator
