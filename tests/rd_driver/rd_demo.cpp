// A walk through the driver's device requests against the fake kernel: each request as
// sent, then the reply as the client would read it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "rd_driver/rd_driver.h"

namespace {

using kernlib::W;
using namespace rd;

constexpr W CLIENT_PORT = 200;

// The names are indexed by command number, so their order must follow the values of the commands.
// Both bounds are tested before the lookup, because the demo also sends 7 and -1.
const char* command_name(W command) {
    static const char* const names[] = {"open", "close", "read", "write", "control"};
    return command >= 0 && command <= RD_CONTROL ? names[command] : "unknown";
}

std::string quoted(const char* bytes, W count) {
    constexpr W shown = 48;
    std::string text = "\"";
    for (W i = 0; i < count && i < shown; ++i) {
        // Through unsigned char, a byte of 0x80 or more prints as two hex digits; a negative char
        // would be widened and print as eight. Quotes and backslashes are escaped too, so the
        // closing quote cannot be mistaken for data.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 32 && c < 127 && c != '"' && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02x", c);
            text += escape;
        }
    }
    // Dots follow only when the count goes beyond the 48 bytes shown.
    text += count > shown ? "\"..." : "\"";
    return text;
}

// Offsets of the fields that each reply names; every other byte should be 0.
std::vector<W> named_offsets(W command) {
    // The layouts differ by command: done_length is at 28 in a write reply but at 32 in a read
    // reply. Each offset stands for a word of four bytes.
    switch (command) {
        case RD_OPEN:
            return {16, 20, 24, 28};
        case RD_READ:
            return {16, 20, 24, 28, 32};
        case RD_WRITE:
            return {16, 20, 24, 28};
        default:
            return {16, 20, 24};
    }
}

// The command whose reply layout print_reply uses. It is not taken from the reply, so send has to
// set this before it calls doit.
W current_command = 0;

void print_reply(W port, W size, const device_reply& reply) {
    std::printf("    reply to port %d, %d bytes: handle %d", port, size, reply.status.handle);
    switch (current_command) {
        case RD_OPEN:
            std::printf(", disk_size %d, error %d, error_detail %d\n", reply.open.disk_size,
                        reply.open.error, reply.open.error_detail);
            break;
        case RD_READ:
            std::printf(", error %d, error_detail %d, done_length %d", reply.read.error,
                        reply.read.error_detail, reply.read.done_length);
            // A done_length of 0 or less means that no data came along; a read 10 past the end
            // gives -10, which must not be used as a count.
            if (reply.read.done_length > 0) {
                std::printf(", data %s", quoted(reply.read.data, reply.read.done_length).c_str());
            }
            std::printf("\n");
            break;
        case RD_WRITE:
            std::printf(", error %d, error_detail %d, done_length %d\n", reply.write.error,
                        reply.write.error_detail, reply.write.done_length);
            break;
        default:
            std::printf(", error %d, error_detail %d\n", reply.status.error,
                        reply.status.error_detail);
    }
    // Everything the table does not name, read data past done_length included.
    std::vector<W> named = named_offsets(current_command);
    // Read data starts at offset 36, so 9 bytes read end at 45. Without the test for a positive
    // length, a negative one would put the end before the start.
    W data_end =
        current_command == RD_READ && reply.read.done_length > 0 ? 36 + reply.read.done_length : 36;
    W stray = 0;
    for (W i = 0; i < RD_REPLY_SIZE; ++i) {
        bool in_field = false;
        for (W offset : named) {
            in_field = in_field || (i >= offset && i < offset + 4);
        }
        in_field = in_field || (current_command == RD_READ && i >= 36 && i < data_end);
        // Adds 1 for each byte outside the named fields that is not 0. The first 16 bytes are in
        // no field, so they count as well.
        stray += !in_field && reply.bytes[i] != 0;
    }
    std::printf("    %s\n", stray == 0 ? "every other byte is 0" : "OTHER BYTES ARE NOT 0");
}

struct Client {
    fakes::FakeKernel& kernel;

