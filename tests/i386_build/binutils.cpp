/*
 * Runs readelf, nm and objdump through the shell and turns their text into records. A reader
 * builds its command from tool and quote, sends it through query, splits the output into lines and
 * keeps those whose shape it recognises. Because run mixes standard error into the output, the
 * readers have to skip lines they do not know, such as titles and warnings. The three symbol
 * readers differ only in their nm options and share parse_nm.
 */
#include "binutils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace i386_build {
namespace {

// An environment variable that is set but empty counts as unset, so the fallback is used instead
// of an empty command name.
std::string tool(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The output of a tool that must succeed.
std::string query(const std::string& command) {
    support::Result result = run(command);
    if (result.status != 0) {
        // ADD_FAILURE marks the test as failed without leaving the function, so the caller still
        // parses whatever output there was.
        ADD_FAILURE() << command << " failed (" << result.status << "):\n" << result.out;
    }
    return result.out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// In base 16 strtoul accepts the text with or without "0x", which suits both readelf's addresses
// and nm's. Text without digits gives 0.
std::uint32_t number(const std::string& text, int base) {
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, base));
}

// Without a colon, find gives npos and npos + 1 is 0, so the whole line is the value. A value of
// blanks alone becomes empty.
std::string after_colon(const std::string& line) {
    std::string value = line.substr(line.find(':') + 1);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

}  // namespace

support::Result run(const std::string& command) {
    // The command is shell text, so file names have to go through quote before they are put into
    // it.
    return support::run({.argv = {"/bin/sh", "-c", command + " 2>&1"}});
}

// Single quotes stop the shell from interpreting anything inside. A quote within the word closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Class is the first of these fields in readelf's listing, so it opens a new record and the later
// fields fill in the newest one. An archive repeats the listing for each member.
std::vector<ElfHeader> elf_headers(const std::string& file) {
    std::vector<ElfHeader> headers;
    for (const std::string& line :
         split_lines(query(tool("READELF", "readelf") + " -h " + quote(file)))) {
        std::string key = line.substr(0, line.find(':'));
        key.erase(0, key.find_first_not_of(' '));
        if (key == "Class") {
            headers.push_back({after_colon(line), "", "", 0});
        } else if (headers.empty()) {
            // Lines ahead of the first Class, such as the name of an archive member, have no
            // record to go into.
            continue;
        } else if (key == "Machine") {
            headers.back().machine = after_colon(line);
        } else if (key == "Type") {
            // readelf prints "EXEC (Executable file)"; the first word is enough.
            headers.back().type = words(after_colon(line)).at(0);
        } else if (key == "Entry point address") {
            headers.back().entry = number(after_colon(line), 16);
        }
    }
    return headers;
}

// Takes the third and sixth columns. Flags such as "R E" split into two words, but they come after
// both columns and so do not shift them. The two 0x tests drop titles and the interpreter line.
std::vector<Segment> segments(const std::string& file) {
    std::vector<Segment> out;
    for (const std::string& line :
         split_lines(query(tool("READELF", "readelf") + " -lW " + quote(file)))) {
        std::vector<std::string> w = words(line);
        // Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg... Align
        if (w.size() >= 7 && w[1].rfind("0x", 0) == 0 && w[2].rfind("0x", 0) == 0) {
            out.push_back({w[0], number(w[2], 16), number(w[5], 16)});
        }
    }
    return out;
}

std::vector<std::string> section_names(const std::string& file) {
    std::vector<std::string> out;
    for (const std::string& line :
         split_lines(query(tool("READELF", "readelf") + " -SW " + quote(file)))) {
        // readelf pads the index, as in "[ 1] .text", so splitting at blanks would cut it in two;
        // the brackets are located instead.
        std::size_t open = line.find('[');
        std::size_t close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            line.find_first_not_of(' ') != open) {
            continue;
        }
        std::string index = line.substr(open + 1, close - open - 1);
        if (index.find_first_not_of(" 0123456789") != std::string::npos ||
            index.find_first_of("0123456789") == std::string::npos) {
            continue;  // the column titles
        }
        std::vector<std::string> w = words(line.substr(close + 1));
        // Entry 0 of a section table is the null section and has no name.
        if (!w.empty() && number(index, 10) != 0) {
            out.push_back(w[0]);
        }
    }
    return out;
}

