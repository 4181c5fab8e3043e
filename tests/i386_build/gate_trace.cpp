/*
 * Follows the instructions of one gate routine in order and checks that the far call is made with
 * the right selector and the right arguments in registers. Up to the call, trace_gate keeps the
 * stack depth and notes which argument each register holds; anything it cannot follow makes a
 * register unknown, which leads to a complaint rather than a pass. After the call it looks only
 * for a read of the error word. The problems come back as sentences, and an empty list means that
 * the gate is intact.
 */
#include "gate_trace.h"

#include <cstdlib>
#include <map>
#include <set>

namespace i386_build {

// The functions are given by their mangled names, as they appear in the disassembly. Both take an
// int and an int*, which the trace calls arg0 and arg1.
const Gate syscall_gate{"call_syscall", "_ZN7kernlib12call_syscallEiPi", "$0x30", false};
const Gate lowlib_gate{"call_lowlib", "_ZN4libc11call_lowlibEiPi", "$0x38", true};

namespace {

// The 32-bit register that an operand names, or "" when it names none.
std::string full_register(std::string operand) {
    if (operand.empty() || operand[0] != '%') {
        return "";
    }
    operand.erase(0, 1);
    // Parts of a register map to the whole, because writing %al also changes what EAX holds.
    static const std::map<std::string, std::string> names = {
        {"eax", "eax"}, {"ax", "eax"}, {"al", "eax"},  {"ah", "eax"}, {"ebx", "ebx"}, {"bx", "ebx"},
        {"bl", "ebx"},  {"bh", "ebx"}, {"ecx", "ecx"}, {"cx", "ecx"}, {"cl", "ecx"},  {"ch", "ecx"},
        {"edx", "edx"}, {"dx", "edx"}, {"dl", "edx"},  {"dh", "edx"}, {"esi", "esi"}, {"si", "esi"},
        {"edi", "edi"}, {"di", "edi"}, {"ebp", "ebp"}, {"bp", "ebp"}, {"esp", "esp"}, {"sp", "esp"},
    };
    auto it = names.find(operand);
    return it == names.end() ? "" : it->second;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Skips the "$"; base 0 then lets strtol recognise the 0x, so "$0x10" gives 16. The operand must
// not be empty.
long immediate(const std::string& operand) { return std::strtol(operand.c_str() + 1, nullptr, 0); }

// The byte offset of "N(%esp)" or "(%esp)", or -1 for any other operand.
long esp_offset(const std::string& operand) {
    std::size_t paren = operand.find('(');
    // The part from the parenthesis on must be exactly "(%esp)", so an indexed operand such as
    // 0x8(%esp,%eax,4) gives -1.
    if (paren == std::string::npos || operand.substr(paren) != "(%esp)") {
        return -1;
    }
    // strtol stops at the parenthesis: "0x8(%esp)" gives 8.
    return paren == 0 ? 0 : std::strtol(operand.c_str(), nullptr, 0);
}

// Instructions that may write EAX, ECX or EDX without naming them.
bool writes_implicitly(const std::string& mnemonic) {
    // Prefixes are listed because parse_instruction takes "rep stos" as the mnemonic rep.
    static const std::set<std::string> writers = {
        "cltd", "cdq",  "cwtl",  "cwde", "mul",  "imul", "div",  "idiv", "cpuid", "rdtsc",
        "rep",  "repz", "repnz", "lods", "stos", "movs", "scas", "cmps", "in",    "xchg"};
    return writers.count(mnemonic) != 0;
}

bool reads_error_word(const Instruction& insn) {
    for (std::size_t i = 0; i < insn.operands.size(); ++i) {
        const std::string& op = insn.operands[i];
        // The disassembly may show the address with or without the segment in front.
        bool names_word =
            op == error_word_operand || op == std::string("%ds:") + error_word_operand;
        // The last operand is the destination, except for the one-operand reads.
        bool source = i + 1 < insn.operands.size() || starts_with(insn.mnemonic, "push");
        if (names_word && source) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::string> trace_gate(const std::vector<Instruction>& code, const Gate& gate) {
    std::vector<std::string> problems;
    std::map<std::string, std::string> value;  // register -> "argN" or unknown ("")
    long depth = 0;                            // bytes below the return address
    int far_calls = 0;
    bool after_call = false;
    bool window_open = false;  // between the far call and the next return or jump
    bool read_word = false;

    for (const Instruction& insn : code) {
        const std::string& m = insn.mnemonic;
        const std::vector<std::string>& ops = insn.operands;
        if (m == "lcall") {
            ++far_calls;
            // Operands are compared as text, selector first and offset second, so the selector has
            // to be written just as in the Gate.
            if (ops.size() != 2 || ops[0] != gate.selector || ops[1] != "$0x0") {
                std::string shown;
                for (const std::string& op : ops) {
                    shown += (shown.empty() ? "" : ",") + op;
                }
                problems.push_back(std::string("far call ") + shown + " instead of " +
                                   gate.selector + ",$0x0");
            } else if (far_calls == 1) {
                // A register that was never written is absent from the map, and the lookup then
                // yields "", which counts as unknown.
                if (value["eax"] != "arg0") {
                    problems.push_back(
                        "EAX does not hold the function number (first argument) at the far call");
                }
                if (value["edx"] != "arg1") {
                    problems.push_back(
                        "EDX does not hold the argument address (second argument) at the far call");
                }
            }
            // Set after a call with a wrong selector too, so the instructions behind it are not
            // judged as preparation for the call.
            after_call = window_open = true;
            continue;
        }
        if (after_call) {
            // Code behind a return or a plain jump may not run after the call, so a read there
            // does not count. A conditional jump such as je leaves the window open.
            if (starts_with(m, "ret") || starts_with(m, "jmp")) {
                window_open = false;
            }
            read_word = read_word || (window_open && reads_error_word(insn));
            continue;
        }
        // The trace holds for straight-line code only; with a branch, the contents of the
        // registers would depend on the path taken.
        if (starts_with(m, "j") || starts_with(m, "call") || starts_with(m, "ret") ||
            starts_with(m, "loop")) {
            problems.push_back("control flow (" + m + ") before the far call");
            continue;
        }
        const std::string last = ops.empty() ? "" : ops.back();
        if (starts_with(m, "push")) {
            depth += 4;
        } else if (starts_with(m, "pop")) {
            depth -= 4;
            value[full_register(last)] = "";
        } else if ((m == "sub" || m == "add") && last == "%esp" && ops.size() == 2 &&
                   starts_with(ops[0], "$")) {
            // Space taken from the stack adds to the depth: "sub $0xc,%esp" makes it 12 larger,
            // and the matching add takes that back.
            depth += (m == "sub" ? 1 : -1) * immediate(ops[0]);
        } else if (m == "mov" && ops.size() == 2 && esp_offset(ops[0]) >= 0 &&
                   full_register(last) != "") {
            // After one push the depth is 4, so 0x8(%esp) gives 8 - 4 - 4 = 0, which is arg0, and
            // 0xc(%esp) gives 4, which is arg1. A negative result lies at or below the return
            // address, and one that is no multiple of 4 starts inside an argument; both leave the
            // register unknown.
            long slot = esp_offset(ops[0]) - depth - 4;  // the return address comes first
            value[full_register(last)] =
                slot >= 0 && slot % 4 == 0 ? "arg" + std::to_string(slot / 4) : "";
        } else if (m == "mov" && ops.size() == 2 && full_register(ops[0]) != "" &&
                   full_register(last) != "" && ops[0].size() == 4) {
            // The length test admits names like %eax, four characters, and keeps out %ax and %al,
            // which would copy just a part of the value.
            value[full_register(last)] = value[full_register(ops[0])];
        } else {
            if (writes_implicitly(m)) {
                value["eax"] = value["ecx"] = value["edx"] = "";
            }
            for (const std::string& op : ops) {
                // The last operand is taken as written even for instructions that only compare,
                // which errs towards reporting. Operands that name no register end up under the
                // key "", which is not looked up at the far call.
                if (&op == &ops.back() || m == "xchg") {
                    value[full_register(op)] = "";
                }
            }
            // Once the depth is unknown, later offsets from ESP can no longer be tied to
            // arguments. An alignment such as "and $0xfffffff0,%esp" ends up here.
            if (full_register(last) == "esp") {
                problems.push_back(
                    "the stack pointer changes in a way the trace does not follow: " + m);
            }
        }
    }
    if (far_calls == 0) {
        problems.push_back(std::string("no far call through ") + gate.selector);
    } else if (far_calls > 1) {
        problems.push_back(std::to_string(far_calls) + " far calls instead of one");
    }
    // Without a far call, the missing call has already been reported, and a complaint about the
    // error word would add nothing.
    if (gate.reads_error_word && far_calls > 0 && !read_word) {
        problems.push_back(std::string("no read of the error word ") + error_word_operand +
                           " after the far call");
    }
    return problems;
}

}  // namespace i386_build
