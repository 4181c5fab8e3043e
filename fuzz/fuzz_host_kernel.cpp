// libFuzzer target: the host kernel's handling of arbitrary calls from its tasks, written
// into a task's call area as a task would (any function number, any word count, 4 words,
// any length word, the bytes) and decoded by take_call as the server does, then fed to
// Kernel::call; and the packets of the socket: Hellos that the kernel decodes and control
// answers that the host_kernel command decodes. Tasks connect, call, go away and time out
// in any order. Checked: take_call copies exactly the bytes the length word admits and
// refuses only word counts out of range; a Hello is accepted exactly when it is one; a
// control answer's text lies inside its packet;
// nothing trips a sanitizer; every answer goes to a task that has a call with the
// kernel, once, with a result of 0 or below and readable bytes; calls that never wait
// are answered before Kernel::call returns, and those the kernel cannot decode with
// E_RSFN or E_PAR; a received message is one that was sent to that buffer, or a port
// manager reply; when every task has gone, the kernel holds nothing of theirs.
//
// Input: a byte (bit 0: trace on), then operations, each a byte: low 3 bits what
// (0-3 a call, 4 a socket packet: a byte whose bit 0 says Hello or else control answer, a
// length byte and the bytes, 5 a task connects, 6 a task goes away, 7 the earliest
// time-out passes),
// the next 3 bits which of 8 task slots. A call: the number (byte below 28: that entry
// of the call list, else a word follows), the word count (byte below 224: the right
// count, else byte modulo 5), 4 words (byte 255: -1, 254: a word follows, else the byte),
// the data length byte and the bytes, and a byte whose bit 0 says a length word follows
// instead of the data's length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "call_words.h"
#include "decode.h"
#include "fuzz_check.h"
#include "host_kernel/control.h"
#include "input_reader.h"
#include "kernel.h"

namespace {

using fuzzing::InputReader;
using host_kernel::Call;
using host_kernel::ER;
using host_kernel::FN;
using host_kernel::ID;
using host_kernel::W;
namespace fn = kernlib::fn;

constexpr FN CALL_NUMBERS[] = {
#define FUZZ_CALL_NUMBER(name, number, words, properties) number,
    KERNLIB_SERVICE_CALLS(FUZZ_CALL_NUMBER)
#undef FUZZ_CALL_NUMBER
};
constexpr int CALL_COUNT = sizeof(CALL_NUMBERS) / sizeof(CALL_NUMBERS[0]);
constexpr int SLOTS = 8;
constexpr int FIRST_TASKS = 3;
constexpr size_t PM_REPLY_SIZE = sizeof(kernlib::port_reply);
constexpr size_t PM_REPLY_PORT_OFFSET = __builtin_offsetof(kernlib::port_request, reply_port);

struct Slot {
    ID id = 0;  // 0: no task
    bool pending = false;
    FN number = 0;      // of the pending call
    ID receive_on = 0;  // a pending receive: its buffer
    ER last_result = 0;
};

struct Reply {
    ID task;
    ER result;
    W value;
    std::string data;
};

bool may_wait(FN number) {
    call_words::Wait wait = call_words::kernel_properties(number).wait;
    return wait == call_words::Wait::for_ever || wait == call_words::Wait::timed;
}

// A call whose answer brings a message.
bool is_receive(FN number) {
    return call_words::kernel_call(number).has(call_words::Use::written, call_words::Size::message);
}

// A call that reads as many bytes as a word says: a message to the buffer in word 0.
bool is_send(FN number) {
    return call_words::kernel_call(number).has(call_words::Use::read, call_words::Size::counted);
}

// The slot of a connected task, or nullptr.
Slot* slot_of(Slot* slots, ID task) {
    for (int i = 0; i < SLOTS; ++i) {
        if (slots[i].id == task && task != 0) {
            return &slots[i];
        }
    }
    return nullptr;
}

// The kernel's outbox: keeps the answers and closings of one step for settle().
class Harness final : public host_kernel::Outbox {
  public:
    void reply(ID task, ER result, W value, const char* data, W size) override {
        FUZZ_CHECK(size >= 0 && size <= host_kernel::MAX_MESSAGE, "an answer of %d bytes", size);
        FUZZ_CHECK(size == 0 || data != nullptr, "%s", "an answer without its bytes");
        // Copied at once: the bytes belong to the kernel.
        replies_.push_back({task, result, value, std::string(data != nullptr ? data : "", size)});
    }
    void close_task(ID task, bool) override { closed_.push_back(task); }