namespace {

// A defined symbol has three words, "08048100 T start", and an undefined one has two, "U puts",
// and gets address 0. The one-letter test drops other lines, such as the member names of an
// archive.
std::vector<Symbol> parse_nm(const std::string& output) {
    std::vector<Symbol> out;
    for (const std::string& line : split_lines(output)) {
        std::vector<std::string> w = words(line);
        if (w.size() == 3 && w[1].size() == 1) {
            out.push_back({number(w[0], 16), w[1][0], w[2]});
        } else if (w.size() == 2 && w[0].size() == 1) {
            out.push_back({0, w[0][0], w[1]});
        }
    }
    return out;
}

}  // namespace

std::vector<Symbol> symbols(const std::string& file) {
    return parse_nm(query(tool("NM", "nm") + " -a " + quote(file)));
}

std::vector<Symbol> global_definitions(const std::string& file) {
    return parse_nm(query(tool("NM", "nm") + " -g --defined-only " + quote(file)));
}

std::vector<std::string> undefined_symbols(const std::string& file) {
    std::vector<std::string> out;
    for (const Symbol& s : parse_nm(query(tool("NM", "nm") + " -u " + quote(file)))) {
        out.push_back(s.name);
    }
    return out;
}

// Strips the comment and the target's name, then splits at commas outside parentheses: "mov
// 0x4(%esp,%eax,2),%edx" gives the operands 0x4(%esp,%eax,2) and %edx. A prefix such as rep
// becomes the mnemonic, as the name ends at the first blank.
Instruction parse_instruction(const std::string& text) {
    Instruction insn;
    std::string rest = text.substr(0, text.find('#'));  // objdump's comments
    std::size_t name_end = rest.find(' ');
    insn.mnemonic = rest.substr(0, name_end);
    if (name_end == std::string::npos) {
        return insn;
    }
    rest = rest.substr(name_end);
    std::size_t symbolic = rest.find(" <");  // "call 8048100 <f>": the target's name
    rest = rest.substr(0, symbolic);
    std::string operand;
    int depth = 0;
    for (char c : rest) {
        if (c == ' ') {
            continue;
        }
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        if (c == ',' && depth == 0) {
            insn.operands.push_back(operand);
            operand.clear();
        } else {
            operand += c;
        }
    }
    if (!operand.empty()) {
        insn.operands.push_back(operand);
    }
    return insn;
}

// Walks the listing with the newest function as the current one, to which instructions are added.
// Without the raw bytes, a single tab separates the address from the instruction.
std::vector<Function> disassembly(const std::string& file) {
    std::vector<Function> out;
    std::string command = tool("OBJDUMP", "objdump") + " -d --no-show-raw-insn " + quote(file);
    for (const std::string& line : split_lines(query(command))) {
        // "080480a0 <name>:" opens a function; "\t addr:\tinsn" is one instruction.
        if (!line.empty() && line[0] != ' ' && line.size() > 3 &&
            line.compare(line.size() - 2, 2, ">:") == 0) {
            std::size_t open = line.find('<');
            // Leaves out "<" and the closing ">:". For "080480a0 <start>:" the size is 17 and open
            // is 9, so 17 - 3 - 9 = 5 characters remain: start.
            out.push_back({line.substr(open + 1, line.size() - 3 - open), {}});
            continue;
        }
        std::size_t tab = line.find('\t');
        if (out.empty() || line.empty() || line[0] != ' ' || tab == std::string::npos) {
            continue;
        }
        std::string text = line.substr(tab + 1);
        if (text.empty() || text.find_first_not_of(' ') == std::string::npos ||
            text.rfind("(bad)", 0) == 0) {
            // Padding and bytes that objdump could not decode are not instructions.
            continue;
        }
        out.back().code.push_back(parse_instruction(text));
    }
    return out;
}

}  // namespace i386_build
