/*
 * Turns assembly text into i386 machine code by running as on a temporary file and picking
 * sections out of the ELF object by name, with no linking. The macros put before the text make as
 * itself record each gate call in a side section, so that assemble reads the calls' places from
 * there and need not decode instructions. Offsets count from a label set right before the caller's
 * text, and so index the returned code directly.
 */
#include "assembler.h"

#include <elf.h>

#include <cstring>

#include "support/process.h"
#include "support/temp_dir.h"

namespace differential {
namespace {

// The section that lists the gate calls: the offset of each, then its length.
constexpr const char* GATES_SECTION = ".gate_sites";

// A section of a relocatable object by name; nothing when it has none.
std::optional<std::string> section(const std::string& object, const char* name) {
    if (object.size() < sizeof(Elf32_Ehdr)) {
        return std::nullopt;
    }
    Elf32_Ehdr header;
    std::memcpy(&header, object.data(), sizeof header);
    // A header that would lie outside the file comes back as all zeros instead of being read.
    auto section_header = [&](unsigned i) {
        Elf32_Shdr s = {};
        std::size_t at = header.e_shoff + std::size_t{i} * sizeof s;
        if (at + sizeof s <= object.size()) {
            std::memcpy(&s, object.data() + at, sizeof s);
        }
        return s;
    };
    Elf32_Shdr names = section_header(header.e_shstrndx);
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf32_Shdr s = section_header(i);
        // sh_name is an offset into the name table: with the table at 512 and sh_name 27, the name
        // starts at byte 539. The string's own final null bounds the strcmp.
        std::size_t name_at = std::size_t{names.sh_offset} + s.sh_name;
        if (name_at < object.size() && std::strcmp(object.c_str() + name_at, name) == 0) {
            // A NOBITS section has a size but no bytes in the file.
            if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > object.size()) {
                return std::string();
            }
            return object.substr(s.sh_offset, s.sh_size);
        }
    }
    return std::nullopt;
}

}  // namespace

// The numeric labels can be defined again at each use, and 9990b means the nearest one before.
// Both .long values are differences of labels within .text, which as works out itself without a
// relocation. A direct call takes 7 bytes, so one at offset 10 is listed as 10, 7.
const std::string& gate_macros() {
    static const std::string macros = std::string() +
                                      ".macro direct_gate_call selector\n"
                                      "9990: lcall $\\selector, $0\n"
                                      "9991:\n"
                                      ".pushsection " +
                                      GATES_SECTION +
                                      "\n"
                                      ".long 9990b - .Lcode_start, 9991b - 9990b\n"
                                      ".popsection\n"
                                      ".endm\n"
                                      ".macro indirect_gate_call address\n"
                                      "9990: lcall *\\address\n"
                                      "9991:\n"
                                      ".pushsection " +
                                      GATES_SECTION +
                                      "\n"
                                      ".long 9990b - .Lcode_start, 9991b - 9990b\n"
                                      ".popsection\n"
                                      ".endm\n";
    return macros;
}

std::optional<Assembled> assemble(const std::string& text, std::string& error) {
    std::string bytes;
    try {
        support::TempDir directory;
        std::string source = directory.write_file(
            "code.s", ".code32\n" + gate_macros() + ".text\n.Lcode_start:\n" + text + "\n");
        std::string object = directory.path() + "/code.o";
        support::Result as = support::run({.argv = {"as", "--32", "-o", object, source}});
        if (as.status != 0) {
            error = as.err.empty() ? "as failed" : as.err;
            return std::nullopt;
        }
        bytes = support::read_file(object);
    } catch (const support::Failure& failure) {
        error = failure.what();
        return std::nullopt;
    }
    std::optional<std::string> code = section(bytes, ".text");
    if (!code) {
        error = "no .text in what as made";
        return std::nullopt;
    }
    // Without a linker, an address left to relocation would stay unfilled in the bytes. Jumps
    // between labels of the text are relative and as resolves them.
    if (section(bytes, ".rel.text")) {
        error = "the code needs relocation";
        return std::nullopt;
    }
    Assembled result;
    result.code.assign(code->begin(), code->end());
    // Text without gate calls makes no such section, which gives an empty list and no error.
    std::string sites = section(bytes, GATES_SECTION).value_or("");
    // Each record is two 4-byte numbers, so 16 bytes give the sites at 0 and 8. They are copied as
    // they lie, which needs a little-endian host like i386.
    for (std::size_t at = 0; at + 8 <= sites.size(); at += 8) {
        GateSite site;
        std::memcpy(&site.offset, sites.data() + at, 4);
        std::memcpy(&site.length, sites.data() + at + 4, 4);
        result.gates.push_back(site);
    }
    return result;
}

}  // namespace differential
