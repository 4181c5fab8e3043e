/*
 * Lays out the entry stack in a byte vector, without touching guest memory. Sizes are added up
 * first, then the strings are put against the top, the pointer arrays and entry words below them,
 * and finally both arrays are filled with the addresses the strings will have in the guest.
 */
#include "machine/initial_stack.h"

#include <cstring>
#include <initializer_list>

namespace emulator {
namespace {

constexpr std::uint64_t WORD = 4;
constexpr std::uint64_t CALL_ALIGNMENT = 16;
// return slot, argc, argv, envp
constexpr std::uint64_t ENTRY_WORDS = 4;

void put_word(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint32_t value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

std::optional<InitialStack> build_initial_stack(std::uint32_t top, std::uint32_t size,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& env) {
    // Counted in 64 bits from the top down, so that no size of input can wrap.
    std::uint64_t string_bytes = 0;
    for (const std::vector<std::string>* list : {&args, &env}) {
        for (const std::string& s : *list) {
            string_bytes += s.size() + 1;
        }
    }
    // The two extra words are the null pointers that end argv and envp.
    std::uint64_t pointer_words = args.size() + 1 + env.size() + 1;
    // CALL_ALIGNMENT covers the bytes lost when argc's slot is rounded down, at most 15.
    std::uint64_t need = string_bytes + (ENTRY_WORDS + pointer_words) * WORD + CALL_ALIGNMENT;
    if (need > size || need > top) {
        return std::nullopt;
    }
    std::uint64_t strings = std::uint64_t{top} - string_bytes;
    // argc's slot is the call site's aligned stack pointer.
    std::uint64_t argc_slot =
        (strings - (ENTRY_WORDS - 1 + pointer_words) * WORD) & ~(CALL_ALIGNMENT - 1);
    // With top 0x07FF0000, the one argument "a" and no environment, strings is 0x07FEFFFE, argc's
    // slot 0x07FEFFE0 and esp 0x07FEFFDC; argv is then 0x07FEFFEC and envp 0x07FEFFF4.
    std::uint64_t esp = argc_slot - WORD;

    InitialStack stack;
    stack.esp = static_cast<std::uint32_t>(esp);
    // The zeros also serve as the return slot and the padding.
    stack.bytes.assign(top - esp, 0);
    std::uint64_t argv = esp + ENTRY_WORDS * WORD;
    std::uint64_t envp = argv + (args.size() + 1) * WORD;
    put_word(stack.bytes, argc_slot - esp, static_cast<std::uint32_t>(args.size()));
    put_word(stack.bytes, argc_slot + WORD - esp, static_cast<std::uint32_t>(argv));
    put_word(stack.bytes, argc_slot + 2 * WORD - esp, static_cast<std::uint32_t>(envp));

    // Shared by both calls of place, so the environment's strings follow the arguments' without a
    // gap.
    std::uint64_t next_string = strings;
    auto place = [&](const std::vector<std::string>& list, std::uint64_t array) {
        for (const std::string& s : list) {
            put_word(stack.bytes, array - esp, static_cast<std::uint32_t>(next_string));
            std::memcpy(stack.bytes.data() + (next_string - esp), s.c_str(), s.size() + 1);
            next_string += s.size() + 1;
            array += WORD;
        }
        // The terminating null pointer is already zero.
    };
    place(args, argv);
    place(env, envp);
    return stack;
}

}  // namespace emulator
