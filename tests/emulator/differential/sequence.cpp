/*
 * Builds random instruction sequences as lists of items, each a few lines of assembly with the
 * arithmetic flags it reads, writes and leaves undefined. The generator keeps a running set of the
 * defined flags and draws again when an item would read one outside it; it also follows the
 * stack's depth and the register that a loop counts in. Since items can be dropped later, the
 * flags are worked out again for a given choice of items, and the kept ones are then joined
 * between prologue and epilogue.
 */
#include "sequence.h"

#include <cstdio>

namespace differential {
namespace {

constexpr std::uint32_t ALL = STATUS_FLAGS;
constexpr std::uint32_t LOGIC_WRITES = CF | PF | ZF | SF | OF;  // and AF undefined
constexpr std::uint32_t INC_WRITES = PF | AF | ZF | SF | OF;    // CF kept

// The stack starts in the middle of the window and stays within this of it.
constexpr std::uint32_t STACK_START = WINDOW + WINDOW_SIZE / 2;
constexpr int STACK_REACH = 1024;

constexpr std::uint32_t CACHE_LINE = 64;
// window_offset works with offsets, not addresses; the two agree on where a cache line starts only
// because of this.
static_assert(WINDOW % CACHE_LINE == 0);

const char* const REG32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const REG16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
// Numbered as the processor does: 4 to 7 are the high bytes of registers 0 to 3, so number & 3
// names the 32-bit register that holds the byte.
const char* const REG8[] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
constexpr unsigned ESP = 4, ECX = 1;

struct Condition {
    const char* name;
    std::uint32_t reads;
};
const Condition CONDITIONS[] = {
    {"o", OF},           {"no", OF},      {"b", CF},      {"ae", CF},      {"e", ZF},
    {"ne", ZF},          {"be", CF | ZF}, {"a", CF | ZF}, {"s", SF},       {"ns", SF},
    {"p", PF},           {"np", PF},      {"l", SF | OF}, {"ge", SF | OF}, {"le", ZF | SF | OF},
    {"g", ZF | SF | OF},
};

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Makes one sequence. Its members describe the point reached so far, and the item makers both
// consult and change them, so items have to be made in the order in which they will run. An item
// that needs registers set up carries those lines itself, which lets it be dropped as a whole.
class Generator {
  public:
    explicit Generator(std::mt19937& random) : random_(random) {}

    Sequence run(unsigned count);

  private:
    // A number from 0 to n - 1; n must not be 0, as n - 1 would wrap.
    std::uint32_t below(std::uint32_t n) {
        return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_);
    }
    bool one_in(std::uint32_t n) { return below(n) == 0; }
    std::uint32_t word() { return random_(); }
    std::uint32_t value();
    // Refers into the array passed in, so a choice from a braced list has to be used or copied
    // within the same statement.
    template <typename T, std::size_t N>
    const T& pick(const T (&choices)[N]) {
        return choices[below(N)];
    }

    // A register that the item may change: not ESP, nor one that the item keeps.
    unsigned data_register();
    std::string reg(unsigned size, unsigned number) const;
    std::string any_reg(unsigned size);
    char suffix(unsigned size) const { return size == 1 ? 'b' : size == 2 ? 'w' : 'l'; }
    unsigned size() { return pick({1u, 2u, 4u, 4u}); }
    std::string immediate(unsigned size);
    // A memory operand of size bytes in the window, with the lines that set its
    // registers up added to setup; within one cache line when it may be locked.
    std::string memory(unsigned size, std::string& setup, bool may_be_locked = false);
    std::uint32_t window_offset(unsigned size, bool may_be_locked);

    Item alu();
    Item unary();
    Item shift();
    Item double_shift();
    Item multiply();
    Item divide();
    Item move();
    Item bits();
    Item flags();
    Item decimal();
    Item string();
    Item stack();
    Item branch();
    Item loop();
    Item fault();
    Item rare_fault();  // now and then a fault, else an alu item
    Item any(bool plain);

    struct Kind;
    static const Kind KINDS[];

