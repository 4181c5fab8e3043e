// The virtual machine's page tables (PAE, so that a page can be non-executable), mapping
// every address to the same guest-physical address: what they protect is which pages
// are present and with which access. They live in guest-physical memory of their own,
// mapped at no virtual address, so nothing the program runs can reach them.
#pragma once

#include <cstdint>
#include <string>

namespace emulator {

// Where the tables lie in guest-physical memory: above everything the program has.
constexpr std::uint32_t PAGE_TABLES = 0xC0000000;

class PageTables {
  public:
    PageTables() = default;
    ~PageTables();
    PageTables(const PageTables&) = delete;
    PageTables& operator=(const PageTables&) = delete;

    // False with the reason in error.
    bool create(std::string& error);

    // The pages of [start, start + size) (page aligned) present with the given Permission
    // bits, for privilege 3 (user) or 0 only; or not present when permissions is 0.
    // False when the tables for them cannot be had.
    bool set(std::uint32_t start, std::uint32_t size, std::uint32_t permissions, bool user);

    std::uint32_t root() const { return PAGE_TABLES; }  // CR3
    void* memory() const { return memory_; }
    std::uint32_t memory_size() const;

  private:
    std::uint64_t* table_for(std::uint32_t address);

    void* memory_ = nullptr;
    std::uint32_t tables_used_ = 0;
};

}  // namespace emulator
