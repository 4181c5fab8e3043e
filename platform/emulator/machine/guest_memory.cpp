/*
 * Places the program's memory in host memory at the guest's own addresses and shows the same
 * ranges to the processor. For the image, the stack and the error page, map_host obtains the pages
 * and map_guest hands them over and records them in regions_, which the destructor and allows
 * later read. The data area stays out of regions_: its pages must already exist in the process,
 * and set_data_end only changes how many of them the processor sees, counted in data_size_.
 */
#include "machine/guest_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emulator {
namespace {

// The second address is the last byte, not one past it: start 0x08000000 with size 0x1000 reads
// "0x08000000 to 0x08000fff".
std::string range_text(std::uint64_t start, std::uint64_t size) {
    char text[48];
    std::snprintf(text, sizeof text, "0x%08llx to 0x%08llx", static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(start + size - 1));
    return text;
}

void* host(std::uint32_t address) { return reinterpret_cast<void*>(std::uintptr_t{address}); }

// Whether every page of the range is mapped in this process.
bool host_mapped(std::uint32_t start, std::uint32_t size) {
    // mincore wants one byte per page. What it writes there is ignored; only its failure on an
    // unmapped page matters.
    std::vector<unsigned char> pages(size / PAGE_SIZE);
    return mincore(host(start), size, pages.data()) == 0;
}

}  // namespace

GuestMemory::~GuestMemory() {
    for (const Region& r : regions_) {
        // Adopted pages belong to whoever mapped them and stay in place.
        if (r.owned) {
            munmap(host(r.start), r.size);
        }
    }
}

// Until map_guest has recorded the region, the destructor doesn't know of it, so a caller that
// fails in between must unmap it itself.
bool GuestMemory::map_host(std::uint32_t start, std::uint32_t size, Region& region, bool adopt,
                           std::string& error) {
    void* want = host(start);
    // MAP_FIXED_NOREPLACE fails with EEXIST on an overlap, where plain MAP_FIXED would silently
    // replace the loader's own mappings.
    void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (got == want) {
        region = {start, size, true};
        return true;
    }
    if (got != MAP_FAILED) {
        // A kernel without MAP_FIXED_NOREPLACE took the address as a hint only.
        munmap(got, size);
        // Makes this case look like a refusal by a newer kernel, so that the adoption and the
        // message below serve both.
        errno = EEXIST;
    }
    // A range that is only partly mapped is not adopted.
    if (errno == EEXIST && adopt && host_mapped(start, size)) {
        region = {start, size, false};
        return true;
    }
    error = "cannot map " + range_text(start, size) + " in the loader's process: " +
            (errno == EEXIST ? std::string("the range is taken") : std::strerror(errno));
    return false;
}

bool GuestMemory::map_guest(const Region& region, std::uint32_t perms, std::string& error) {
    if (!cpu_.map(region.start, region.size, perms, error)) {
        return false;
    }
    regions_.push_back(region);
    return true;
}

bool GuestMemory::add_image(const ProgramImage& image, std::string& error) {
    for (const Segment& s : image.segments) {
        // Widened to whole pages: address 0x08001234 with memory size 0x100 gives start 0x08001000
        // and size 0x1000. Segments must not share a page, since the second map_host would find it
        // taken.
        std::uint32_t start = page_down(s.address);
        std::uint32_t size = page_up(s.address + s.memory_size) - start;
        Region region;
        if (!map_host(start, size, region, false, error)) {
            // Must come before mprotect, which makes the pages of a read-only segment unwritable
            // for this process too.
            return false;
        }
        // The rest of the fresh pages is zero: that is the program's .bss.
        std::memcpy(host(s.address), image.file.data() + s.file_offset, s.file_size);
        // The host layers see the same protection as the program.
        if (!s.writable && mprotect(host(start), size, PROT_READ) != 0) {
            // The message is built before munmap, which could change errno.
            error = "cannot protect " + range_text(start, size) + ": " + std::strerror(errno);
            munmap(host(start), size);
            return false;
        }
        // Set only now because map_host fills in the whole region and leaves writable true; allows
        // refuses writes by this flag.
        region.writable = s.writable;
        std::uint32_t perms = READ | (s.writable ? WRITE : 0) | (s.executable ? EXECUTE : 0);
        if (!map_guest(region, perms, error)) {
            munmap(host(start), size);
            return false;
        }
    }
    return true;
}

