// Reading a program: the probe as it is, and copies of it with one fault each.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "fixture_files.h"
#include "machine/guest_layout.h"
#include "machine/program_image.h"

namespace emulator_test {
namespace {

using ::testing::HasSubstr;

// Feeds the loader's parser the probe program, first intact and then in copies that each carry one
// fault, and checks the segments found or the reason given for refusing. The copies are edited in
// memory through references to their ELF headers, so the file on disk stays as it is. A separate
// test goes through read_program with paths that are missing or are no regular program file, and
// checks the error kind as well as the text.
std::vector<std::uint8_t> probe_bytes() {
    std::ifstream in(fixture("probe"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The reference points into the vector, so writing to it edits the file image. It needs at least a
// whole ELF header in the buffer and is lost when the vector is resized.
Elf32_Ehdr& header_of(std::vector<std::uint8_t>& file) {
    return *reinterpret_cast<Elf32_Ehdr*>(file.data());
}

// The n-th PT_LOAD program header.
Elf32_Phdr& load_header(std::vector<std::uint8_t>& file, int n) {
    Elf32_Ehdr& h = header_of(file);
    for (int i = 0; i < h.e_phnum; ++i) {
        auto& ph = *reinterpret_cast<Elf32_Phdr*>(file.data() + h.e_phoff + i * sizeof(Elf32_Phdr));
        // The type is tested first, so n counts down on loadable headers only: with n = 1 the
        // first PT_LOAD is passed over and the second returned.
        if (ph.p_type == PT_LOAD && n-- == 0) {
            return ph;
        }
    }
    ADD_FAILURE() << "the probe has too few loadable segments";
    // A reference must be returned even after the failure is recorded; the first header lies
    // inside the buffer.
    return *reinterpret_cast<Elf32_Phdr*>(file.data() + h.e_phoff);
}

TEST(ProgramImage, TakesTheProbeWithItsCodeAndDataSegments) {
    std::string error;
    std::optional<emulator::ProgramImage> image = emulator::parse_program(probe_bytes(), error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->entry, symbol_address(fixture("probe"), "start"));
    ASSERT_EQ(image->segments.size(), 2u);
    const emulator::Segment& code = image->segments[0];
    const emulator::Segment& data = image->segments[1];
    EXPECT_TRUE(code.executable);
    EXPECT_FALSE(code.writable);
    EXPECT_FALSE(data.executable);
    EXPECT_TRUE(data.writable);
    EXPECT_LT(code.address, data.address);
    // .bss lies beyond the data segment's file bytes.
    std::uint32_t bss = symbol_address(fixture("probe"), "untouched");
    EXPECT_LE(data.address + data.file_size, bss);
    // The array at that symbol takes 2048 words, 8192 bytes, and must lie wholly within the
    // segment's memory size although the file holds none of it.
    EXPECT_GE(data.address + data.memory_size, bss + 2048 * 4);
}

// One way to spoil a good program: apply edits a copy in place, and reason is a part of the error
// text that must result. The name only labels failures.
struct Damage {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> apply;
    const char* reason;
};

TEST(ProgramImage, RefusesWhatIsNoProgramOfTheI386Build) {
    // Each edit leaves the rest valid, so that the intended check is the one that answers. For
    // "wrapping around", a segment at 0x0804A000 with 0xFFFFFFFF bytes would end at 0x08049FFF in
    // 32-bit arithmetic, below its own start, and must still count as outside.
    const Damage damages[] = {
        {"empty file", [](auto& f) { f.clear(); }, "not an ELF file"},
        {"cut in the header", [](auto& f) { f.resize(20); }, "not an ELF file"},
        {"no magic", [](auto& f) { f[1] = 'X'; }, "not an ELF file"},
        {"64-bit", [](auto& f) { f[EI_CLASS] = ELFCLASS64; }, "not a 32-bit little-endian i386"},
        {"big-endian", [](auto& f) { f[EI_DATA] = ELFDATA2MSB; }, "not a 32-bit little-endian"},
        {"other machine", [](auto& f) { header_of(f).e_machine = EM_X86_64; }, "i386 ELF"},
        {"shared object", [](auto& f) { header_of(f).e_type = ET_DYN; }, "not an executable"},
        {"odd header size", [](auto& f) { header_of(f).e_phentsize = 40; },
         "no usable program header table"},
        {"no headers", [](auto& f) { header_of(f).e_phnum = 0; }, "no usable program header"},
        {"headers beyond the end", [](auto& f) { header_of(f).e_phoff = 0xFFFFFFF0; },
         "beyond the end of the file"},
        {"file bytes beyond the end",
         [](auto& f) { load_header(f, 0).p_filesz = load_header(f, 0).p_memsz = 0xFFFFF000; },
         "beyond the end of the file"},
        {"more file than memory",
         [](auto& f) { load_header(f, 1).p_memsz = load_header(f, 1).p_filesz - 1; },
         "holds more file bytes than memory bytes"},
        {"into the data area",
         [](auto& f) { load_header(f, 1).p_vaddr = emulator::DATA_AREA_START; },
         "lies outside 0x08000000 to 0x0fffffff"},
        {"over the stack",
         [](auto& f) { load_header(f, 0).p_vaddr = emulator::STACK_TOP - 0x1000; }, "lies outside"},
        {"wrapping around", [](auto& f) { load_header(f, 1).p_memsz = 0xFFFFFFFF; },
         "lies outside"},
        {"misaligned", [](auto& f) { load_header(f, 1).p_vaddr += 4; }, "not page aligned"},
        {"sharing a page",
         [](auto& f) {
             // Moves the data segment into the first page of the code segment but keeps the low 12
             // bits of its file offset: an offset ending in 0x234 gives an address ending in
             // 0x234. Otherwise the alignment check could refuse the file before the shared page
             // is noticed.
             load_header(f, 1).p_vaddr =
                 load_header(f, 0).p_vaddr + (load_header(f, 1).p_offset & 0xFFF);
         },
         "share a page"},
        {"entry in data", [](auto& f) { header_of(f).e_entry = load_header(f, 1).p_vaddr; },
         "lies in no executable segment"},
        {"entry nowhere", [](auto& f) { header_of(f).e_entry = 0x0A000000; },
         "lies in no executable segment"},
        {"an interpreter", [](auto& f) { load_header(f, 1).p_type = PT_INTERP; },
         "dynamically linked"},
    };
    for (const Damage& d : damages) {
        // A fresh copy for each case, so that faults do not add up.
        std::vector<std::uint8_t> file = probe_bytes();
        ASSERT_GT(file.size(), sizeof(Elf32_Ehdr));
        d.apply(file);
        std::string error;
        std::optional<emulator::ProgramImage> image = emulator::parse_program(file, error);
        EXPECT_FALSE(image) << d.name;
        EXPECT_THAT(error, HasSubstr(d.reason)) << d.name;
    }
}

TEST(ProgramImage, SaysWhyAFileCannotBeReadAndWhetherItIsMissing) {
    using emulator::ProgramFileError;
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/program-image-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string sparse = dir + "/sparse";
    std::ofstream{sparse}.close();
    // Extends the empty file to one byte over the limit without writing data, so the size check is
    // reached at almost no cost in disk space.
    ASSERT_EQ(truncate(sparse.c_str(), emulator::MAX_PROGRAM_FILE + 1), 0);
    const struct {
        std::string path;
        ProgramFileError kind;
        const char* reason;
    } cases[] = {
        {dir + "/missing", ProgramFileError::missing, "cannot open: No such file or directory"},
        {fixture("probe") + "/below a file", ProgramFileError::missing,
         "cannot open: Not a directory"},
        {dir, ProgramFileError::not_a_program, "a directory, not a program"},
        {"/dev/zero", ProgramFileError::not_a_program, "not a regular file"},
        // Not opened to wait for a writer.
        {fifo, ProgramFileError::not_a_program, "not a regular file"},
        {sparse, ProgramFileError::not_a_program, "larger than any program (256 MiB)"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Starts with the wrong kind on purpose: if read_program left it untouched, the comparison
        // below would fail.
        ProgramFileError kind = c.kind == ProgramFileError::missing
                                    ? ProgramFileError::not_a_program
                                    : ProgramFileError::missing;
        EXPECT_FALSE(emulator::read_program(c.path, error, &kind)) << c.path;
        EXPECT_EQ(kind, c.kind) << c.path;
        EXPECT_EQ(error, c.reason) << c.path;
    }
    // The loop uses EXPECT and not ASSERT, so a failed case does not return early and the
    // directory is still removed.
    std::filesystem::remove_all(dir);
}

TEST(ProgramImage, ReadsTheProbeFromItsFile) {
    std::string error;
    std::optional<emulator::ProgramImage> image = emulator::read_program(fixture("probe"), error);
    ASSERT_TRUE(image) << error;
    // The image keeps the whole file byte for byte, not only the parts that its segments cover.
    EXPECT_EQ(image->file, probe_bytes());
}

}  // namespace
}  // namespace emulator_test
