// What readelf, nm and objdump say about a file, parsed into plain records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"

namespace i386_build {

// A shell command run to its end, its standard error in out too.
support::Result run(const std::string& command);
std::string quote(const std::string& word);
std::vector<std::string> split_lines(const std::string& text);

// One per ELF header: a program has one, an archive one per member.
struct ElfHeader {
    std::string elf_class;  // "ELF32"
    std::string machine;    // "Intel 80386"
    std::string type;       // "EXEC", "REL", ...
    std::uint32_t entry;
};

struct Segment {
    std::string type;  // "LOAD", "INTERP", ...
    std::uint32_t vaddr;
    std::uint32_t memsz;
};

struct Symbol {
    std::uint32_t address;
    char kind;  // nm's letter: 'T', 'U', ...
    std::string name;
};

struct Instruction {
    std::string mnemonic;
    std::vector<std::string> operands;  // AT&T order: sources first, destination last
};

struct Function {
    std::string name;
    std::vector<Instruction> code;
};

// Each fails the current test (and returns what it has) when the tool fails.
std::vector<ElfHeader> elf_headers(const std::string& file);
std::vector<Segment> segments(const std::string& file);
std::vector<std::string> section_names(const std::string& file);
std::vector<Symbol> symbols(const std::string& file);  // nm -a, every member of an archive
std::vector<Symbol> global_definitions(const std::string& file);
std::vector<std::string> undefined_symbols(const std::string& file);
std::vector<Function> disassembly(const std::string& file);

// One objdump line ("mov    0x4(%esp),%eax") as an instruction; commas inside
// parentheses do not split operands.
Instruction parse_instruction(const std::string& text);

}  // namespace i386_build