    void send(W command, W handle, W offset, W length, const std::string& data, const char* note) {
        // Zeroed, so unset fields go out as 0, and aligned for a word because it is used as a
        // device_request. The data must fit in what is left after the request's fixed part; its
        // length is not checked.
        alignas(W) char buffer[RD_REPLY_SIZE] = {};
        device_request* request = reinterpret_cast<device_request*>(buffer);
        request->reply_port = CLIENT_PORT;
        request->command = command;
        request->body.handle = handle;
        request->body.offset = offset;
        request->body.length = length;
        std::memcpy(request->body.data, data.data(), data.size());
        // Counts the data actually supplied, not the length asked for. The write of 20 bytes with
        // 7 supplied is therefore sent as 28 + 7 = 35 bytes.
        W size = static_cast<W>(__builtin_offsetof(device_request, body.data) + data.size());

        std::printf("%s\n  %s (command %d): handle %d", note, command_name(command), command,
                    handle);
        if (command == RD_READ || command == RD_WRITE) {
            std::printf(", offset %d, length %d", offset, length);
        }
        if (!data.empty()) {
            std::printf(", data %s", quoted(data.data(), static_cast<W>(data.size())).c_str());
        }
        std::printf("  [%d bytes]\n", size);

        current_command = command;
        // Comparing the call count before and after doit shows whether the request caused any
        // kernel call at all.
        size_t before = kernel.calls().size();
        doit(request, size);
        if (kernel.calls().size() == before) {
            std::printf("    no reply\n");
        }
        std::printf("\n");
    }
};

}  // namespace

int main() {
    std::vector<char> disk(RD_DEFAULT_SIZE);
    // The driver holds the disk's address as a word, so the address must fit in one, and the
    // vector must outlive the requests.
    ramdisk = static_cast<W>(reinterpret_cast<uintptr_t>(disk.data()));
    rd_size = RD_DEFAULT_SIZE;

    fakes::FakeKernel kernel;
    kernel.answer_with(kernlib::fn::snd_mbf, [](W* words) {
        print_reply(words[0], words[1],
                    *reinterpret_cast<const device_reply*>(static_cast<uintptr_t>(words[2])));
        return kernlib::E_OK;
    });

    std::printf("RAM disk of %d bytes (%d KB); the client waits on port %d.\n\n", rd_size,
                rd_size / 1024, CLIENT_PORT);
    Client client{kernel};
    const std::string text = "The quick brown fox jumps over the lazy dog.";
    const std::string tail = "the disk ends here";
    const W n = static_cast<W>(text.size());
    const W t = static_cast<W>(tail.size());

    // The order matters, since later reads show what earlier writes stored. The read 9 bytes
    // before the end finds "ends here", the last 9 of the 18 bytes written just before it.
    client.send(RD_OPEN, 1, 0, 0, "", "Open: the reply tells the disk size.");
    client.send(RD_WRITE, 1, 0, n, text, "Write some text at offset 0.");
    client.send(RD_READ, 1, 0, n, "", "Read it back.");
    client.send(RD_WRITE, 1, rd_size - t, t, tail, "Write the last bytes of the disk.");
    client.send(RD_READ, 1, rd_size - 9, 100, "",
                "Read 100 bytes 9 before the end: cut to the end.");
    client.send(RD_READ, 1, rd_size, 10, "", "Read at the end: nothing.");
    client.send(RD_READ, 1, rd_size + 10, 10, "", "Read 10 past the end: a negative count.");
    client.send(RD_READ, 1, -4, 10, "", "Read at a negative offset: nothing.");
    client.send(RD_READ, 1, 0, 5000, "", "Read more than one reply holds: cut to 1024.");
    client.send(RD_WRITE, 1, 100, 20, "only 7 ", "Write of 20 bytes of which 7 came along.");
    client.send(RD_CONTROL, 1, 0, 0, "", "Control: not supported.");
    client.send(7, 1, 0, 0, "", "Unknown command: dropped.");
    client.send(-1, 1, 0, 0, "", "Negative command: dropped.");
    client.send(RD_CLOSE, 1, 0, 0, "", "Close.");
    return 0;
}
