/*
 * Turns bytes written by tasks and control sessions into checked records, keeping no state between
 * calls. decode_hello reads a connection's first packet, and take_call reads a posted call into a
 * buffer that its caller provides and that must outlive the use of the Call.
 */
#include "decode.h"

#include <cstring>

namespace host_kernel {

HelloRequest decode_hello(const char* data, long size) {
    HelloRequest request;
    Hello hi = {};
    if (size != static_cast<long>(sizeof hi)) {
        return request;
    }
    std::memcpy(&hi, data, sizeof hi);
    if (hi.magic != PROTOCOL_MAGIC || hi.version != PROTOCOL_VERSION) {
        return request;
    }
    if (hi.role == ROLE_TASK) {
        const void* nul = std::memchr(hi.name, '\0', sizeof hi.name);
        if (nul == nullptr) {
            return request;
        }
        request.kind = HelloRequest::Kind::task;
        request.name.assign(hi.name,
                            static_cast<std::size_t>(static_cast<const char*>(nul) - hi.name));
    } else if (hi.role == ROLE_CONTROL) {
        request.kind = HelloRequest::Kind::control;
        request.control = hi.control;
    }
    return request;
}

bool take_call(const CallArea& shared, std::vector<char>& copy, Call& call) {
    CallHeader header = {};
    // The header is read once, so the count checked below is the count the loop uses.
    std::memcpy(&header, &shared.header, sizeof header);
    call = Call{};
    if (header.word_count < 0 || header.word_count > MAX_CALL_WORDS) {
        return false;
    }
    call.number = header.number;
    call.word_count = header.word_count;
    for (int i = 0; i < header.word_count; ++i) {
        call.words[i] = header.words[i];
    }
    // An out-of-range length is passed on with data_size 0: a length of -1 still decodes, and the
    // service then sees that the two differ.
    call.length = header.length;
    if (header.length > 0 && header.length <= MAX_MESSAGE) {
        std::size_t size = static_cast<std::size_t>(header.length);
        if (copy.size() < size) {
            copy.resize(MAX_MESSAGE);
        }
        std::memcpy(copy.data(), shared.data, size);
        call.data = copy.data();
        call.data_size = header.length;
    }
    return true;
}

}  // namespace host_kernel
