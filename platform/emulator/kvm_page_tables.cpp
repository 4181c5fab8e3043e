/*
 * Builds three-level page tables inside one block of host memory that the virtual machine sees at
 * PAGE_TABLES. create must succeed before set, which walks a range and lets table_for hand out a
 * table the first time a 2 MiB span is touched. Tables are not given back when pages are cleared.
 * Dropping translations that a processor already holds is left to the caller.
 */
#include "kvm_page_tables.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "guest_layout.h"
#include "processor.h"

namespace emulator {
namespace {

constexpr std::uint64_t PRESENT = 1;
constexpr std::uint64_t WRITABLE = 2;
constexpr std::uint64_t USER = 4;
constexpr std::uint64_t NO_EXECUTE = std::uint64_t{1} << 63;

constexpr unsigned ENTRIES = 512;  // of 8 bytes in a page
constexpr unsigned DIRECTORIES = 4;
constexpr std::uint32_t TABLE_SPAN = ENTRIES * PAGE_SIZE;  // 2 MiB
// One table for each 2 MiB of the 4 GiB, at most.
constexpr std::uint32_t MAX_TABLES = 2048;

// Layout of the memory: the directory pointers, the four directories, the tables.
constexpr std::uint32_t DIRECTORY_PAGE = 1;
constexpr std::uint32_t FIRST_TABLE_PAGE = DIRECTORY_PAGE + DIRECTORIES;
// 2053 pages, a little over 8 MiB; being mapped without reservation, they cost memory only once
// touched.
constexpr std::uint32_t PAGES = FIRST_TABLE_PAGE + MAX_TABLES;

}  // namespace

PageTables::~PageTables() {
    if (memory_ != nullptr) {
        munmap(memory_, memory_size());
    }
}

std::uint32_t PageTables::memory_size() const { return PAGES * PAGE_SIZE; }

bool PageTables::create(std::string& error) {
    void* got = mmap(nullptr, memory_size(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED) {
        error = std::string("cannot map the page tables: ") + std::strerror(errno);
        return false;
    }
    memory_ = got;
    auto* pointers = static_cast<std::uint64_t*>(memory_);
    for (unsigned i = 0; i < DIRECTORIES; ++i) {
        // Only the present bit: the others of these four are reserved in PAE.
        pointers[i] = (PAGE_TABLES + (DIRECTORY_PAGE + i) * PAGE_SIZE) | PRESENT;
    }
    return true;
}

// Bits 31 and 30 choose the directory, bits 29 to 21 its entry: 0x08049000 goes to directory 0,
// entry 64, and set then uses entry 73 of that table.
std::uint64_t* PageTables::table_for(std::uint32_t address) {
    auto* base = static_cast<std::uint8_t*>(memory_);
    auto* directory =
        reinterpret_cast<std::uint64_t*>(base + (DIRECTORY_PAGE + (address >> 30)) * PAGE_SIZE);
    std::uint64_t& entry = directory[(address >> 21) & (ENTRIES - 1)];
    if ((entry & PRESENT) == 0) {
        if (tables_used_ == MAX_TABLES) {
            return nullptr;
        }
        std::uint32_t page = FIRST_TABLE_PAGE + tables_used_++;
        // The access is the table entries' to give.
        entry = (PAGE_TABLES + page * PAGE_SIZE) | PRESENT | WRITABLE | USER;
    }
    // Entries hold guest-physical addresses, so this turns one back into a page number within
    // memory_: 0xC0005000 is page 5, the first table.
    std::uint32_t page =
        static_cast<std::uint32_t>(((entry & ~std::uint64_t{0xFFF}) & 0xFFFFFFFF) - PAGE_TABLES) /
        PAGE_SIZE;
    return reinterpret_cast<std::uint64_t*>(base + page * PAGE_SIZE);
}

bool PageTables::set(std::uint32_t start, std::uint32_t size, std::uint32_t permissions,
                     bool user) {
    // PAE has no bit for reading: a present page can be read whatever the other permissions.
    std::uint64_t flags = 0;
    if (permissions != 0) {
        flags = PRESENT | ((permissions & WRITE) != 0 ? WRITABLE : 0) | (user ? USER : 0) |
                ((permissions & EXECUTE) != 0 ? 0 : NO_EXECUTE);
    }
    // In 64 bits, as a range that ends at 4 GiB would otherwise end at 0 and set nothing.
    std::uint64_t end = std::uint64_t{start} + size;
    for (std::uint64_t address = start; address < end;) {
        std::uint64_t* table = table_for(static_cast<std::uint32_t>(address));
        if (table == nullptr) {
            return false;
        }
        // For two pages from 0x081FF000 this is 0x08200000: the first page fills entry 511 of one
        // table, the second entry 0 of the next.
        std::uint64_t table_end = (address / TABLE_SPAN + 1) * TABLE_SPAN;
        for (; address < end && address < table_end; address += PAGE_SIZE) {
            table[(address / PAGE_SIZE) % ENTRIES] = permissions != 0 ? (address | flags) : 0;
        }
    }
    return true;
}

}  // namespace emulator
