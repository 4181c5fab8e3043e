/*
 * Turns a file into the checked description of a program, ready to be loaded. read_program reads
 * the file whole and hands it to parse_program, which copies out the ELF header, checks it, takes
 * the program headers one at a time and at last checks the segments against each other. The order
 * matters: the header table is read only once its bounds are known, and the layout arithmetic
 * counts on segments that already lie in the image window. The first failure ends the work with
 * its reason in error.
 */
#include "machine/program_image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "machine/guest_layout.h"

namespace emulator {
namespace {

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

bool fail(std::string& error, std::string reason) {
    error = std::move(reason);
    return false;
}

bool check_header(const std::vector<std::uint8_t>& file, const Elf32_Ehdr& header,
                  std::string& error) {
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return fail(error, "not an ELF file");
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != EM_386) {
        return fail(error, "not a 32-bit little-endian i386 ELF file");
    }
    if (header.e_type != ET_EXEC) {
        return fail(error, "not an executable (ELF type " + std::to_string(header.e_type) + ")");
    }
    // The entry size must match because parse_program steps through the table by
    // sizeof(Elf32_Phdr).
    if (header.e_phentsize != sizeof(Elf32_Phdr) || header.e_phnum == 0) {
        return fail(error, "no usable program header table");
    }
    // Summed in 64 bits: an offset near 0xFFFFFFFF could wrap in 32 and seem to lie inside the
    // file.
    std::uint64_t table_end =
        std::uint64_t{header.e_phoff} + std::uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
    if (table_end > file.size()) {
        return fail(error, "the program header table lies beyond the end of the file");
    }
    return true;
}

// True also for a header that adds no segment, because it is not loadable or takes no memory.
bool take_segment(const std::vector<std::uint8_t>& file, const Elf32_Phdr& ph,
                  std::vector<Segment>& segments, std::string& error) {
    if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC) {
        return fail(error,
                    "a dynamically linked program, as one built for Linux is: this loader "
                    "applies no relocations; build it for the target (the kit's "
                    "i386-toolchain.cmake, or the i386 preset in the tree)");
    }
    if (ph.p_type != PT_LOAD) {
        return true;
    }
    std::string where = "the segment at " + hex(ph.p_vaddr);
    // Tested before the empty case, so a header with file bytes but no memory is refused, not
    // skipped.
    if (ph.p_filesz > ph.p_memsz) {
        return fail(error, where + " holds more file bytes than memory bytes");
    }
    if (ph.p_memsz == 0) {
        return true;
    }
    if (std::uint64_t{ph.p_offset} + ph.p_filesz > file.size()) {
        return fail(error, where + " lies beyond the end of the file");
    }
    // In 64 bits, since 0xFFFFF000 + 0x2000 would wrap to 0x1000 and pass the upper bound.
    std::uint64_t end = std::uint64_t{ph.p_vaddr} + ph.p_memsz;
    if (ph.p_vaddr < IMAGE_WINDOW_START || end > IMAGE_WINDOW_END) {
        return fail(error, where + " lies outside " + hex(IMAGE_WINDOW_START) + " to " +
                               hex(IMAGE_WINDOW_END - 1));
    }
    // Equal remainders, not zero ones: with 4 KiB pages, address 0x08049f10 goes with offset
    // 0x1f10, both 0xf10 into their page.
    if (ph.p_vaddr % PAGE_SIZE != ph.p_offset % PAGE_SIZE) {
        return fail(error, where + " is not page aligned with its file offset");
    }
    segments.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz, (ph.p_flags & PF_W) != 0,
                        (ph.p_flags & PF_X) != 0});
    return true;
}