    // Hands what the kernel sent to the slots; checks who may be answered.
    void settle(Slot* slots) {
        for (const Reply& r : replies_) {
            Slot* slot = slot_of(slots, r.task);
            FUZZ_CHECK(slot != nullptr, "an answer to task %d, which is not connected", r.task);
            FUZZ_CHECK(slot->pending, "an answer to task %d, which has no call with the kernel",
                       r.task);
            FUZZ_CHECK(r.result <= 0, "result %d for call %d", r.result, slot->number);
            if (is_receive(slot->number) && r.result == kernlib::E_OK) {
                check_received(slot->receive_on, r);
            }
            slot->pending = false;
            slot->last_result = r.result;
        }
        replies_.clear();
        for (ID task : closed_) {
            Slot* slot = slot_of(slots, task);
            FUZZ_CHECK(slot != nullptr, "task %d closed, which is not connected", task);
            *slot = Slot{};
        }
        closed_.clear();
    }

    void sent(ID port, const std::string& message) {
        offered_[port].insert(message);
        if (port == kernlib::PORT_MANAGER_PORT && message.size() >= PM_REPLY_PORT_OFFSET + 4) {
            W reply_port;
            std::memcpy(&reply_port, message.data() + PM_REPLY_PORT_OFFSET, sizeof(reply_port));
            ++pm_replies_[reply_port];
        }
    }

  private:
    void check_received(ID port, const Reply& r) {
        FUZZ_CHECK(r.value == static_cast<W>(r.data.size()),
                   "a receive answers size %d with %zu bytes", r.value, r.data.size());
        auto& offered = offered_[port];
        auto found = offered.find(r.data);
        if (found != offered.end()) {
            offered.erase(found);
            return;
        }
        FUZZ_CHECK(r.data.size() == PM_REPLY_SIZE && pm_replies_[port] > 0,
                   "task %d received %zu bytes on buffer %d that nobody sent there", r.task,
                   r.data.size(), port);
        --pm_replies_[port];
    }

