/*
 * Runs the random sequence of a seed natively and emulated, and cuts one that differs down.
 * Removing an item means clearing its entry in a vector beside the unchanged sequence, so each
 * trial goes through the same check of the flags, assembly, two runs and comparison as the first.
 * The caller's totals count the first trial, not the ones made while shrinking.
 */
#include "fuzzer.h"

namespace differential {
namespace {

constexpr unsigned MIN_ITEMS = 8;
constexpr unsigned MAX_ITEMS = 48;

// When assembled is false there is nothing to compare: failure holds the assembler's message, or
// stays empty when the sequence was turned down for reading an undefined flag.
struct Outcome {
    bool assembled = false;
    std::string difference;
    bool faulted = false;
    bool refused = false;
    std::string failure;
};

Outcome run_both(const Sequence& sequence, const std::vector<bool>& kept) {
    Outcome outcome;
    std::optional<std::uint32_t> flags = defined_flags(sequence.items, kept);
    if (!flags) {
        return outcome;  // a flag read where it is undefined: not a sequence to run
    }
    Sandbox sandbox = sandbox_of(sequence, kept);
    std::string error;
    std::optional<Assembled> code = assemble_sandbox(sandbox, error);
    if (!code) {
        outcome.failure = error;
        return outcome;
    }
    outcome.assembled = true;
    Run native = run_native(sandbox, *code);
    Run emulated = run_emulated(sandbox, *code);
    if (native.refused) {
        outcome.refused = true;
        return outcome;
    }
    outcome.faulted = !native.ended && !emulated.ended;
    outcome.difference = difference(native, emulated, *flags);
    return outcome;
}

std::string kept_text(const Sequence& sequence, const std::vector<bool>& kept) {
    std::string text;
    for (std::size_t i = 0; i < sequence.items.size(); ++i) {
        if (kept[i]) {
            text += sequence.items[i].text;
        }
    }
    return text;
}

}  // namespace

Sequence sequence_of_seed(std::uint32_t seed) {
    std::mt19937 random(seed);
    // 8 to 48 items, as the remainder by 41 is 0 to 40. generate goes on with the same engine, so
    // another draw here would change what seeds stand for.
    unsigned items = MIN_ITEMS + random() % (MAX_ITEMS - MIN_ITEMS + 1);
    return generate(random, items);
}

std::optional<Finding> check_seed(std::uint32_t seed, FuzzTotals& totals) {
    Sequence sequence = sequence_of_seed(seed);
    std::vector<bool> kept(sequence.items.size(), true);
    Outcome first = run_both(sequence, kept);
    ++totals.runs;
    if (!first.assembled) {
        ++totals.harness_failures;
        return Finding{seed, kept_text(sequence, kept), "does not assemble: " + first.failure,
                       sandbox_of(sequence, kept).text};
    }
    if (first.refused) {
        ++totals.refused;
    }
    if (first.faulted) {
        ++totals.faults;
    }
    if (first.difference.empty()) {
        return std::nullopt;
    }
    ++totals.differing;
    // One item at a time from the end, for as long as it still differs.
    std::string difference = first.difference;
    // Passes repeat until one removes nothing, since an item that was needed in one pass can
    // become removable once items before it are gone.
    for (bool shrunk = true; shrunk;) {
        shrunk = false;
        for (std::size_t i = sequence.items.size(); i-- > 0;) {
            if (!kept[i]) {
                continue;
            }
            kept[i] = false;
            Outcome without = run_both(sequence, kept);
            // Dropping a label while its branch stays does not assemble, and so the label is put
            // back.
            if (without.assembled && !without.difference.empty()) {
                difference = without.difference;
                shrunk = true;
            } else {
                kept[i] = true;
            }
        }
    }
    Sandbox sandbox = sandbox_of(sequence, kept);
    return Finding{seed, kept_text(sequence, kept), difference, sandbox.text};
}

}  // namespace differential