// Each segment gets pages of its own, with its own protection.
bool check_layout(std::vector<Segment>& segments, std::uint32_t entry, std::string& error) {
    if (segments.empty()) {
        return fail(error, "no loadable segment");
    }
    // Sorting lets each segment be compared with its predecessor alone, whatever the order of the
    // headers, and leaves the address order that ProgramImage promises.
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.address < b.address; });
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const Segment& before = segments[i - 1];
        // With 4 KiB pages, a segment ending at 0x08049010 rounds up to 0x0804a000, so one
        // starting at 0x08049f00 is refused though no byte overlaps.
        if (page_up(before.address + before.memory_size) > page_down(segments[i].address)) {
            return fail(error, "the segments at " + hex(before.address) + " and " +
                                   hex(segments[i].address) + " share a page");
        }
    }
    bool entry_in_code = std::any_of(segments.begin(), segments.end(), [entry](const Segment& s) {
        // The subtraction cannot wrap after the comparison before it, and no end address has to be
        // computed.
        return s.executable && entry >= s.address && entry - s.address < s.memory_size;
    });
    if (!entry_in_code) {
        return fail(error, "the entry " + hex(entry) + " lies in no executable segment");
    }
    return true;
}

// Only a regular file: a directory or a device would be read as a stream that never ends,
// or not at all. Opened without waiting, so that a FIFO without writer does not hold
// the loader.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::string& error,
                                                   ProgramFileError& why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // ENOTDIR counts as missing too: a component of the path is no directory, so nothing can
        // exist at that path.
        why = errno == ENOENT || errno == ENOTDIR ? ProgramFileError::missing
                                                  : ProgramFileError::not_a_program;
        error = "cannot open: " + std::string(std::strerror(errno));
        return std::nullopt;
    }
    struct stat status = {};
    std::optional<std::vector<std::uint8_t>> file;
    if (fstat(fd, &status) != 0) {
        error = "cannot read the file: " + std::string(std::strerror(errno));
    } else if (S_ISDIR(status.st_mode)) {
        error = "a directory, not a program";
    } else if (!S_ISREG(status.st_mode)) {
        error = "not a regular file";
    } else if (status.st_size > off_t{MAX_PROGRAM_FILE}) {
        error = "larger than any program (" + std::to_string(MAX_PROGRAM_FILE >> 20) + " MiB)";
    } else {
        try {
            // The size from fstat bounds the read: bytes appended later are ignored, and an empty
            // file gives an empty vector, which parse_program turns down.
            file.emplace(static_cast<std::size_t>(status.st_size));
        } catch (const std::bad_alloc&) {
            error = "too large to read into memory";
            close(fd);
            return std::nullopt;
        }
        std::size_t got = 0;
        while (got < file->size()) {
            // A read may return fewer bytes than asked for, so each round continues at got.
            ssize_t n = read(fd, file->data() + got, file->size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = "cannot read the file: " + std::string(std::strerror(errno));
                file.reset();
                break;
            }
            if (n == 0) {
                file->resize(got);  // it has shrunk since
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    close(fd);
    return file;
}

}  // namespace

std::optional<ProgramImage> parse_program(std::vector<std::uint8_t> file, std::string& error) {
    Elf32_Ehdr header = {};
    if (file.size() < sizeof header) {
        error = "not an ELF file";
        return std::nullopt;
    }
    // Copied, not cast: a byte vector holds no Elf32_Ehdr object to point at.
    std::memcpy(&header, file.data(), sizeof header);
    if (!check_header(file, header, error)) {
        return std::nullopt;
    }
    ProgramImage image;
    image.entry = header.e_entry;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, file.data() + header.e_phoff + i * sizeof ph, sizeof ph);
        if (!take_segment(file, ph, image.segments, error)) {
            return std::nullopt;
        }
    }
    if (!check_layout(image.segments, image.entry, error)) {
        return std::nullopt;
    }
    // Moved only now, as the checks above read the file. The segments hold offsets into it, not
    // pointers, so they stay valid.
    image.file = std::move(file);
    return image;
}

std::optional<ProgramImage> read_program(const std::string& path, std::string& error,
                                         ProgramFileError* kind) {
    // Stands for the failures after a successful open, where read_file leaves why alone.
    ProgramFileError why = ProgramFileError::not_a_program;
    std::optional<std::vector<std::uint8_t>> file = read_file(path, error, why);
    if (!file) {
        if (kind != nullptr) {
            *kind = why;
        }
        return std::nullopt;
    }
    std::optional<ProgramImage> image = parse_program(std::move(*file), error);
    // On success *kind is not written, so the caller's value stays.
    if (!image && kind != nullptr) {
        *kind = ProgramFileError::not_a_program;
    }
    return image;
}

}  // namespace emulator
