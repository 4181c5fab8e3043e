/*
 * Turns the records that readelf, nm and objdump give for a built file into sentences about what
 * is wrong with it. A check collects offending names in a std::set, so its message lists them
 * sorted and without repeats, and then appends to the shared Findings. Apart from a failed ninja
 * run, a finding does not end the work: later checks still run, and one call can report several
 * faults. check_program and check_library share the header, section, gate and host-trace helpers
 * and disassemble the file once for the two checks that read instructions. check_headers stands
 * apart and works from ninja's dependency records instead of a binary.
 */
#include "binary_checks.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

namespace i386_build {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t lowest_load = 0x1000;  // page 0 stays unmapped for null pointers
// A segment may end exactly here but not beyond. The finding in check_program spells out both
// bounds as text, so change them together.
constexpr std::uint32_t data_area_start = 0x10000000;

// The host C and C++ libraries and their start-up files.
const std::regex host_symbol(
    "__libc_start_main|__libc_csu_init|__libc_csu_fini|_start|_init|_fini|_IO_stdin_used|"
    "__dso_handle|__TMC_END__|__gxx_personality_v0|__cxa_atexit|__cxa_finalize|_Unwind_.*|"
    "_ZNSt.*|_ZSt.*|__stack_chk_fail|__errno_location|_GLOBAL_OFFSET_TABLE_|.*@.*");
// Searched for as raw bytes, so these also turn up in string data that no symbol names. The search
// is case-sensitive, hence the two spellings of glibc.
const char* const host_strings[] = {"GLIBC",    "glibc",     "GNU C Library", "ld-linux",
                                    "libc.so.", "libstdc++", "/lib/ld"};
// Matched against the whole section name: a plain .got is no hit, while .got.plt is, and
// .gnu.version_r gets in through the wildcard.
const std::regex dynamic_section(
    "\\.(interp|dynamic|dynsym|dynstr|hash|gnu\\.hash|gnu\\.version.*|plt|plt\\.got|rel\\.plt|"
    "rel\\.dyn|got\\.plt)");
// Since the whole name must match, .init here does not take .init_array, which is left for the
// constructor pattern.
const std::regex host_note_section("\\.note\\.ABI-tag|\\.note\\.gnu\\.build-id|\\.init|\\.fini");
// Nothing runs constructors on the target: the loader enters the program itself.
const std::regex constructor_section(
    "\\.(init_array|fini_array|preinit_array|ctors|dtors)(\\..*)?");

std::string hex(std::uint32_t v) {
    std::ostringstream out;
    out << "0x" << std::hex << v;
    return out.str();
}

// The set gives sorted names without repeats, so messages are stable enough for tests to compare,
// for example ".fini .init .note.ABI-tag".
std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "" : " ") + n;
    }
    return out;
}

// An archive yields one header per member, so deviations are gathered first: fifty ELF64 members
// give one finding with a single "class ELF64" in it. The type is the first word readelf prints,
// such as EXEC or REL.
void check_headers_of(const std::string& file, const std::string& type, Findings& findings) {
    std::vector<ElfHeader> headers = elf_headers(file);
    if (headers.empty()) {
        findings.push_back(file + ": no ELF header");
    }
    // Applies to programs alone, because several headers are normal for an archive of REL members.
    if (type == "EXEC" && headers.size() > 1) {
        findings.push_back(file + ": more than one ELF header");
    }
    std::set<std::string> odd;
    for (const ElfHeader& h : headers) {
        if (h.elf_class != "ELF32") {
            odd.insert("class " + h.elf_class);
        }
        if (h.machine != "Intel 80386") {
            odd.insert("machine " + h.machine);
        }
        if (h.type != type) {
            odd.insert("type " + h.type);
        }
    }
    if (!odd.empty()) {
        findings.push_back(file + " is not an i386 ELF32 file of type " + type + ": " +
                           joined(odd));
    }
}

// Sorts each section name into at most one of three groups and reports each group that is not
// empty. Members of an archive repeat section names, which the sets fold together.
void check_sections(const std::string& file, Findings& findings) {
    std::set<std::string> dynamic, host, constructors;
    for (const std::string& name : section_names(file)) {
        if (std::regex_match(name, dynamic_section)) {
            dynamic.insert(name);
        } else if (std::regex_match(name, host_note_section)) {
            host.insert(name);
        } else if (std::regex_match(name, constructor_section)) {
            constructors.insert(name);
        }
    }
    if (!dynamic.empty()) {
        findings.push_back(file + " has sections of dynamic linking: " + joined(dynamic));
    }
    if (!host.empty()) {
        findings.push_back(file + " has sections of the host's start-up: " + joined(host));
    }
    if (!constructors.empty()) {
        findings.push_back(file + " has constructors or destructors that nothing would run: " +
                           joined(constructors));
    }
}

