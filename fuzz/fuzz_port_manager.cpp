// libFuzzer target: the port manager client (regist_port, unregist_port, find_port)
// against a kernel whose every answer comes from the input: refused port ids, failed
// sends and receives, and replies of any length and content. Checked: the exchange
// runs in its order and stops at the first failure; every port made is deleted exactly
// once; *port_out changes only after a successful receive; the name, at the very end of
// a heap block of its size, is never read past its 44th byte (AddressSanitizer).
//
// Input, up to 4 calls of: operation byte; name length byte (modulo 65) and the name;
// refused ids (byte modulo 160; 157 or more refuses them all); flags byte (bit 0 send
// fails, bit 1 receive fails, bit 2 the size word is junk, bits 3-6 bytes delivered,
// at most 8); registered port word; failure code word; 8 reply bytes; *port_out's old
// value.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "input_reader.h"
#include "kernlib/message_port.h"
#include "kernlib/port_manager.h"
#include "kernlib/service_calls.h"
#include "platform_gate.h"

namespace {

using fuzzing::InputReader;
using kernlib::ID;
using kernlib::W;
namespace fn = kernlib::fn;

constexpr int CALLS_PER_INPUT = 4;
constexpr size_t NAME_FIELD = 44;
constexpr size_t REQUEST_SIZE = 64;
constexpr size_t REPLY_SIZE = 8;
constexpr int PORT_IDS = kernlib::PORT_LAST_ID - kernlib::PORT_FIRST_ID + 1;

enum Operation { REGIST, UNREGIST, FIND };

struct Script {
    int refusals;
    bool send_fails;
    bool receive_fails;
    bool junk_size_word;
    size_t delivered;
    W failure_code;  // never 0
    std::array<uint8_t, REPLY_SIZE> reply;
};

struct Call {
    int number;
    std::array<W, 3> words;
    std::array<uint8_t, REQUEST_SIZE> bytes;  // the packet of cre_mbf, the message of snd_mbf
    W port_out_seen;                          // *port_out when the call came
};

Script script;
int creations = 0;
std::vector<Call> calls;
const ID* watched_port_out = nullptr;

W word_of(const uint8_t* bytes) {
    W w;
    std::memcpy(&w, bytes, sizeof(w));
    return w;
}

template <typename T>
T* pointer(W word) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(static_cast<uint32_t>(word)));
}

int kernel(int number, int* args) {
    Call call{number, {}, {}, watched_port_out != nullptr ? *watched_port_out : 0};
    int count = kernlib::service_call_words(number);
    FUZZ_CHECK(count >= 0 && count <= 3, "the client made kernel call %d", number);
    std::memcpy(call.words.data(), args, sizeof(W) * static_cast<size_t>(count));
    W result = kernlib::E_OK;
    switch (number) {
        case fn::cre_mbf:
            std::memcpy(call.bytes.data(), pointer<const uint8_t>(args[1]),
                        sizeof(kernlib::mbf_packet));
            result = creations++ < script.refusals ? script.failure_code : kernlib::E_OK;
            break;
        case fn::snd_mbf:
            FUZZ_CHECK(args[1] == static_cast<W>(REQUEST_SIZE), "a request of %d bytes", args[1]);
            std::memcpy(call.bytes.data(), pointer<const uint8_t>(args[2]), REQUEST_SIZE);
            result = script.send_fails ? script.failure_code : kernlib::E_OK;
            break;
        case fn::rcv_mbf:
            // The reply port admits 8-byte messages, so the buffer must hold 8 bytes
            // whatever this answer delivers.
            FUZZ_CHECK(__asan_region_is_poisoned(pointer<void>(args[0]), REPLY_SIZE) == nullptr,
                       "%s", "the receive buffer is smaller than a reply");
            if (script.receive_fails) {
                result = script.failure_code;
                break;
            }
            std::memcpy(pointer<void>(args[0]), script.reply.data(), script.delivered);
            *pointer<W>(args[1]) =
                script.junk_size_word ? script.failure_code : static_cast<W>(script.delivered);
            break;
        case fn::del_mbf:
            result = script.failure_code;  // never looked at
            break;
        default:
            FUZZ_CHECK(false, "the client made kernel call %d", number);
    }
    calls.push_back(call);
    return result;
}

// What the client must send, field by field.
std::array<uint8_t, REQUEST_SIZE> expected_request(Operation op, const char* name, ID reply_port,
                                                   ID registered) {
    std::array<uint8_t, REQUEST_SIZE> bytes{};
    W words[3] = {op + 1, static_cast<W>(REQUEST_SIZE), reply_port};
    std::memcpy(bytes.data(), words, sizeof(words));
    for (size_t i = 0; i < NAME_FIELD && name[i] != '\0'; ++i) {
        bytes[12 + i] = static_cast<uint8_t>(name[i]);
    }
    W port = op == REGIST ? registered : 0;
    std::memcpy(bytes.data() + 56, &port, sizeof(port));
    return bytes;
}

// Checks call number i against what the exchange must make at that step.
void expect_call(size_t i, int number, ID port) {
    FUZZ_CHECK(i < calls.size(), "call %zu (%d) was not made", i, number);
    FUZZ_CHECK(calls[i].number == number, "call %zu is %d, expected %d", i, calls[i].number,
               number);
    if (number == fn::cre_mbf || number == fn::del_mbf) {
        FUZZ_CHECK(calls[i].words[0] == port, "call %zu (%d) names port %d, expected %d", i, number,
                   calls[i].words[0], port);
    }
}

