#include "assembler.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace differential {
namespace {

// The section that lists the gate calls: the offset of each, then its length.
constexpr const char* GATES_SECTION = ".gate_sites";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs as; its standard error goes to the file errors.
bool run_as(const std::string& source, const std::string& object, const std::string& errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::string as = "as";
    std::string flag = "--32";
    std::string out = "-o";
    std::vector<char*> argv = {as.data(),
                               flag.data(),
                               out.data(),
                               const_cast<char*>(object.c_str()),
                               const_cast<char*>(source.c_str()),
                               nullptr};
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "as", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A section of a relocatable object by name; nothing when it has none.
std::optional<std::string> section(const std::string& object, const char* name) {
    if (object.size() < sizeof(Elf32_Ehdr)) {
        return std::nullopt;
    }
    Elf32_Ehdr header;
    std::memcpy(&header, object.data(), sizeof header);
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
        std::size_t name_at = std::size_t{names.sh_offset} + s.sh_name;
        if (name_at < object.size() && std::strcmp(object.c_str() + name_at, name) == 0) {
            if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > object.size()) {
                return std::string();
            }
            return object.substr(s.sh_offset, s.sh_size);
        }
    }
    return std::nullopt;
}

}  // namespace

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
    char directory[] = "/tmp/differential.XXXXXX";
    if (mkdtemp(directory) == nullptr) {
        error = "cannot make a scratch directory";
        return std::nullopt;
    }
    std::string base = directory;
    std::string source = base + "/code.s", object = base + "/code.o", errors = base + "/errors";
    {
        std::ofstream out(source);
        out << ".code32\n" << gate_macros() << ".text\n.Lcode_start:\n" << text << "\n";
    }
    bool assembled = run_as(source, object, errors);
    std::string bytes = read_file(object);
    error = read_file(errors);
    for (const std::string& file : {source, object, errors}) {
        unlink(file.c_str());
    }
    rmdir(directory);
    if (!assembled) {
        if (error.empty()) {
            error = "as failed";
        }
        return std::nullopt;
    }
    std::optional<std::string> code = section(bytes, ".text");
    if (!code) {
        error = "no .text in what as made";
        return std::nullopt;
    }
    if (section(bytes, ".rel.text")) {
        error = "the code needs relocation";
        return std::nullopt;
    }
    Assembled result;
    result.code.assign(code->begin(), code->end());
    std::string sites = section(bytes, GATES_SECTION).value_or("");
    for (std::size_t at = 0; at + 8 <= sites.size(); at += 8) {
        GateSite site;
        std::memcpy(&site.offset, sites.data() + at, 4);
        std::memcpy(&site.length, sites.data() + at + 4, 4);
        result.gates.push_back(site);
    }
    return result;
}

}  // namespace differential
