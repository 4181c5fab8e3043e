// The trace's text: every line's time and task names, console bytes joined into lines,
// the RAM disk's device messages decoded, and the note of a refused registration, on a
// kernel core fed Call records directly.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "device_trace.h"
#include "kernel.h"
#include "kernlib/port_manager.h"
#include "rd_driver/device_request.h"
#include "trace.h"

namespace {

namespace hk = host_kernel;
namespace fn = kernlib::fn;
using hk::W;

struct Replies final : hk::Outbox {
    void reply(hk::ID task, hk::ER result, W, const char* data, W size) override {
        answered.push_back({task, result});
        if (size == sizeof(kernlib::port_reply)) {
            std::memcpy(&last, data, sizeof last);
        }
    }
    kernlib::port_reply last = {};
    void close_task(hk::ID, bool) override {}
    std::vector<std::pair<hk::ID, hk::ER>> answered;
};

// Each line as it would be logged, with its time checked and taken off: "[    0.000012] ",
// microseconds since the kernel began, never going back.
struct Core {
    explicit Core(bool trace = true)
        : kernel(replies, [this](const std::string& line) { take(line); }) {
        kernel.set_trace(trace);
    }
    void take(const std::string& line) {
        static const std::regex stamp(R"(^\[ *(\d+)\.(\d{6})\] )");
        std::smatch m;
        if (!std::regex_search(line, m, stamp)) {
            ADD_FAILURE() << "no time in: " << line;
            lines.push_back(line);
            return;
        }
        long long us = std::stoll(m[1]) * 1000000 + std::stoll(m[2]);
        EXPECT_GE(us, last_us) << line;
        last_us = us;
        lines.push_back(m.suffix());
    }
    hk::ID task(const std::string& name = "probe", int pid = 1000) {
        hk::ID id = 0;
        EXPECT_EQ(kernel.add_task(pid, name, &id), kernlib::E_OK);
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
    // cre_mbf(port) with room for one port manager reply.
    void make_port(hk::ID id, hk::ID port) {
        kernlib::mbf_packet packet = {0, 0, 8, 8};
        hk::Call c;
        c.number = fn::cre_mbf;
        c.word_count = 2;
        c.words[0] = port;
        c.words[1] = 0x3000;
        c.length = sizeof packet;
        c.data = reinterpret_cast<const char*>(&packet);
        c.data_size = c.length;
        kernel.call(id, c);
    }
    // A registration of port under name, answered to reply_port; the result.
    W regist(hk::ID id, const char* name, hk::ID port, hk::ID reply_port) {
        kernlib::port_request request = {};
        request.operation = kernlib::PM_REGIST;
        request.size = sizeof request;
        request.reply_port = reply_port;
        std::strncpy(request.name, name, sizeof request.name - 1);
        request.port = port;
        hk::Call c;
        c.number = fn::snd_mbf;
        c.word_count = 3;
        c.words[0] = kernlib::PORT_MANAGER_PORT;
        c.words[1] = sizeof request;
        c.words[2] = 0x4000;
        c.length = sizeof request;
        c.data = reinterpret_cast<const char*>(&request);
        c.data_size = c.length;
        kernel.call(id, c);
        // Take the reply off the port again, so that the next one has room.
        hk::Call r;
        r.number = fn::prcv_mbf;
        r.word_count = 3;
        r.words[0] = 0x5000;
        r.words[1] = 0x5004;
        r.words[2] = reply_port;
        kernel.call(id, r);
        return replies.last.result;
    }
    Replies replies;
    std::vector<std::string> lines;
    long long last_us = 0;
    hk::Kernel kernel;
};

TEST(Trace, JoinsEachTasksConsoleBytesIntoLinesAndAnswersEveryCall) {
    Core core;
    hk::ID a = core.task("a");
    hk::ID b = core.task("b \"x\"\x01");  // a name is escaped as console text is
    EXPECT_EQ(core.lines,
              (std::vector<std::string>{
                  "task " + std::to_string(a) + " (a): connected, pid 1000",
                  "task " + std::to_string(b) + " (b \\\"x\\\"\\x01): connected, pid 1000",
              }));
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
    const std::string sa = "task " + std::to_string(a) + " (a): ";
    const std::string sb = "task " + std::to_string(b) + " (b \\\"x\\\"\\x01): ";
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

// A second driver whose registration is refused runs on unreachable: the refusal is noted
// with both tasks' names and pids although nothing is traced, once for each holder, and
// status lists it while the refused task lives and has not registered the name since.
TEST(Notes, ARefusedRegistrationIsNotedWithBothTasksAndListedWhileTheRefusedOneLives) {
    Core core(/*trace=*/false);
    hk::ID first = core.task("rd_driver", 4242);
    hk::ID second = core.task("rd_driver", 4243);
    hk::ID third = core.task("other", 4244);
    core.make_port(first, 100);
    core.make_port(second, 101);
    core.make_port(third, 102);
    const std::string first_who = "task " + std::to_string(first) + " (rd_driver) pid 4242";
    const std::string second_who = "task " + std::to_string(second) + " (rd_driver) pid 4243";
    const std::string third_who = "task " + std::to_string(third) + " (other) pid 4244";
    ASSERT_EQ(core.regist(first, "driver.ramdisk", 100, 100), hk::PM_OK);
    EXPECT_TRUE(core.lines.empty()) << core.lines.front();

    const std::string refused = "port manager: " + second_who +
                                " cannot register \"driver.ramdisk\": " + first_who + " has it";
    ASSERT_EQ(core.regist(second, "driver.ramdisk", 101, 101), hk::PM_NAME_TAKEN);
    ASSERT_EQ(core.regist(second, "driver.ramdisk", 101, 101), hk::PM_NAME_TAKEN);
    ASSERT_EQ(core.regist(third, "driver.ramdisk", 102, 102), hk::PM_NAME_TAKEN);
    EXPECT_EQ(core.lines, (std::vector<std::string>{
                              refused,
                              "port manager: " + third_who +
                                  " cannot register \"driver.ramdisk\": " + first_who + " has it",
                          }));
    std::string status = core.kernel.status();
    EXPECT_NE(status.find("  \"driver.ramdisk\" -> port 100, by task " + std::to_string(first) +
                          " (rd_driver)\n"
                          "refused registrations: 2\n"
                          "  \"driver.ramdisk\" for " +
                          second_who + ": " + first_who +
                          " had it, refused 2 times\n"
                          "  \"driver.ramdisk\" for " +
                          third_who + ": " + first_who + " had it\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("  task " + std::to_string(second) + " pid 4243 (rd_driver) runs, "),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("  mbf 101 owner task " + std::to_string(second) + " (rd_driver), "),
              std::string::npos)
        << status;

    // The holder goes: the name is free for a refused task to take. Another takes it.
    core.kernel.remove_task(first);
    EXPECT_NE(
        core.kernel.status().find(third_who + ": " + first_who + " had it; the name is free now\n"),
        std::string::npos)
        << core.kernel.status();
    hk::ID fourth = core.task("late", 4245);
    core.make_port(fourth, 103);
    ASSERT_EQ(core.regist(fourth, "driver.ramdisk", 103, 103), hk::PM_OK);
    EXPECT_NE(core.kernel.status().find(third_who + ": " + first_who + " had it; now task " +
                                        std::to_string(fourth) + " (late) pid 4245 has it\n"),
              std::string::npos)
        << core.kernel.status();

    // The refused task goes: so does its refusal. The name's holder goes and the third
    // task registers it: its refusal is over.
    core.kernel.remove_task(second);
    core.kernel.remove_task(fourth);
    ASSERT_EQ(core.regist(third, "driver.ramdisk", 102, 102), hk::PM_OK);
    status = core.kernel.status();
    EXPECT_EQ(status.find("refused"), std::string::npos) << status;
    EXPECT_EQ(core.lines.size(), 2u) << core.lines.back();
}

}  // namespace
