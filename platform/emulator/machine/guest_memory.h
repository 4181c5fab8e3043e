// The emulated task's memory. Each region the program can reach is host memory at the
// same address in the loader's process, handed to the processor as it is, so that both
// see the same bytes: the image, the stack, the error word's page and the data area.
// Only the processor's own system memory exists in the guest alone (its backend's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/guest_layout.h"
#include "machine/initial_stack.h"
#include "machine/processor.h"
#include "machine/program_image.h"
#include "machine/program_memory.h"

namespace emulator {

class GuestMemory final : public ProgramMemory {
  public:
    explicit GuestMemory(Processor& cpu) : cpu_(cpu) {}
    // Unmaps the host memory that it mapped itself; the processor must not run any more.
    ~GuestMemory();
    GuestMemory(const GuestMemory&) = delete;
    GuestMemory& operator=(const GuestMemory&) = delete;

    // Each returns false and says why in error.
    // The segments, with their file bytes and the rest zero, protected as their flags say.
    bool add_image(const ProgramImage& image, std::string& error);
    // The whole stack region, holding the initial stack at its top.
    bool add_stack(const InitialStack& stack, std::string& error);
    // The error word's page: taken over when the lowlib layer has mapped it already.
    bool add_error_page(std::string& error);

    // The processor's view of the data area follows, page by page, from
    // DATA_AREA_START up to end.
    bool set_data_end(std::uint32_t end, std::string& error) override;
    std::uint32_t data_end() const { return DATA_AREA_START + data_size_; }

    // The image's segments as their flags say, the stack, the error word's page and the
    // data area up to its end; not the processor's own memory.
    bool allows(std::uint32_t address, std::uint32_t size, Need need) const override;

  private:
    struct Region {
        std::uint32_t start;
        std::uint32_t size;
        bool owned;  // host memory that this object mapped and unmaps
        bool writable = true;
    };

    bool map_host(std::uint32_t start, std::uint32_t size, Region& region, bool adopt,
                  std::string& error);
    bool map_guest(const Region& region, std::uint32_t perms, std::string& error);

    Processor& cpu_;
    std::vector<Region> regions_;
    std::uint32_t data_size_ = 0;
};

}  // namespace emulator
