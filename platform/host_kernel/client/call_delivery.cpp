/*
 * Walks a call's word list on both sides of the kernel call. Before it, describe_call finds the
 * bytes to send or refuses a null address; after a good answer, store_answer copies the results
 * out. Both skip words for which names_memory is false. The compile-time check on the list is what
 * lets one body, one data block and one value serve a whole call.
 */
#include "call_delivery.h"

#include <cstring>

#include "call_words.h"

namespace host_kernel {
namespace {

using call_words::Size;
using call_words::Use;

// What one call and its answer can carry: one block of bytes each way and one out-word.
constexpr bool fits_the_call_path(const call_words::Words& call) {
    int read = 0, written = 0, out_words = 0;
    for (int i = 0; i < call.count; ++i) {
        read += call.word[i].use == Use::read;
        written += call.word[i].use == Use::written;
        out_words += call.word[i].use == Use::out_word;
    }
    return read <= 1 && written <= 1 && out_words <= 1;
}
#define CLIENT_CHECK_CALL(name, number, words, properties)             \
    static_assert(fits_the_call_path(call_words::kernel_call(number)), \
                  #name " has more bytes or out-words than a call carries");
KERNLIB_SERVICE_CALLS(CLIENT_CHECK_CALL)
#undef CLIENT_CHECK_CALL

void* address(W word) { return reinterpret_cast<void*>(static_cast<kernlib::UW>(word)); }

}  // namespace

Outgoing describe_call(FN number, const W* args) {
    Outgoing out;
    call_words::Words call = call_words::kernel_call(number);
    for (int i = 0; i < call.count; ++i) {
        const call_words::Word& w = call.word[i];
        if (!w.names_memory(args)) {
            continue;
        }
        void* at = address(args[i]);
        // Destinations are checked before the call is posted, so that store_answer can write to
        // them without a null check.
        if (w.use != Use::read) {
            if (at == nullptr) {
                return {kernlib::E_MACV};
            }
            continue;
        }
        out.body = at;
        switch (w.size) {
            case Size::fixed:
                out.length = w.amount;
                break;
            case Size::counted:
                // Here amount is an index into args, not a byte count: with amount 2 the length is
                // args[2].
                out.length = args[w.amount];
                if (out.length <= 0) {
                    out.body = nullptr;  // the kernel refuses the size without reading a byte
                }
                break;
            case Size::string:
                if (at == nullptr) {
                    return {kernlib::E_MACV};
                }
                // The scan stops one byte past the limit, so an overlong string yields MAX_MESSAGE
                // + 1 and stays distinct from one that just fits.
                out.length = static_cast<W>(strnlen(static_cast<const char*>(at), MAX_MESSAGE + 1));
                break;
            case Size::message:
            case Size::none:
                break;
        }
    }
    // Catches a null block of fixed or positive counted size; a message word leaves length 0 and
    // passes.
    if (out.length > 0 && out.body == nullptr) {
        return {kernlib::E_MACV};
    }
    return out;
}

void store_answer(FN number, const W* args, W value, const char* data, W received) {
    call_words::Words call = call_words::kernel_call(number);
    for (int i = 0; i < call.count; ++i) {
        const call_words::Word& w = call.word[i];
        if (!w.names_memory(args)) {
            continue;
        }
        // Nothing requires an out-word to be aligned.
        if (w.use == Use::out_word) {
            std::memcpy(address(args[i]), &value, sizeof value);
        } else if (w.use == Use::written) {
            std::memcpy(address(args[i]), data, static_cast<std::size_t>(received));
        }
    }
}

}  // namespace host_kernel
