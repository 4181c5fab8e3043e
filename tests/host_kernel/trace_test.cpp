// The trace's text: console bytes joined into lines, and the RAM disk's device messages
// decoded, on a kernel core fed Call records directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_trace.h"
#include "kernel.h"
#include "rd_driver/device_request.h"

namespace {

namespace hk = host_kernel;
namespace fn = kernlib::fn;
using hk::W;

struct Replies final : hk::Outbox {
    void reply(hk::ID task, hk::ER result, W, const char*, W) override {
        answered.push_back({task, result});
    }
    void close_task(hk::ID, bool) override {}
    std::vector<std::pair<hk::ID, hk::ER>> answered;
};

struct Core {
    Core() : kernel(replies, [this](const std::string& line) { lines.push_back(line); }) {
        kernel.set_trace(true);
    }
    hk::ID task() {
        hk::ID id = 0;
        EXPECT_EQ(kernel.add_task(1000, &id), kernlib::E_OK);
        return id;
    }
    void puts(hk::ID id, const std::string& text) {
        hk::Call c;
        c.number = fn::dbg_puts;
        c.word_count = 1;
        c.words[0] = 0x1000;
        c.length = static_cast<W>(text.size());
        c.data = text.data();
        c.data_size = c.length;
        kernel.call(id, c);
    }
    void get_tid(hk::ID id) {
        hk::Call c;
        c.number = fn::get_tid;
        c.word_count = 1;
        c.words[0] = 0x2000;
        kernel.call(id, c);
    }
    Replies replies;
    std::vector<std::string> lines;
    hk::Kernel kernel;
};

TEST(Trace, JoinsEachTasksConsoleBytesIntoLinesAndAnswersEveryCall) {
    Core core;
    hk::ID a = core.task();
    hk::ID b = core.task();
    core.lines.clear();
    int calls = 0;
    // A byte a call, as the driver's printer makes them, the two tasks interleaved.
    for (char c : std::string("ram\n")) {
        core.puts(a, std::string(1, c));
        core.puts(b, std::string(1, static_cast<char>(c == '\n' ? c : c - 32)));
        calls += 2;
    }
    core.puts(a, "x\ny\"\x01");  // more than one line in a call, and escapes
    core.get_tid(a);             // another call ends the text so far
    core.puts(b, "tail");
    core.puts(a, std::string(1030, 'L'));  // too long to wait for its newline
    core.puts(a, "\n");
    core.kernel.remove_task(b);  // going ends it too
    calls += 5;                  // four puts and the get_tid
    const std::string sa = "task " + std::to_string(a) + ": ";
    const std::string sb = "task " + std::to_string(b) + ": ";
    EXPECT_EQ(core.lines, (std::vector<std::string>{
                              sa + "console \"ram\"",
                              sb + "console \"RAM\"",
                              sa + "console \"x\"",
                              sa + "console \"y\\\"\\x01\", no newline",
                              sa + "get_tid(0x00002000) = 0 E_OK, out-word " + std::to_string(a),
                              sa + "console \"" + std::string(1024, 'L') + "\", no newline",
                              sa + "console \"" + std::string(6, 'L') + "\"",
                              sb + "console \"tail\", no newline",
                              sb + "gone",
                          }));
    // The calls themselves stay one per byte: each had its answer.
    ASSERT_EQ(core.replies.answered.size(), static_cast<std::size_t>(calls));
    for (const auto& [task, result] : core.replies.answered) {
        EXPECT_EQ(result, kernlib::E_OK) << "task " << task;
    }
}

std::string request_bytes(W reply_port, W command, W handle, W offset, W length, W data = 0) {
    rd::device_request r = {};
    r.reply_port = reply_port;
    r.command = command;
    r.body.handle = handle;
    r.body.offset = offset;
    r.body.length = length;
    return std::string(reinterpret_cast<const char*>(&r), 28 + static_cast<std::size_t>(data));
}

std::string reply_bytes(W handle, W word20, W word24, W word28, W word32) {
    rd::device_reply r = {};
    W words[] = {handle, word20, word24, word28, word32};
    std::memcpy(r.bytes + 16, words, sizeof words);
    return std::string(r.bytes, sizeof r.bytes);
}

TEST(DeviceTrace, NamesEachCommandsWordsAndReadsTheReplyByItsRequest) {
    struct Case {
        const char* name;
        std::string request;
        std::string request_text;
        std::string reply;  // sent to port 101
        std::string reply_text;
    };
    const Case cases[] = {
        {"open", request_bytes(101, rd::RD_OPEN, 1, 0, 0), "open, handle 1, reply to mbf 101",
         reply_bytes(1, 2097152, 0, 0, 0), "open, handle 1, disk size 2097152, error 0"},
        {"read", request_bytes(101, rd::RD_READ, 2, 2097150, 5),
         "read, handle 2, offset 2097150, length 5, reply to mbf 101", reply_bytes(2, 0, 0, 0, 2),
         "read, handle 2, error 0, done 2"},
        {"write", request_bytes(101, rd::RD_WRITE, 3, 7, 3, 3),
         "write, handle 3, offset 7, length 3, 3 bytes of data, reply to mbf 101",
         reply_bytes(3, 0, 0, 3, 0), "write, handle 3, error 0, done 3"},
        {"close", request_bytes(101, rd::RD_CLOSE, 4, 0, 0), "close, handle 4, reply to mbf 101",
         reply_bytes(4, 0, 0, 0, 0), "close, handle 4, error 0"},
        {"control refused", request_bytes(101, rd::RD_CONTROL, 5, 0, 0),
         "control, handle 5, reply to mbf 101", reply_bytes(5, -17, 0, 0, 0),
         "control, handle 5, error -17"},
        {"open refused with a detail", request_bytes(101, rd::RD_OPEN, 6, 0, 0),
         "open, handle 6, reply to mbf 101", reply_bytes(6, 0, -5, 9, 0),
         "open, handle 6, disk size 0, error -5/9"},
        {"an unknown command", request_bytes(101, 9, 7, 0, 0),
         "command 9, handle 7, reply to mbf 101", reply_bytes(7, -17, 0, 0, 0),
         "command 9, handle 7, error -17"},
        {"too short", request_bytes(101, rd::RD_READ, 8, 0, 0).substr(0, 27), "malformed, 27 bytes",
         reply_bytes(8, 0, 0, 0, 0), ""},
        {"a reply of another size", request_bytes(101, rd::RD_CLOSE, 9, 0, 0),
         "close, handle 9, reply to mbf 101", reply_bytes(9, 0, 0, 0, 0).substr(0, 36), ""},
        {"a reply to a handle not asked for", request_bytes(101, rd::RD_CLOSE, 10, 0, 0),
         "close, handle 10, reply to mbf 101", reply_bytes(11, 0, 0, 0, 0), ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        hk::DeviceTrace trace;
        EXPECT_EQ(trace.request(k.request.data(), static_cast<W>(k.request.size())),
                  k.request_text);
        EXPECT_EQ(trace.reply(102, k.reply.data(), static_cast<W>(k.reply.size())), "")
            << "a reply to another port";
        EXPECT_EQ(trace.reply(101, k.reply.data(), static_cast<W>(k.reply.size())), k.reply_text);
        EXPECT_EQ(trace.reply(101, k.reply.data(), static_cast<W>(k.reply.size())), "")
            << "a second reply to the same request";
    }
}

}  // namespace
