// What the gate layer may let a host backend touch: the probe's memory as the machine lays
// it out on the emulator, at its edges, and nothing of the loader or of the
// processor's own page.
#include "machine/guest_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "fixture_files.h"
#include "machine/backend.h"
#include "machine/guest_layout.h"

namespace emulator_test {
namespace {

using emulator::Need;

// Two pages of 4 KiB, so that the end of the data can be set inside the second one.
constexpr std::uint32_t DATA_MAPPED = 0x2000;

// One question to allows() about the size bytes from address on, with the answer it must give for
// the range as a whole.
struct AccessCase {
    const char* what;
    std::uint32_t address;
    std::uint32_t size;
    Need need;
    bool allowed;
};

TEST(GuestMemory, AllowsWhatTheProgramHasMappedWithItsAccessAndNothingElse) {
    std::string error;
    std::optional<emulator::ProgramImage> image = emulator::read_program(fixture("probe"), error);
    ASSERT_TRUE(image) << error;
    std::optional<emulator::InitialStack> stack =
        emulator::build_initial_stack(emulator::STACK_TOP, emulator::STACK_SIZE, {"probe"}, {});
    ASSERT_TRUE(stack);
    // The lowlib layer's part: the data area's host pages.
    void* data = reinterpret_cast<void*>(emulator::DATA_AREA_START);
    // MAP_FIXED_NOREPLACE makes the call fail where something is mapped already, instead of
    // replacing it. The result is compared with the wanted address because a kernel that does not
    // know the flag may choose another.
    ASSERT_EQ(mmap(data, DATA_MAPPED, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
              data);

    std::unique_ptr<emulator::Processor> cpu =
        emulator::make_processor(emulator::Backend::unicorn, error);
    ASSERT_TRUE(cpu) << error;
    auto memory = std::make_unique<emulator::GuestMemory>(*cpu);
    // The calls run in this order and stop at the first that fails, so error holds that one's
    // reason. The data end is 0x1800 bytes into the area, in the middle of the second page, yet
    // the cases below expect access up to 0x2000: rights go by whole pages.
    ASSERT_TRUE(memory->add_image(*image, error) && memory->add_stack(*stack, error) &&
                memory->add_error_page(error) &&
                memory->set_data_end(emulator::DATA_AREA_START + DATA_MAPPED - 0x800, error))
        << error;

    // Checked first, because the next lines index both segments.
    ASSERT_EQ(image->segments.size(), 2u);
    const emulator::Segment& code = image->segments[0];
    const emulator::Segment& rw = image->segments[1];
    ASSERT_TRUE(!code.writable && rw.writable);
    std::uint32_t code_start = emulator::page_down(code.address);
    std::uint32_t code_end = emulator::page_up(code.address + code.memory_size);
    std::uint32_t rw_end = emulator::page_up(rw.address + rw.memory_size);
    // The cases that cross from code to data need this: 8 bytes from code_end - 4 lie half in each
    // segment. Reading them is allowed, but writing is not, since the first half is code.
    ASSERT_EQ(code_end, emulator::page_down(rw.address)) << "the probe's segments adjoin";
    std::uint32_t data_start = emulator::DATA_AREA_START;
    std::uint32_t error_page = emulator::ERROR_PAGE;
    std::uint32_t page = emulator::PAGE_SIZE;

    // Most cases sit right at an edge, where one byte more turns a yes into a no. Sums that pass
    // 32 bits must be refused: 0xFFFFFFF0 + 0x20 comes out as 0x10, and STACK_BOTTOM + 0xFFFFFFFF
    // as STACK_BOTTOM - 1. A size of 0 touches nothing and is allowed even at an address that is
    // otherwise refused.
    const AccessCase cases[] = {
        {"code, read", code_start, code_end - code_start, Need::read, true},
        {"code, written", code_start, 4, Need::write, false},
        {"code and data together, read", code_end - 4, 8, Need::read, true},
        {"code and data together, written", code_end - 4, 8, Need::write, false},
        {"data, written up to its end", code_end, rw_end - code_end, Need::write, true},
        {"a byte past the data", rw_end - 4, 5, Need::read, false},
        {"the stack, whole", emulator::STACK_BOTTOM, emulator::STACK_SIZE, Need::write, true},
        {"a byte below the stack", emulator::STACK_BOTTOM - 1, 2, Need::read, false},
        {"a byte above the stack", emulator::STACK_TOP - 4, 5, Need::write, false},
        {"the data area up to its last page", data_start, DATA_MAPPED, Need::write, true},
        {"a byte past the data area", data_start, DATA_MAPPED + 1, Need::read, false},
        {"the error word's page", error_page, page, Need::write, true},
        {"a byte past the error word's page", error_page, page + 1, Need::read, false},
        {"the emulator's own page", emulator::SYSTEM_PAGE, 4, Need::read, false},
        {"the loader's image", 0x80000000, 4, Need::read, false},
        {"a range that wraps", 0xFFFFFFF0, 0x20, Need::read, false},
        {"the stack and a range that wraps back onto it", emulator::STACK_BOTTOM, 0xFFFFFFFF,
         Need::read, false},
        {"address 0", 0, 1, Need::read, false},
        {"nothing, anywhere", 0x80000000, 0, Need::write, true},
    };
    for (const AccessCase& c : cases) {
        EXPECT_EQ(memory->allows(c.address, c.size, c.need), c.allowed) << c.what;
    }

    // With its end at its start the area is empty. The host pages are still mapped, so the refusal
    // comes from the record of the data's end and not from the host.
    ASSERT_TRUE(memory->set_data_end(data_start, error)) << error;
    EXPECT_FALSE(memory->allows(data_start, 1, Need::read)) << "after brk gave the area back";

    cpu.reset();  // before the memory it maps goes
    memory.reset();
    munmap(data, DATA_MAPPED);
}

}  // namespace
}  // namespace emulator_test