    std::vector<Reply> replies_;
    std::vector<ID> closed_;
    std::map<ID, std::multiset<std::string>> offered_;
    std::map<ID, int> pm_replies_;
};

W small_word(InputReader& input) {
    uint8_t b = input.byte();
    return b == 255 ? -1 : b == 254 ? input.word() : b;
}

void make_call(host_kernel::Kernel& kernel, Harness& harness, Slot* slots, Slot& slot,
               InputReader& input) {
    uint8_t pick = input.byte();
    FN number = pick < CALL_COUNT ? CALL_NUMBERS[pick] : input.word();
    uint8_t count = input.byte();
    int right = kernlib::service_call_words(number);
    // What a task writes into its call area: the header, any word count, then the bytes.
    static std::unique_ptr<host_kernel::CallArea> area(new host_kernel::CallArea());
    host_kernel::CallHeader header = {};
    header.number = number;
    header.word_count = count < 224 && right >= 0 ? right
                        : count < 240             ? count % (host_kernel::MAX_CALL_WORDS + 1)
                                                  : input.word();
    for (W& w : header.words) {
        w = small_word(input);
    }
    size_t size = input.byte();
    size = input.bytes(area->data, size);
    header.length = input.byte() & 1 ? input.word() : static_cast<W>(size);
    // Past the bytes given the area holds zeros, as a fresh one does.
    if (header.length > 0 && header.length <= host_kernel::MAX_MESSAGE &&
        static_cast<size_t>(header.length) > size) {
        std::memset(area->data + size, 0, static_cast<size_t>(header.length) - size);
    }
    std::memcpy(&area->header, &header, sizeof header);

    static std::vector<char> copy;
    Call call;
    bool decoded = host_kernel::take_call(*area, copy, call);
    bool counted = header.word_count >= 0 && header.word_count <= host_kernel::MAX_CALL_WORDS;
    FUZZ_CHECK(decoded == counted, "take_call %s a call of %d words", decoded ? "took" : "refused",
               header.word_count);
    if (!decoded) {
        return;
    }
    bool carried = header.length > 0 && header.length <= host_kernel::MAX_MESSAGE;
    FUZZ_CHECK(call.length == header.length && call.data_size == (carried ? header.length : 0),
               "length %d taken as %d with %d bytes", header.length, call.length, call.data_size);
    FUZZ_CHECK(call.data_size == 0 ||
                   std::memcmp(call.data, area->data, static_cast<size_t>(call.data_size)) == 0,
               "%s", "the copy differs from the area");
    // From here on only the kernel's private copy counts: the area may change at will.
    std::memset(area->data, 0xa5, static_cast<size_t>(call.data_size));
    std::string data(call.data != nullptr ? call.data : "", static_cast<size_t>(call.data_size));

    if (is_send(number) && call.word_count >= 1) {
        harness.sent(call.words[0], data);
    }
    // A wake-up of a sleeping task, or a release of a waiting one, ends its wait at once.
    bool releases = number == fn::wup_tsk || number == fn::rel_wai;
    Slot* target = releases ? slot_of(slots, call.words[0]) : nullptr;
    bool target_waits = target != nullptr && target->pending &&
                        (number == fn::rel_wai || target->number == fn::slp_tsk);
    ID target_id = target != nullptr ? target->id : 0;

    slot.pending = true;
    slot.number = number;
    slot.receive_on = call.word_count >= 3 ? call.words[2] : 0;
    ID caller = slot.id;
    kernel.call(caller, call);
    harness.settle(slots);

    Slot* still = slot_of(slots, caller);
    if (target_waits && still != nullptr && !still->pending && still->last_result == 0) {
        Slot* released = slot_of(slots, target_id);
        FUZZ_CHECK(released == nullptr || !released->pending,
                   "call %d on task %d succeeded, and the task still waits", number, target_id);
    }
    if (still == nullptr || !still->pending) {
        return;
    }
    FUZZ_CHECK(right >= 0, "call %d, which has no stub, was not refused at once", number);
    FUZZ_CHECK(call.word_count == right, "call %d with %d words was not refused at once", number,
               call.word_count);
    FUZZ_CHECK(may_wait(number), "call %d, which never waits, was not answered at once", number);
}

// A packet as the socket would bring it, in a heap block of exactly its size.
void socket_packet(InputReader& input) {
    bool hello = (input.byte() & 1) != 0;
    size_t size = input.byte();
    std::unique_ptr<char[]> packet(new char[size > 0 ? size : 1]);
    size = input.bytes(packet.get(), size);
    if (hello) {
        host_kernel::HelloRequest request =
            host_kernel::decode_hello(packet.get(), static_cast<long>(size));
        host_kernel::Hello hi = {};
        bool whole = size == sizeof hi;
        if (whole) {
            std::memcpy(&hi, packet.get(), sizeof hi);
        }
        bool ours = whole && hi.magic == host_kernel::PROTOCOL_MAGIC &&
                    hi.version == host_kernel::PROTOCOL_VERSION;
        const char* nul =
            whole ? static_cast<const char*>(std::memchr(hi.name, '\0', sizeof hi.name)) : nullptr;
        using Kind = host_kernel::HelloRequest::Kind;
        Kind expected = !ours ? Kind::invalid
                        : hi.role == host_kernel::ROLE_TASK
                            ? (nul != nullptr ? Kind::task : Kind::invalid)
                        : hi.role == host_kernel::ROLE_CONTROL ? Kind::control
                                                               : Kind::invalid;
        FUZZ_CHECK(request.kind == expected, "a Hello of %zu bytes decoded as kind %d", size,
                   static_cast<int>(request.kind));
        FUZZ_CHECK(request.kind != Kind::control || request.control == hi.control, "%s",
                   "the control operation changed");
        FUZZ_CHECK(request.kind != Kind::task ||
                       request.name == std::string(static_cast<const char*>(hi.name), nul),
                   "%s", "the task's name changed");
        return;
    }
    host_kernel::ControlAnswer answer =
        host_kernel::decode_control_answer(packet.get(), static_cast<long>(size));
    FUZZ_CHECK((answer.kind == host_kernel::ControlAnswer::Kind::invalid) ==
                   (size < sizeof(host_kernel::ReplyHeader)),
               "a control answer of %zu bytes taken as kind %d", size,
               static_cast<int>(answer.kind));
    if (answer.text_size > 0) {
        FUZZ_CHECK(answer.text >= packet.get() + sizeof(host_kernel::ReplyHeader) &&
                       answer.text + answer.text_size <= packet.get() + size,
                   "text of %zu bytes outside a packet of %zu", answer.text_size, size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    Harness harness;
    // FUZZ_TRACE=1 shows the kernel's trace of an input that is replayed.
    static const bool show_trace = std::getenv("FUZZ_TRACE") != nullptr;
    host_kernel::Kernel kernel(harness, [](const std::string& line) {
        FUZZ_CHECK(line.starts_with("[") && line.find("] ") == 13, "a line without its time: %s",
                   line.c_str());
        if (show_trace) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    });
    bool trace = (input.byte() & 1) != 0;
    kernel.set_trace(trace || show_trace);

    Slot slots[SLOTS];
    int next_pid = 1000;
    for (int i = 0; i < FIRST_TASKS; ++i) {
        FUZZ_CHECK(kernel.add_task(next_pid++, "first", &slots[i].id) == kernlib::E_OK, "%s",
                   "a first task cannot connect");
    }
    while (!input.empty()) {
        uint8_t op = input.byte();
        Slot& slot = slots[(op >> 3) % SLOTS];
        switch (op & 7) {
            case 5:
                if (slot.id == 0) {
                    FUZZ_CHECK(kernel.add_task(next_pid++, "t\"ask\x01", &slot.id) == kernlib::E_OK,
                               "%s", "a task cannot connect");
                }
                break;
            case 6:
                if (slot.id != 0) {
                    kernel.remove_task(slot.id);
                    slot = Slot{};
                    harness.settle(slots);
                }
                break;
            case 4:
                socket_packet(input);
                break;
            case 7:
                if (kernel.next_deadline() >= 0) {
                    kernel.expire(kernel.next_deadline());
                    harness.settle(slots);
                }
                break;
            default:
                if (slot.id != 0 && !slot.pending) {
                    make_call(kernel, harness, slots, slot, input);
                }
                break;
        }
    }

    // Whatever the tasks made goes with them.
    for (Slot& slot : slots) {
        if (slot.id != 0) {
            kernel.remove_task(slot.id);
            slot = Slot{};
            harness.settle(slots);
        }
    }
    FUZZ_CHECK(kernel.next_deadline() < 0, "%s", "a time-out is left with no task");
    std::string status = kernel.status();
    FUZZ_CHECK(status.rfind("tasks: 0 connected, 0 reserved\n", 0) == 0 &&
                   status.find("message buffers: 1, 0 bytes") != std::string::npos,
               "left behind:\n%s", status.c_str());
    return 0;
}