    std::mt19937& random_;
    std::uint32_t defined_ = ALL;
    int depth_ = 0;               // bytes pushed since the start
    bool shadow_ = false;         // inside a forward branch's skipped items
    unsigned kept_register_ = 8;  // a register that an item must not change (the loop's ECX)
    // One counter for branches, calls and loops. Their labels also start with different digits: 8,
    // 7 and 6.
    int labels_ = 0;
};

// Half of the draws are plain random words, the other half boundary values, numbers below 64 and
// window addresses.
std::uint32_t Generator::value() {
    switch (below(6)) {
        case 0:
            return pick({0u, 1u, 2u, 0x7Fu, 0x80u, 0xFFu, 0x7FFFu, 0x8000u, 0xFFFFu, 0x7FFFFFFFu,
                         0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu});
        case 1:
            return below(64);
        case 2:
            return WINDOW + below(WINDOW_SIZE);
        default:
            return word();
    }
}

// Draws again on a refused number. The 8 in kept_register_ stands for none, as no register has
// that number.
unsigned Generator::data_register() {
    for (;;) {
        unsigned r = below(8);
        if (r != ESP && r != kept_register_) {
            return r;
        }
    }
}

std::string Generator::reg(unsigned size, unsigned number) const {
    const char* name = size == 1 ? REG8[number] : size == 2 ? REG16[number] : REG32[number];
    return std::string("%") + name;
}

// A destination register of that size; an 8-bit one among AL to BH, of which AH to BH
// are the high bytes of EAX to EBX.
std::string Generator::any_reg(unsigned size) {
    if (size == 1) {
        for (;;) {
            unsigned r = below(8);
            // With ECX kept, both CL (1) and CH (5) are refused, as writing either would change
            // the loop's count.
            if ((r & 3) != kept_register_) {
                return reg(1, r);
            }
        }
    }
    return reg(size, data_register());
}

std::string Generator::immediate(unsigned size) {
    std::uint32_t v = value();
    if (size == 1) {
        v &= 0xFF;
    } else if (size == 2) {
        v &= 0xFFFF;
    }
    return "$" + hex(v);
}

// For a size of 4 the offsets are 0 to 8188, and about one in 150 is 8189 to 8191, with one to
// three bytes still inside. A single byte then falls on the first one outside.
std::uint32_t Generator::window_offset(unsigned size, bool may_be_locked) {
    // Now and then across the window's end, where nothing is mapped.
    std::uint32_t offset = one_in(150) ? WINDOW_SIZE - size + 1 + below(size > 1 ? size - 1 : 1)
                                       : below(WINDOW_SIZE - size + 1);
    // A locked access across a cache line is a split lock, which a host may refuse
    // (SIGBUS): moved back into its line, with the window starting at a line's start.
    if (may_be_locked && offset % CACHE_LINE + size > CACHE_LINE) {
        // Offset 62 with size 4 ends 2 bytes into the next line and becomes 60. An access that
        // straddles the window's end is drawn back inside in the same way.
        offset -= offset % CACHE_LINE + size - CACHE_LINE;
    }
    return offset;
}

// Picks one of four ways to address the same place. The setup lines are movl, which keeps the
// flags intact for an instruction that reads them, and must come before the instruction. They
// overwrite base and index, which is why these come from data_register.
std::string Generator::memory(unsigned size, std::string& setup, bool may_be_locked) {
    std::uint32_t address = WINDOW + window_offset(size, may_be_locked);
    switch (below(4)) {
        case 0:
            return hex(address);
        case 1: {
            unsigned base = data_register();
            // -128 to 127, the range of a one-byte displacement. The base makes up for it: address
            // 0x08061010 with -16 needs 0x08061020.
            std::int32_t displacement = static_cast<std::int32_t>(below(256)) - 128;
            setup += "movl $" + hex(address - static_cast<std::uint32_t>(displacement)) + ", " +
                     reg(4, base) + "\n";
            return std::to_string(displacement) + "(" + reg(4, base) + ")";
        }
        case 2: {
            unsigned base = data_register();
            setup += "movl $" + hex(address) + ", " + reg(4, base) + "\n";
            return "(" + reg(4, base) + ")";
        }
        default: {
            unsigned base = data_register();
            unsigned index = data_register();
            // One register cannot hold both values, so the operand falls back to a plain base.
            if (index == base) {
                setup += "movl $" + hex(address) + ", " + reg(4, base) + "\n";
                return "(" + reg(4, base) + ")";
            }
            unsigned scale = pick({1u, 2u, 4u, 8u});
            std::uint32_t steps = below(16);
            setup += "movl $" + hex(steps) + ", " + reg(4, index) + "\n";
            // Steps 3 and scale 4 add 12, so the base is set 12 lower.
            setup += "movl $" + hex(address - steps * scale) + ", " + reg(4, base) + "\n";
            return "(" + reg(4, base) + "," + reg(4, index) + "," + std::to_string(scale) + ")";
        }
    }
}

Item Generator::alu() {
    static const struct {
        const char* name;
        std::uint32_t reads, writes, undefines;
    } ops[] = {
        {"add", 0, ALL, 0},          {"adc", CF, ALL, 0},          {"sub", 0, ALL, 0},
        {"sbb", CF, ALL, 0},         {"cmp", 0, ALL, 0},           {"and", 0, LOGIC_WRITES, AF},
        {"or", 0, LOGIC_WRITES, AF}, {"xor", 0, LOGIC_WRITES, AF}, {"test", 0, LOGIC_WRITES, AF},
    };
    const auto& op = pick(ops);
    unsigned s = size();
    Item item;
    std::string setup;
    std::string name = std::string(op.name) + suffix(s) + " ";
    std::string lock = "";
    switch (below(5)) {
        case 0:
            item.text = name + reg(s, below(8)) + ", " + any_reg(s);
            break;
        case 1:
            item.text = name + immediate(s) + ", " + any_reg(s);
            break;
        case 2:
            if (std::string(op.name) == "test") {
                item.text = name + any_reg(s) + ", " + memory(s, setup);
            } else {
                item.text = name + memory(s, setup) + ", " + any_reg(s);
            }
            break;
        case 3: {
            std::string m = memory(s, setup, true);
            // lock needs a memory destination that is written; on cmp or test it is an invalid
            // opcode. The operand is kept inside a cache line whether or not the prefix is drawn.
            if (one_in(4) && std::string(op.name) != "cmp" && std::string(op.name) != "test") {
                lock = "lock ";
            }
            item.text = lock + name + reg(s, below(8)) + ", " + m;
            break;
        }
        default:
            item.text = name + immediate(s) + ", " + memory(s, setup);
            break;
    }
    item.text = setup + item.text + "\n";
    item.reads = op.reads;
    item.writes = op.writes;
    item.undefines = op.undefines;
    return item;
}

Item Generator::unary() {
    static const struct {
        const char* name;
        std::uint32_t writes;
    } ops[] = {{"inc", INC_WRITES}, {"dec", INC_WRITES}, {"neg", ALL}, {"not", 0}};
    const auto& op = pick(ops);
    unsigned s = size();
    Item item;
    std::string setup;
    std::string operand = one_in(2) ? any_reg(s) : memory(s, setup);
    item.text = setup + op.name + suffix(s) + " " + operand + "\n";
    item.writes = op.writes;
    return item;
}

// The flags depend on the count: OF is defined for 1 and not for more. shll $3 therefore writes
// CF, PF, ZF and SF and leaves AF and OF undefined, while roll $3 writes CF, leaves OF undefined
// and does not touch the others.
Item Generator::shift() {
    static const struct {
        const char* name;
        bool rotate;
        bool through_carry;
    } ops[] = {{"shl", false, false}, {"shr", false, false}, {"sar", false, false},
               {"rol", true, false},  {"ror", true, false},  {"rcl", true, true},
               {"rcr", true, true}};
    const auto& op = pick(ops);
    Item item;
    std::string setup;
    unsigned s = one_in(3) ? size() : 4;
    std::string operand = one_in(2) ? any_reg(s) : memory(s, setup);
    std::uint32_t count = 1;
    std::string count_text = "$1";
    bool by_cl = false;
    // Narrower operands stay with a count of 1: from the operand's width on, shl and shr leave CF
    // undefined. Counts of 1 to 31 stay below the width of 32.
    if (s == 4) {
        if (one_in(4) && kept_register_ != ECX) {
            by_cl = true;
            count_text = "%cl";
        } else {
            count = 1 + below(31);
            count_text = "$" + std::to_string(count);
        }
    }
    item.text = setup + op.name + suffix(s) + " " + count_text + ", " + operand + "\n";
    item.reads = op.through_carry ? CF : 0;
    if (by_cl) {
        // A count of 0 changes nothing; any other defines some: none is known.
        item.undefines = op.rotate ? CF | OF : ALL;
        return item;
    }
    if (op.rotate) {
        item.writes = count == 1 ? CF | OF : CF;
        item.undefines = count == 1 ? 0 : OF;
    } else {
        item.writes = count == 1 ? LOGIC_WRITES : CF | PF | ZF | SF;
        item.undefines = count == 1 ? AF : AF | OF;
    }
    return item;
}

// Stays with 32-bit operands, since a 16-bit one has no defined result for counts above 16. A
// count in CL is unknown here, and so no flag counts as defined afterwards.
Item Generator::double_shift() {
    Item item;
    std::string setup;
    std::string operand = one_in(2) ? any_reg(4) : memory(4, setup);
    const char* name = one_in(2) ? "shldl" : "shrdl";
    if (one_in(4) && kept_register_ != ECX) {
        item.text = setup + name + " %cl, " + reg(4, below(8)) + ", " + operand + "\n";
        item.undefines = ALL;
        return item;
    }
    std::uint32_t count = 1 + below(31);
    item.text = setup + name + " $" + std::to_string(count) + ", " + reg(4, below(8)) + ", " +
                operand + "\n";
    item.writes = count == 1 ? LOGIC_WRITES : CF | PF | ZF | SF;
    item.undefines = count == 1 ? AF : AF | OF;
    return item;
}

Item Generator::multiply() {
    Item item;
    std::string setup;
    item.writes = CF | OF;
    item.undefines = PF | AF | ZF | SF;
    unsigned s = size();
    // One operand: EDX:EAX (AX, DX:AX) and EAX are the multiplier's; ECX may be kept.
    if (one_in(2) && kept_register_ != 0 && kept_register_ != 2) {
        std::string operand = one_in(2) ? reg(s, below(8)) : memory(s, setup);
        item.text = setup + (one_in(2) ? "mul" : "imul") + suffix(s) + " " + operand + "\n";
        return item;
    }
    // The two- and three-operand forms of imul have no 8-bit variant.
    if (s == 1) {
        s = 4;
    }
    std::string source = one_in(2) ? reg(s, below(8)) : memory(s, setup);
    if (one_in(2)) {
        item.text = setup + "imul" + suffix(s) + " " + source + ", " + any_reg(s) + "\n";
    } else {
        item.text = setup + "imul" + suffix(s) + " " + immediate(s) + ", " + source + ", " +
                    any_reg(s) + "\n";
    }
    return item;
}

Item Generator::divide() {
    Item item;
    item.undefines = ALL;
    if (kept_register_ == 0 || kept_register_ == 2) {
        return move();
    }
    unsigned divisor = data_register();
    // EAX and EDX hold the dividend, and the setup may change EDX, so neither can be the divisor.
    while (divisor == 0 || divisor == 2) {
        divisor = data_register();
    }
    std::string setup;
    // Mostly a quotient that fits; now and then a divide error.
    if (!one_in(8)) {
        // Zero in EDX suits divl and the sign in EDX suits idivl, but the two are drawn
        // separately, so a mixed pair can still overflow: with EAX 0x80000000, EDX 0 and a divisor
        // of 1, idivl raises a divide error. orl keeps the divisor from being zero.
        setup = one_in(2) ? "movl $0, %edx\n" : "cltd\n";
        setup += "orl $1, " + reg(4, divisor) + "\n";
    }
    item.text = setup + (one_in(2) ? "divl " : "idivl ") + reg(4, divisor) + "\n";
    return item;
}

Item Generator::move() {
    Item item;
    std::string setup;
    unsigned s = size();
    switch (below(14)) {
        case 0:
            item.text = std::string("mov") + suffix(s) + " " + reg(s, below(8)) + ", " + any_reg(s);
            break;
        case 1:
            item.text = std::string("mov") + suffix(s) + " " + memory(s, setup) + ", " + any_reg(s);
            break;
        case 2:
            item.text =
                std::string("mov") + suffix(s) + " " + reg(s, below(8)) + ", " + memory(s, setup);
            break;
        case 3:
            item.text = std::string("mov") + suffix(s) + " " + immediate(s) + ", " +
                        (one_in(2) ? any_reg(s) : memory(s, setup));
            break;
        case 4: {
            unsigned from = pick({1u, 2u});
            std::string source = one_in(2) ? reg(from, below(8)) : memory(from, setup);
            item.text = std::string(one_in(2) ? "movz" : "movs") + suffix(from) + "l " + source +
                        ", " + any_reg(4);
            break;
        }
        case 5: {
            // An exchange with memory is locked.
            std::string other = one_in(2) ? any_reg(s) : memory(s, setup, true);
            item.text = std::string("xchg") + suffix(s) + " " + any_reg(s) + ", " + other;
            break;
        }
        case 6:
            // leal computes the address without touching memory, so an address past the window's
            // end does not fault.
            item.text = "leal " + memory(1, setup) + ", " + any_reg(4);
            break;
        case 7:
            item.text = "bswap " + any_reg(4);
            break;
        case 8: {
            const Condition& c = pick(CONDITIONS);
            if ((c.reads & ~defined_) != 0) {
                return alu();
            }
            if (s == 1) {
                s = 4;
            }
            std::string source = one_in(2) ? reg(s, below(8)) : memory(s, setup);
            item.text = std::string("cmov") + c.name + suffix(s) + " " + source + ", " + any_reg(s);
            item.reads = c.reads;
            break;
        }
        case 9: {
            const Condition& c = pick(CONDITIONS);
            item.text =
                std::string("set") + c.name + " " + (one_in(2) ? any_reg(1) : memory(1, setup));
            item.reads = c.reads;
            break;
        }
        case 10:
            // cbtw and cwtl write EAX, cwtd and cltd write EDX, so neither register may be a kept
            // one.
            if (kept_register_ == 0 || kept_register_ == 2) {
                return alu();
            }
            item.text = pick({"cbtw", "cwtl", "cwtd", "cltd"});
            break;
        case 11:
            if (kept_register_ == 0 || kept_register_ == 3) {
                return alu();
            }
            // xlat reads at EBX plus AL, up to 255 more. The highest base offset is 7935, so the
            // highest byte read is at 8190, inside the window.
            setup = "movl $" + hex(WINDOW + below(WINDOW_SIZE - 256)) + ", %ebx\n";
            item.text = "xlat";
            break;
        case 12: {
            // Compares with EAX (AL, AX), and stores in it when unequal.
            if (kept_register_ == 0) {
                return alu();
            }
            std::string target = one_in(2) ? any_reg(s) : memory(s, setup, true);
            item.text = std::string(one_in(3) ? "lock " : "") + "cmpxchg" + suffix(s) + " " +
                        reg(s, below(8)) + ", " + target;
            // lock is invalid with a register destination, so the text is made again without it.
            // Memory operands begin with a digit, a minus or a parenthesis, not with %.
            if (target[0] == '%') {
                item.text =
                    std::string("cmpxchg") + suffix(s) + " " + reg(s, below(8)) + ", " + target;
            }
            item.writes = ALL;
            break;
        }
        default: {
            std::string target = one_in(2) ? any_reg(s) : memory(s, setup);
            // xadd writes both operands, so neither may be ESP or a kept register.
            item.text = std::string("xadd") + suffix(s) + " " + any_reg(s) + ", " + target;
            item.writes = ALL;
            break;
        }
    }
    item.text = setup + item.text + "\n";
    return item;
}

Item Generator::bits() {
    Item item;
    std::string setup;
    static const char* const ops[] = {"bt", "bts", "btr", "btc"};
    const char* op = pick(ops);
    unsigned s = pick({2u, 4u});
    if (one_in(4)) {
        // The bit scans, of a source that is not zero.
        unsigned source = data_register();
        // A source of zero leaves the destination of bsf and bsr undefined. Setting bit 0 or bit
        // 31 rules that out; bit 0 makes bsf give 0, bit 31 makes bsr give 31.
        std::uint32_t bit = one_in(2) ? 1 : 0x80000000u;
        setup = "orl $" + hex(bit) + ", " + reg(4, source) + "\n";
        item.text =
            setup + (one_in(2) ? "bsfl " : "bsrl ") + reg(4, source) + ", " + any_reg(4) + "\n";
        item.writes = ZF;
        item.undefines = CF | PF | AF | SF | OF;
        return item;
    }
    std::string target = one_in(2) ? any_reg(s) : memory(s, setup);
    std::string offset = "$" + std::to_string(below(s * 8));
    // A register offset reaches beyond the operand in memory: only into a register.
    if (target[0] == '%' && one_in(2)) {
        // With a register as target the offset counts modulo the operand's width, so any value
        // will do.
        offset = reg(s, below(8));
    }
    item.text = setup + op + suffix(s) + " " + offset + ", " + target + "\n";
    item.writes = CF;
    // ZF is in neither set, as the bit tests leave it as it was.
    item.undefines = PF | AF | SF | OF;
    return item;
}

Item Generator::flags() {
    Item item;
    switch (below(8)) {
        case 0:
            item.text = "clc\n";
            item.writes = CF;
            break;
        case 1:
            item.text = "stc\n";
            item.writes = CF;
            break;
        case 2:
            item.text = "cmc\n";
            item.reads = CF;
            item.writes = CF;
            break;
        case 3:
            // DF is not tracked: it is defined throughout, and string items set it themselves
            // before they use it.
            item.text = one_in(2) ? "cld\n" : "std\n";
            break;
        case 4:
            if (kept_register_ == 0) {
                return alu();
            }
            item.text = "lahf\n";
            item.reads = SF | ZF | AF | PF | CF;
            break;
        case 5:
            item.text = "sahf\n";
            item.writes = SF | ZF | AF | PF | CF;
            break;
        default:
            // Left out where code may be skipped or repeated, as the depth counted here would no
            // longer match ESP.
            if (shadow_ || kept_register_ != 8) {
                return alu();
            }
            // The flags through the stack: set from a word, or stored.
            if (one_in(2)) {
                item.text = "pushl $" + hex((word() & (STATUS_FLAGS | DF)) | 0x2) + "\npopfl\n";
                item.writes = ALL;
            } else {
                item.text = "pushfl\n";
                // The stored word ends up in the window, which is compared byte by byte, so its
                // arithmetic flags must be defined.
                item.reads = ALL;
                depth_ += 4;
            }
            break;
    }
    return item;
}

Item Generator::decimal() {
    Item item;
    if (kept_register_ == 0) {
        return alu();
    }
    switch (below(6)) {
        case 0:
        case 1:
            item.text = one_in(2) ? "daa\n" : "das\n";
            item.reads = AF | CF;
            item.writes = CF | AF | SF | ZF | PF;
            item.undefines = OF;
            break;
        case 2:
        case 3:
            item.text = one_in(2) ? "aaa\n" : "aas\n";
            item.reads = AF;
            item.writes = AF | CF;
            item.undefines = OF | SF | ZF | PF;
            break;
        default:
            // aam divides by the number, which is why it is at least 1.
            item.text =
                std::string(one_in(2) ? "aam $" : "aad $") + std::to_string(1 + below(255)) + "\n";
            item.writes = SF | ZF | PF;
            item.undefines = OF | AF | CF;
            break;
    }
    return item;
}

Item Generator::string() {
    Item item;
    // String instructions use ESI, EDI and, when repeated, ECX, so a loop's body gets an alu item.
    if (kept_register_ != 8) {
        return alu();
    }
    static const char* const ops[] = {"movs", "movs", "movs", "stos", "lods", "cmps", "scas"};
    std::string op = pick(ops);
    unsigned s = size();
    bool repeated = !one_in(5);
    std::uint32_t count = repeated ? pick({0u, 1u, 2u, 3u, 7u, 16u, 100u, 255u}) : 1;
    if (repeated && one_in(4)) {
        // Less than half the window: for 4-byte elements 0 to 1023, so the span stays under 4096
        // bytes.
        count = below(WINDOW_SIZE / s / 2);
    }
    // A backward run starts at the last element: a low offset of 0x100 with 3 elements of 4 bytes
    // starts at 0x108. With a count of 0 the start may lie before the range, where nothing is read
    // or written.
    bool backward = one_in(2);
    std::uint32_t span = count * s;
    // Both ranges in the window; close to each other now and then, so that they overlap.
    auto start = [&](std::uint32_t low) { return backward ? low + span - s : low; };
    std::uint32_t first = below(WINDOW_SIZE - span - s + 1);
    // Half the time within four elements of the first range on either side. Below offset 0 the
    // unsigned sum wraps to a huge number, and the next check then takes the first range itself:
    // first 8 minus 16 ends as 8.
    std::uint32_t second =
        one_in(2) ? below(WINDOW_SIZE - span - s + 1) : first + (below(2 * s * 4 + 1)) - s * 4;
    if (second > WINDOW_SIZE - span - s) {
        second = first;
    }
    std::string setup = backward ? "std\n" : "cld\n";
    setup += "movl $" + hex(WINDOW + start(first)) + ", %esi\n";
    setup += "movl $" + hex(WINDOW + start(second)) + ", %edi\n";
    if (repeated) {
        setup += "movl $" + hex(count) + ", %ecx\n";
    }
    bool compares = op == "cmps" || op == "scas";
    std::string prefix = !repeated ? "" : compares ? (one_in(2) ? "repe " : "repne ") : "rep ";
    item.text = setup + prefix + op + suffix(s) + "\n";
    if (compares && count > 0) {
        item.writes = ALL;
    } else if (compares) {
        // Nothing compared: the flags stay as they were, which is what the processor does.
        item.writes = 0;
    }
    return item;
}

// Chooses between pushing and popping by depth_: below 16 bytes it pushes, from there on a coin
// decides while more than 64 bytes of room are left. A pop needs at least 4 bytes pushed, popal
// 32.
Item Generator::stack() {
    Item item;
    if (shadow_ || kept_register_ != 8) {
        return alu();
    }
    std::string setup;
    int room_below = STACK_REACH + depth_ * -1;  // bytes that may still be pushed
    bool push = depth_ < 16 || (room_below > 64 && one_in(2));
    if (depth_ >= STACK_REACH) {
        push = false;
    }
    switch (below(10)) {
        case 0:
            if (depth_ + 32 <= STACK_REACH && depth_ >= 0 && push) {
                item.text = "pushal\n";
                depth_ += 32;
                return item;
            }
            if (depth_ >= 32) {
                item.text = "popal\n";
                depth_ -= 32;
                return item;
            }
            break;
        case 1: {
            // A call within the sequence, its return address taken off again.
            int label = labels_++;
            // Both runs have the code at the same address, so the return address that lands in the
            // register agrees.
            item.text = "call 7" + std::to_string(label) + "f\n7" + std::to_string(label) +
                        ":\npopl " + any_reg(4) + "\n";
            return item;
        }
        case 2: {
            // leave undoes enter, whatever the frame size from 0 to 60, so the depth is unchanged.
            std::uint32_t frame = 4 * below(16);
            item.text = "enterl $" + std::to_string(frame) + ", $0\nleavel\n";
            return item;
        }
        default:
            break;
    }
    if (push) {
        switch (below(4)) {
            case 0:
                item.text = "pushl " + immediate(4) + "\n";
                break;
            case 1: {
                std::string m = memory(4, setup);
                item.text = setup + "pushl " + m + "\n";
                break;
            }
            case 2:
                item.text = "pushw " + reg(2, below(8)) + "\n";
                // With the 4 added below, a net 2 bytes. ESP may then be off a 4-byte boundary for
                // later items as well.
                depth_ -= 2;
                break;
            default:
                item.text = "pushl " + reg(4, below(8)) + "\n";
                break;
        }
        depth_ += 4;
        return item;
    }
    if (depth_ >= 4) {
        if (one_in(4)) {
            std::string m = memory(4, setup);
            item.text = setup + "popl " + m + "\n";
        } else {
            item.text = "popl " + any_reg(4) + "\n";
        }
        depth_ -= 4;
        return item;
    }
    return alu();
}

// Gives the jump alone; run places the label it names some items later. When the condition would
// read an undefined flag the jump is made unconditional.
Item Generator::branch() {
    Item item;
    const Condition& c = pick(CONDITIONS);
    int label = labels_++;
    item.branch_to = label;
    if (one_in(5) || (c.reads & ~defined_) != 0) {
        item.text = "jmp 8" + std::to_string(label) + "f\n";
    } else {
        item.text = std::string("j") + c.name + " 8" + std::to_string(label) + "f\n";
        item.reads = c.reads;
    }
    return item;
}

// Each of these stops the run before the epilogue: an invalid opcode, a breakpoint, a store into
// read-only code, a load from unmapped memory and a jump to unmapped memory.
Item Generator::fault() {
    Item item;
    switch (below(5)) {
        case 0:
            item.text = "ud2\n";
            break;
        case 1:
            item.text = "int3\n";
            break;
        case 2:
            item.text = "movl %eax, " + hex(CODE + below(CODE_SIZE / 2)) + "\n";
            break;
        case 3:
            item.text = "movl " + hex(UNMAPPED + 4 * below(1024)) + ", %eax\n";
            break;
        default:
            item.text = "movl $" + hex(WINDOW_END) + ", %eax\njmp *%eax\n";
            break;
    }
    return item;
}

Item Generator::rare_fault() { return one_in(6) ? fault() : alu(); }

// The kinds of item by weight. A loop's body takes only the kinds with an in_loop maker,
// which for the stack is an alu item: the body is run more than once.
struct Generator::Kind {
    unsigned weight;
    Item (Generator::*make)();
    Item (Generator::*in_loop)();
};
const Generator::Kind Generator::KINDS[] = {
    {22, &Generator::alu, &Generator::alu},
    {8, &Generator::unary, &Generator::unary},
    {8, &Generator::shift, &Generator::shift},
    {3, &Generator::double_shift, &Generator::double_shift},
    {5, &Generator::multiply, &Generator::multiply},
    {2, &Generator::divide, &Generator::divide},
    {18, &Generator::move, &Generator::move},
    {6, &Generator::bits, &Generator::bits},
    {6, &Generator::flags, &Generator::flags},
    {3, &Generator::decimal, &Generator::decimal},
    {10, &Generator::string, &Generator::string},
    {9, &Generator::stack, &Generator::alu},
    {11, &Generator::stack, nullptr},
    {1, &Generator::rare_fault, nullptr},
};

// Draws a kind by weight: 25 is past the 22 of alu, and the remaining 3 falls within unary's 8. A
// plain draw is below 100 rather than 112, and reaches no kind without a loop maker as long as
// those stay at the table's end.
Item Generator::any(bool plain) {
    unsigned total = 0;
    for (const Kind& k : KINDS) {
        total += plain && k.in_loop == nullptr ? 0 : k.weight;
    }
    for (;;) {
        unsigned drawn = below(total);
        const Kind* kind = KINDS;
        for (; drawn >= kind->weight; ++kind) {
            drawn -= kind->weight;
        }
        Item item = (this->*(plain ? kind->in_loop : kind->make))();
        if ((item.reads & ~defined_) == 0) {
            return item;
        }
    }
}

// A counted loop of plain items that leave ECX alone, back to its own start.
Item Generator::loop() {
    Item item;
    int label = labels_++;
    std::uint32_t count = 1 + below(5);
    std::string name = "6" + std::to_string(label);
    item.text = "movl $" + std::to_string(count) + ", %ecx\n" + name + ":\n";
    // From here on the item makers keep from changing ECX, until the reset to 8 behind the body.
    kept_register_ = ECX;
    std::uint32_t defined = defined_;
    unsigned body = 1 + below(3);
    for (unsigned i = 0; i < body; ++i) {
        Item inner = any(true);
        // Every pass must find its flags defined: the first pass already does.
        if ((inner.reads & ~defined) != 0 || inner.reads != 0) {
            // Items that read any flag are dropped, so the body may end up with fewer than drawn,
            // or with none, and then it just counts down.
            continue;
        }
        defined = (defined | inner.writes) & ~inner.undefines;
        item.text += inner.text;
        // The loop's effect as a single item, where what comes later wins: after addl and then
        // andl, AF moves from written to undefined and the other five stay written.
        item.writes = (inner.writes | (item.writes & ~inner.undefines));
        item.undefines = inner.undefines | (item.undefines & ~inner.writes);
    }
    kept_register_ = 8;
    item.writes &= ~item.undefines;
    item.text += "loop " + name + "b\n";
    return item;
}

Sequence Generator::run(unsigned count) {
    Sequence sequence;
    for (unsigned i = 0; i < EFLAGS; ++i) {
        sequence.start[i] = value();
    }
    sequence.start[ESP] = STACK_START - 4 * below(16);
    sequence.start[EFLAGS] = word() & (STATUS_FLAGS | DF);
    sequence.window.resize(WINDOW_SIZE);
    for (std::uint8_t& b : sequence.window) {
        b = static_cast<std::uint8_t>(word());
    }
    // A forward branch's label, before the item of that number.
    int pending = -1;
    unsigned pending_at = 0;
    // Ends the skipped stretch. The running set is worked out anew from the start, because a flag
    // is defined after the label only if it is so both at the jump and after the skipped items.
    auto place_label = [&] {
        Item label;
        label.label = pending;
        label.text = "8" + std::to_string(pending) + ":\n";
        sequence.items.push_back(label);
        pending = -1;
        shadow_ = false;
        defined_ = defined_flags(sequence.items, std::vector<bool>(sequence.items.size(), true))
                       .value_or(0);
    };
    for (unsigned i = 0; i < count; ++i) {
        if (pending >= 0 && pending_at == i) {
            place_label();
        }
        Item item;
        unsigned kind = below(20);
        // A branch waits for the previous one's label, so two never overlap, and it needs at least
        // two more places behind it.
        if (kind == 0 && pending < 0 && i + 2 < count) {
            item = branch();
            pending = item.branch_to;
            // The label comes before item i + 2 to i + 5, so the jump skips 1 to 4 items, or fewer
            // at the sequence's end.
            pending_at = i + 2 + below(4);
            shadow_ = true;
        } else if (kind == 1 && !shadow_) {
            item = loop();
        } else {
            item = any(false);
        }
        defined_ = (defined_ | item.writes) & ~item.undefines;
        sequence.items.push_back(item);
    }
    // The label's place was at or past the end. Without it the jump would not assemble.
    if (pending >= 0) {
        place_label();
    }
    return sequence;
}

}  // namespace

