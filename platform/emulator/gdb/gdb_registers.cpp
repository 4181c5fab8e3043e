/*
 * Gives access to single 32-bit registers inside the packed register file and writes the XML that
 * tells gdb how that file is laid out. Both rest on the order of the Register enum: its numbers
 * give the offsets, index the name table and set the order of the XML's registers.
 */
#include "gdb/gdb_registers.h"

#include <cstring>

namespace emulator::gdb {
namespace {

// The type is a name that gdb's target descriptions know, or the id of the flags type defined in
// target_description.
struct RegisterName {
    const char* name;
    const char* type;
    const char* group;  // nullptr: gdb's default
};

// One row for each Register, in the enum's order: a swapped pair would still compile and show one
// register's value under the other's name.
constexpr RegisterName names[REGISTER_COUNT] = {
    {"eax", "int32", nullptr},          {"ecx", "int32", nullptr},    {"edx", "int32", nullptr},
    {"ebx", "int32", nullptr},          {"esp", "data_ptr", nullptr}, {"ebp", "data_ptr", nullptr},
    {"esi", "int32", nullptr},          {"edi", "int32", nullptr},    {"eip", "code_ptr", nullptr},
    {"eflags", "i386_eflags", nullptr}, {"cs", "int32", nullptr},     {"ss", "int32", nullptr},
    {"ds", "int32", nullptr},           {"es", "int32", nullptr},     {"fs", "int32", nullptr},
    {"gs", "int32", nullptr},           {"st0", "i387_ext", nullptr}, {"st1", "i387_ext", nullptr},
    {"st2", "i387_ext", nullptr},       {"st3", "i387_ext", nullptr}, {"st4", "i387_ext", nullptr},
    {"st5", "i387_ext", nullptr},       {"st6", "i387_ext", nullptr}, {"st7", "i387_ext", nullptr},
    {"fctrl", "int", "float"},          {"fstat", "int", "float"},    {"ftag", "int", "float"},
    {"fiseg", "int", "float"},          {"fioff", "int", "float"},    {"foseg", "int", "float"},
    {"fooff", "int", "float"},          {"fop", "int", "float"},
};

// EFLAGS bit by bit, so that gdb shows the flags by name.
constexpr struct {
    // Bit 1 has no name, being the reserved bit that always reads as one. The two IOPL bits, 12
    // and 13, have no row.
    const char* name;
    unsigned bit;
} flags[] = {{"CF", 0},  {"", 1},    {"PF", 2},   {"AF", 4},   {"ZF", 6},  {"SF", 7},
             {"TF", 8},  {"IF", 9},  {"DF", 10},  {"OF", 11},  {"NT", 14}, {"RF", 16},
             {"VM", 17}, {"AC", 18}, {"VIF", 19}, {"VIP", 20}, {"ID", 21}};

}  // namespace

// n must be below REGISTER_COUNT, as nothing checks it here. EIP is number 8 and lies at 8 * 4 =
// 32; fctrl comes after the ten-byte x87 registers, at 64 + 80 = 144. For st0 to st7 this gives
// only the first four bytes.
std::uint32_t register_word(const RegisterFile& file, unsigned n) {
    std::uint32_t value = 0;
    std::memcpy(&value, file.data() + register_offset(n), sizeof value);
    return value;
}

// Changes the caller's copy alone; the program sees it once the file is passed to the target's
// set_registers.
void set_register_word(RegisterFile& file, unsigned n, std::uint32_t value) {
    std::memcpy(file.data() + register_offset(n), &value, sizeof value);
}

std::string target_description() {
    std::string xml =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "<architecture>i386</architecture>\n"
        "<feature name=\"org.gnu.gdb.i386.core\">\n"
        "<flags id=\"i386_eflags\" size=\"4\">\n";
    // Comes before the registers, since eflags refers to this type by its id.
    for (const auto& f : flags) {
        std::string bit = std::to_string(f.bit);
        xml += "<field name=\"" + std::string(f.name) + "\" start=\"" + bit + "\" end=\"" + bit +
               "\"/>\n";
    }
    xml += "</flags>\n";
    // No number is written out: gdb counts the registers from 0 in the order they appear, which
    // has to match the 'g' packet.
    for (unsigned n = 0; n < REGISTER_COUNT; ++n) {
        xml += "<reg name=\"" + std::string(names[n].name) + "\" bitsize=\"" +
               std::to_string(register_size(n) * 8) + "\" type=\"" + names[n].type + "\"";
        if (names[n].group != nullptr) {
            xml += " group=\"" + std::string(names[n].group) + "\"";
        }
        xml += "/>\n";
    }
    xml += "</feature>\n</target>\n";
    return xml;
}

}  // namespace emulator::gdb