// Looks for the host libraries in two independent ways, by symbol name and by text in the file's
// bytes, since either can be present without the other.
void check_host_traces(const std::string& file, Findings& findings) {
    std::set<std::string> host;
    for (const Symbol& s : symbols(file)) {
        if (std::regex_match(s.name, host_symbol)) {
            host.insert(s.name);
        }
    }
    if (!host.empty()) {
        findings.push_back(file + " refers to symbols of the host libraries: " + joined(host));
    }
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> texts;
    for (const char* text : host_strings) {
        if (bytes.find(text) != std::string::npos) {
            texts.insert(text);
        }
    }
    if (!texts.empty()) {
        findings.push_back(file + " contains text of the host libraries: " + joined(texts));
    }
}

// Finds each wanted gate by its symbol name in the disassembly and hands its instructions to
// trace_gate, whose problems come back prefixed with the file and the gate.
void check_gates(const std::string& file, const std::vector<Function>& code,
                 const std::vector<const Gate*>& gates, Findings& findings) {
    for (const Gate* gate : gates) {
        const Function* found = nullptr;
        for (const Function& f : code) {
            if (f.name == gate->function) {
                if (found != nullptr) {
                    findings.push_back(file + ": " + gate->name + " is there more than once");
                }
                // Points into code, which must stay unchanged while it is used. With duplicates
                // the last copy is the one traced.
                found = &f;
            }
        }
        if (found == nullptr) {
            findings.push_back(file + ": no " + gate->name + " (" + gate->function + ")");
            // Without a body there is nothing to trace, and found must not be dereferenced.
            continue;
        }
        for (const std::string& problem : trace_gate(found->code, *gate)) {
            findings.push_back(file + ": " + gate->name + ": " + problem);
        }
    }
}

// The far calls are the seam: none may appear outside the two gate routines.
void check_no_stray_far_calls(const std::string& file, const std::vector<Function>& code,
                              Findings& findings) {
    std::set<std::string> stray;
    for (const Function& f : code) {
        // Both gates are exempt here whichever gates the caller asked for; check_gates is what
        // judges their contents.
        if (f.name == syscall_gate.function || f.name == lowlib_gate.function) {
            continue;
        }
        for (const Instruction& insn : f.code) {
            // A far jump leaves through a selector just as a far call does, so both count.
            if (insn.mnemonic == "lcall" || insn.mnemonic == "ljmp") {
                stray.insert(f.name);
            }
        }
    }
    if (!stray.empty()) {
        findings.push_back(file + " has far calls outside the gates, in " + joined(stray));
    }
}

// The link map names every file the linker read: all must come from the build tree.
void check_link_inputs(const Program& program, Findings& findings) {
    std::ifstream map(program.file + ".map");
    if (!map) {
        findings.push_back(program.file + ": no link map " + program.file + ".map");
        return;
    }
    // Resolves symbolic links and ".." on both sides of the comparison, and unlike canonical()
    // accepts paths that do not exist.
    fs::path root = fs::weakly_canonical(program.build_root);
    int inputs = 0;
    std::set<std::string> foreign;
    for (std::string line; std::getline(map, line);) {
        std::istringstream words(line);
        std::string keyword, input;
        // Only lines of the form "LOAD path" count; other lines of the map, including those with
        // fewer than two words, are passed over.
        if (!(words >> keyword >> input) || keyword != "LOAD") {
            continue;
        }
        ++inputs;
        fs::path path =
            fs::weakly_canonical(fs::path(input).is_absolute() ? fs::path(input) : root / input);
        // Compares whole path components. With root /b/build, the input /b/build2/x.o differs at
        // the component build2 and is foreign, though as plain text it starts with the root.
        // Reaching root.end() means the path lies below the root.
        auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        if (end != root.end()) {
            foreign.insert(input);
        }
    }
    // A map without inputs would otherwise pass, as nothing in it could be foreign.
    if (inputs == 0) {
        findings.push_back(program.file + ": the link map lists no input");
    }
    if (!foreign.empty()) {
        findings.push_back(program.file +
                           " links files from outside the build tree: " + joined(foreign));
    }
}

}  // namespace