Sequence generate(std::mt19937& random, unsigned items) { return Generator(random).run(items); }

// Walks the kept items in order and returns the flags defined at the end, or nothing when one
// reads a flag that is undefined at that point. It starts from the full set because the prologue
// sets the flags. Dropping an item can make a later read undefined, so the result holds for this
// choice alone.
std::optional<std::uint32_t> defined_flags(const std::vector<Item>& items,
                                           const std::vector<bool>& kept) {
    std::uint32_t defined = ALL;
    std::vector<std::pair<int, std::uint32_t>> branches;  // label, flags at the branch
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!kept[i]) {
            continue;
        }
        const Item& item = items[i];
        if ((item.reads & ~defined) != 0) {
            return std::nullopt;
        }
        if (item.branch_to >= 0) {
            branches.emplace_back(item.branch_to, defined);
        }
        defined = (defined | item.writes) & ~item.undefines;
        if (item.label >= 0) {
            for (const auto& [label, at_branch] : branches) {
                if (label == item.label) {
                    // Code behind a label is reached by the jump or by falling through, so a flag
                    // has to be defined on both ways. An unconditional jump is treated alike,
                    // which can only make the set smaller.
                    defined &= at_branch;
                }
            }
        }
    }
    return defined;
}

// Start registers and window stay as generated whatever is dropped, so a shortened sequence begins
// from the same state. kept needs an entry for each item.
Sandbox sandbox_of(const Sequence& sequence, const std::vector<bool>& kept) {
    Sandbox sandbox;
    sandbox.text = Sandbox::prologue(sequence.start);
    for (std::size_t i = 0; i < sequence.items.size(); ++i) {
        if (kept[i]) {
            sandbox.text += sequence.items[i].text;
        }
    }
    sandbox.text += Sandbox::epilogue();
    sandbox.window = sequence.window;
    return sandbox;
}

}  // namespace differential
