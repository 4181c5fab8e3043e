// The KVM backend's page tables, walked as the processor walks PAE tables: what each
// address translates to and with which access, over regions that share tables, end at
// their edges and are taken away again.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "guest_layout.h"
#include "kvm_page_tables.h"
#include "processor.h"

namespace emulator_test {
namespace {

using emulator::PageTables;

struct Translation {
    std::uint64_t physical;
    bool writable;
    bool user;
    bool executable;
};

// The tables' memory as guest-physical memory at PAGE_TABLES.
const std::uint64_t* at_physical(const PageTables& tables, std::uint64_t physical) {
    std::uint64_t offset = physical - emulator::PAGE_TABLES;
    EXPECT_LT(offset, tables.memory_size());
    return reinterpret_cast<const std::uint64_t*>(
        static_cast<const std::uint8_t*>(tables.memory()) + offset);
}

constexpr std::uint64_t ADDRESS_BITS = 0x000FFFFFFFFFF000;

std::optional<Translation> walk(const PageTables& tables, std::uint32_t linear) {
    const std::uint64_t* pointers = at_physical(tables, tables.root());
    std::uint64_t pdpte = pointers[linear >> 30];
    if ((pdpte & 1) == 0 || (pdpte & 0x1E6) != 0) {  // reserved bits of a PAE pointer
        return std::nullopt;
    }
    std::uint64_t pde = at_physical(tables, pdpte & ADDRESS_BITS)[(linear >> 21) & 511];
    if ((pde & 1) == 0) {
        return std::nullopt;
    }
    EXPECT_EQ(pde & 0x80, 0u) << "no large pages";
    std::uint64_t pte = at_physical(tables, pde & ADDRESS_BITS)[(linear >> 12) & 511];
    if ((pte & 1) == 0) {
        return std::nullopt;
    }
    bool nx = (pte >> 63) != 0 || (pde >> 63) != 0;
    return Translation{(pte & ADDRESS_BITS) | (linear & 0xFFF), (pte & pde & 2) != 0,
                       (pte & pde & 4) != 0, !nx};
}

TEST(KvmPageTables, MapEachAddressToItselfWithTheAccessGiven) {
    PageTables tables;
    std::string error;
    ASSERT_TRUE(tables.create(error)) << error;
    using emulator::EXECUTE;
    using emulator::READ;
    using emulator::WRITE;
    // A code segment and a data segment in one 2 MiB table, a region across a table's
    // edge, the system page at the top, supervisor-only.
    ASSERT_TRUE(tables.set(0x08048000, 0x2000, READ | EXECUTE, true));
    ASSERT_TRUE(tables.set(0x0804A000, 0x1000, READ | WRITE, true));
    ASSERT_TRUE(tables.set(0x101FF000, 0x2000, READ | WRITE, true));
    ASSERT_TRUE(tables.set(0xFFFFF000, 0x1000, READ | EXECUTE, false));

    const struct {
        std::uint32_t address;
        bool present, writable, user, executable;
    } cases[] = {
        {0x08047FFF, false, false, false, false}, {0x08048000, true, false, true, true},
        {0x08049FFF, true, false, true, true},    {0x0804A010, true, true, true, false},
        {0x0804B000, false, false, false, false}, {0x101FEFFF, false, false, false, false},
        {0x101FF000, true, true, true, false},    {0x10200FFF, true, true, true, false},
        {0x10201000, false, false, false, false}, {0xFFFFF123, true, false, false, true},
        {0x80000000, false, false, false, false}, {0x00000010, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::optional<Translation> t = walk(tables, c.address);
        ASSERT_EQ(t.has_value(), c.present) << std::hex << c.address;
        if (t) {
            EXPECT_EQ(t->physical, c.address) << std::hex << c.address;
            EXPECT_EQ(t->writable, c.writable) << std::hex << c.address;
            EXPECT_EQ(t->user, c.user) << std::hex << c.address;
            EXPECT_EQ(t->executable, c.executable) << std::hex << c.address;
        }
    }

    // Taken away: the data area shrinking to nothing.
    ASSERT_TRUE(tables.set(0x101FF000, 0x2000, 0, true));
    EXPECT_FALSE(walk(tables, 0x101FF000));
    EXPECT_FALSE(walk(tables, 0x10200000));
    EXPECT_TRUE(walk(tables, 0x0804A000)) << "a neighbour stays";
}

}  // namespace
}  // namespace emulator_test