Findings check_program(const Program& program) {
    Findings findings;
    const std::string& file = program.file;
    check_headers_of(file, "EXEC", findings);
    check_sections(file, findings);

    std::vector<std::string> undefined = undefined_symbols(file);
    if (!undefined.empty()) {
        findings.push_back(
            file + " has undefined symbols: " + joined({undefined.begin(), undefined.end()}));
    }
    // entries below keeps pointers into this vector, so it must not be changed after they are
    // taken.
    std::vector<Symbol> all = symbols(file);
    if (all.empty()) {
        findings.push_back(file + " has no symbol table to check");
    }

    int loads = 0;
    for (const Segment& s : segments(file)) {
        if (s.type == "INTERP") {
            findings.push_back(file + " asks for an interpreter (PT_INTERP)");
        } else if (s.type == "DYNAMIC") {
            findings.push_back(file + " has a dynamic section (PT_DYNAMIC)");
        } else if (s.type == "LOAD") {
            ++loads;
            // Testing memsz first keeps the subtraction from wrapping below zero, and subtracting
            // avoids an overflow in vaddr + memsz. A segment at 0x0ffff000 of 0x1000 bytes just
            // fits, as the limit is then 0x0ffff000; with 0x1001 bytes the limit drops to
            // 0x0fffefff and it is reported.
            if (s.vaddr < lowest_load || s.memsz > data_area_start ||
                s.vaddr > data_area_start - s.memsz) {
                findings.push_back(file + ": the segment at " + hex(s.vaddr) + " of " +
                                   hex(s.memsz) + " bytes is not within 0x1000 to 0x10000000");
            }
        }
    }
    // The range test above says nothing about a file without LOAD segments, so their absence is a
    // finding of its own.
    if (loads == 0) {
        findings.push_back(file + " has no loadable segment");
    }

    std::vector<const Symbol*> entries;
    for (const Symbol& s : all) {
        // nm writes a capital T for a global symbol in the code section and a small t for a local
        // one, so a static function of the same name does not count.
        if (s.name == program.entry && s.kind == 'T') {
            entries.push_back(&s);
        }
    }
    std::vector<ElfHeader> headers = elf_headers(file);
    if (entries.size() != 1) {
        findings.push_back(file + ": " + std::to_string(entries.size()) +
                           " global functions named " + program.entry + " instead of one");
    } else if (headers.empty() || headers[0].entry != entries[0]->address) {
        // A file without headers gets here too, and its entry is then shown as 0x0.
        findings.push_back(file + ": the entry " + hex(headers.empty() ? 0 : headers[0].entry) +
                           " is not " + program.entry + " at " + hex(entries[0]->address));
    }

    std::vector<Function> code = disassembly(file);
    check_gates(file, code, program.gates, findings);
    check_no_stray_far_calls(file, code, findings);
    check_host_traces(file, findings);
    check_link_inputs(program, findings);
    return findings;
}

// Definitions are taken from the definers alone. A reference from one member of the archive to
// another is also listed as undefined, so the library itself has to be among the definers for it
// to resolve.
Findings check_library(const std::string& file, const std::vector<std::string>& definers,
                       const std::vector<const Gate*>& gates) {
    Findings findings;
    check_headers_of(file, "REL", findings);
    check_sections(file, findings);
    std::set<std::string> defined;
    for (const std::string& definer : definers) {
        for (const Symbol& s : global_definitions(definer)) {
            defined.insert(s.name);
        }
    }
    std::set<std::string> missing;
    // Undefined names are compared as a set against all definers together; the order in which a
    // linker would search the libraries plays no part.
    for (const std::string& name : undefined_symbols(file)) {
        if (defined.count(name) == 0) {
            missing.insert(name);
        }
    }
    if (!missing.empty()) {
        findings.push_back(
            file +
            " needs symbols that neither the project nor the runtime defines: " + joined(missing));
    }
    std::vector<Function> code = disassembly(file);
    check_gates(file, code, gates, findings);
    check_no_stray_far_calls(file, code, findings);
    check_host_traces(file, findings);
    return findings;
}

// Reads the dependencies ninja stored while building: a line with ".o: #deps" opens an object, and
// the lines indented by four spaces below it are its files.
Findings check_headers(const std::string& build_dir, const std::string& source_dir,
                       const std::string& ninja) {
    Findings findings;
    // Calls run directly rather than through the readers in binutils.cpp, so a failing ninja
    // becomes a finding instead of failing the test on the spot.
    support::Result deps = run(quote(ninja) + " -C " + quote(build_dir) + " -t deps");
    if (deps.status != 0) {
        return {"ninja -t deps failed in " + build_dir + ": " + deps.out};
    }
    fs::path build = fs::weakly_canonical(build_dir);
    fs::path source = fs::weakly_canonical(source_dir);
    // The same component-wise test as in check_link_inputs; a path equal to the root also counts
    // as within it.
    auto within = [](const fs::path& root, const fs::path& p) {
        auto [end, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
        return end == root.end();
    };
    int objects = 0;
    std::set<std::string> gate_sources, foreign;
    for (const std::string& line : split_lines(deps.out)) {
        if (line.find(".o: #deps") != std::string::npos) {
            ++objects;
        } else if (line.rfind("    ", 0) == 0) {
            fs::path dep = line.substr(4);
            // Relative paths are resolved against the build directory, because ninja ran there
            // with -C.
            dep = fs::weakly_canonical(dep.is_absolute() ? dep : build / dep);
            if (!within(source, dep) && !within(build, dep)) {
                foreign.insert(dep.string());
            }
            std::string name = dep.filename().string();
            // Kept in a set, so a source compiled for several targets still counts once.
            if (name == "call_syscall.cpp" || name == "call_lowlib.cpp") {
                gate_sources.insert(name);
            }
        }
    }
    // Proof that the records cover the code that matters. With an empty or partial log, nothing
    // foreign would show up and the check would pass without having looked.
    if (objects == 0 || gate_sources.size() != 2) {
        findings.push_back(build_dir + ": ninja recorded no dependencies of the gate sources");
    }
    if (!foreign.empty()) {
        findings.push_back("objects of " + build_dir +
                           " include headers from outside the project: " + joined(foreign));
    }
    return findings;
}

}  // namespace i386_build
