// What the client sends with a call and what it stores from the answer, from the kinds of
// the call's words in the list (call_words.h): the bytes behind the one word that the
// call reads go with it; the answer's bytes and its out-word go back to the addresses
// that the call names.
#pragma once

#include "host_kernel/protocol.h"

namespace host_kernel {

struct Outgoing {
    ER refused = kernlib::E_OK;  // E_MACV: an address that the call follows is null
    const void* body = nullptr;  // the bytes that go with the call; null for none
    W length = 0;  // their count as found (a send: its size word; a string: up to its NUL)
};

// args: the call's words, as many as the list gives it.
Outgoing describe_call(FN number, const W* args);

// After E_OK: the answer's bytes (received of them) and its out-word (value), each to the
// address that the call names for it.
void store_answer(FN number, const W* args, W value, const char* data, W received);

}  // namespace host_kernel