bool GuestMemory::add_stack(const InitialStack& stack, std::string& error) {
    Region region;
    if (!map_host(STACK_BOTTOM, STACK_SIZE, region, false, error)) {
        return false;
    }
    // The bytes end exactly at STACK_TOP if the stack was built for that top; everything below esp
    // stays zero.
    std::memcpy(host(stack.esp), stack.bytes.data(), stack.bytes.size());
    if (!map_guest(region, READ | WRITE, error)) {
        munmap(host(STACK_BOTTOM), STACK_SIZE);
        return false;
    }
    return true;
}

bool GuestMemory::add_error_page(std::string& error) {
    Region region;
    if (!map_host(ERROR_PAGE, PAGE_SIZE, region, true, error)) {
        return false;
    }
    if (!map_guest(region, READ | WRITE, error)) {
        if (region.owned) {
            munmap(host(ERROR_PAGE), PAGE_SIZE);
        }
        return false;
    }
    return true;
}

bool GuestMemory::set_data_end(std::uint32_t end, std::string& error) {
    std::uint32_t clamped = end < DATA_AREA_START ? DATA_AREA_START
                            : end > DATA_AREA_END ? DATA_AREA_END
                                                  : end;
    // An end of DATA_AREA_START + 0x1001 gives 0x2000, so moves within the last page change
    // nothing and return early.
    std::uint32_t size = page_up(clamped) - DATA_AREA_START;
    if (size == data_size_) {
        return true;
    }
    // Only the pages being added are checked; shrinking needs no new ones.
    if (size > data_size_ && !host_mapped(DATA_AREA_START + data_size_, size - data_size_)) {
        error = "the data area up to " + range_text(DATA_AREA_START, size) +
                " is not mapped in the loader's process";
        return false;
    }
    // One region, remapped whole: the bytes live in host memory and stay where they are.
    if (data_size_ > 0) {
        cpu_.unmap(DATA_AREA_START, data_size_);
    }
    // If the map below fails, the processor has no data area at all, and the size must say so.
    data_size_ = 0;
    if (size > 0) {
        if (!cpu_.map(DATA_AREA_START, size, READ | WRITE, error)) {
            return false;
        }
        data_size_ = size;
    }
    return true;
}

bool GuestMemory::allows(std::uint32_t address, std::uint32_t size, Need need) const {
    std::uint64_t at = address;
    std::uint64_t end = at + size;
    // An end of exactly 2^32 is still allowed, so a range may include the last byte of the address
    // space. A range of size 0 passes at any address below.
    if (end > std::uint64_t{0xFFFFFFFF} + 1) {
        return false;
    }
    // Region by region: adjacent ones (the image's segments, say) make one range.
    while (at < end) {
        // Each pass moves at to the end of a region that contains it. With regions at 0x08000000
        // and 0x08001000, each 0x1000 long, 0x20 bytes from 0x08000FF0 take two passes: to
        // 0x08001000, then to 0x08002000.
        std::uint64_t reached = at;
        auto take = [&](std::uint64_t start, std::uint64_t length, bool writable) {
            if (at >= start && at < start + length && (writable || need == Need::read)) {
                reached = start + length;
            }
        };
        take(DATA_AREA_START, data_size_, true);
        for (const Region& r : regions_) {
            take(r.start, r.size, r.writable);
        }
        // No region holds this byte, or the one that does is read-only and the need is to write.
        if (reached == at) {
            return false;
        }
        at = reached;
    }
    return true;
}

}  // namespace emulator