void run_call(InputReader& input) {
    Operation op = static_cast<Operation>(input.byte() % 3);
    size_t length = input.byte() % 65;
    std::vector<char> text(length);
    length = input.bytes(text.data(), length);
    text.resize(length);
    // A string must end where the client may read it; one of 44 bytes or more need not,
    // since the client must not look past the field's 44 bytes.
    bool has_nul = std::find(text.begin(), text.end(), '\0') != text.end();
    if (!has_nul && length < NAME_FIELD) {
        text.push_back('\0');
    }
    std::unique_ptr<char[]> name(new char[text.size()]);
    std::memcpy(name.get(), text.data(), text.size());
    auto field_end = text.begin() + static_cast<long>(std::min(text.size(), NAME_FIELD));
    bool fits = std::find(text.begin(), field_end, '\0') != field_end;

    script.refusals = input.byte() % 160;
    uint8_t flags = input.byte();
    script.send_fails = flags & 1;
    script.receive_fails = flags & 2;
    script.junk_size_word = flags & 4;
    script.delivered = std::min<size_t>((flags >> 3) & 15, REPLY_SIZE);
    ID registered = input.word();
    script.failure_code = input.word();
    if (script.failure_code == kernlib::E_OK) {
        script.failure_code = kernlib::E_OBJ;
    }
    script.reply = {};
    input.bytes(script.reply.data(), REPLY_SIZE);
    ID old_port_out = input.word();

    // A reply covers only what was delivered; the client has the rest as 0.
    std::array<uint8_t, REPLY_SIZE> reply{};
    std::memcpy(reply.data(), script.reply.data(), script.delivered);

    std::unique_ptr<ID[]> port_out(new ID[1]{old_port_out});
    creations = 0;
    calls.clear();
    watched_port_out = op == FIND ? port_out.get() : nullptr;
    W result = op == REGIST     ? kernlib::regist_port(name.get(), registered)
               : op == UNREGIST ? kernlib::unregist_port(name.get())
                                : kernlib::find_port(name.get(), port_out.get());
    watched_port_out = nullptr;

    // The model of the exchange, step by step.
    W expected_result = kernlib::PM_EXCHANGE_FAILED;
    ID expected_port_out = old_port_out;
    size_t next = 0;
    if (fits) {
        int tried = std::min(script.refusals + 1, PORT_IDS);
        for (int k = 0; k < tried; ++k) {
            expect_call(next, fn::cre_mbf, kernlib::PORT_FIRST_ID + k);
            W packet[4];
            std::memcpy(packet, calls[next].bytes.data(), sizeof(packet));
            FUZZ_CHECK(packet[0] == 0 && packet[1] == 0 && packet[2] == 8 && packet[3] == 8,
                       "port packet {%d, %d, %d, %d}", packet[0], packet[1], packet[2], packet[3]);
            ++next;
        }
        if (script.refusals < PORT_IDS) {
            ID port = kernlib::PORT_FIRST_ID + script.refusals;
            expect_call(next, fn::snd_mbf, 0);
            FUZZ_CHECK(calls[next].words[0] == kernlib::PORT_MANAGER_PORT, "request sent to %d",
                       calls[next].words[0]);
            FUZZ_CHECK(calls[next].bytes == expected_request(op, name.get(), port, registered),
                       "%s", "the request differs from its fields");
            ++next;
            if (!script.send_fails) {
                expect_call(next, fn::rcv_mbf, 0);
                FUZZ_CHECK(calls[next].words[2] == port, "receive on port %d, expected %d",
                           calls[next].words[2], port);
                ++next;
            }
            expect_call(next, fn::del_mbf, port);
            if (!script.send_fails && !script.receive_fails) {
                expected_result = word_of(reply.data());
                if (op == FIND) {
                    // Stored before the port goes.
                    expected_port_out = word_of(reply.data() + 4);
                    FUZZ_CHECK(calls[next].port_out_seen == expected_port_out,
                               "*port_out is %d when the port is deleted, expected %d",
                               calls[next].port_out_seen, expected_port_out);
                }
            }
            ++next;
        }
    }
    // Long names are refused before any port is made: the client's choice.
    FUZZ_CHECK(calls.size() == next, "%zu kernel calls, expected %zu", calls.size(), next);
    FUZZ_CHECK(result == expected_result, "result %d, expected %d", result, expected_result);
    FUZZ_CHECK(*port_out.get() == expected_port_out, "*port_out is %d, expected %d",
               *port_out.get(), expected_port_out);
    if (op == FIND) {
        for (size_t i = 0; i < calls.size() && calls[i].number != fn::del_mbf; ++i) {
            FUZZ_CHECK(calls[i].port_out_seen == old_port_out,
                       "*port_out changed to %d before call %zu (%d) returned",
                       calls[i].port_out_seen, i, calls[i].number);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::install_kernel_backend(kernel);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    for (int i = 0; i < CALLS_PER_INPUT && !input.empty(); ++i) {
        run_call(input);
    }
    return 0;
}
