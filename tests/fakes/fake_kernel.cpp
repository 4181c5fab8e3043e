/*
 * Stands in for the kernel behind the platform gate: the static gate function passes each call to
 * handle() of the one live object, which current points to. handle() copies the call's words and
 * the bytes it reads before a script can run, then takes the result from a sequence, a handler or
 * the default for dbg_puts. The records it leaves are what calls_of() and console() search.
 * Deliveries use the same scripting: they fill a queue, and receive() becomes the handler of
 * rcv_mbf.
 */
#include "fake_kernel.h"

#include <gtest/gtest.h>

#include <cstring>

#include "call_words.h"
#include "platform_gate.h"

namespace fakes {
namespace {

FakeKernel* current = nullptr;

const char* name_of(FN number) {
    const char* name = kernlib::service_call_name(number);
    return name != nullptr ? name : "(unassigned)";
}

const char* pointer(W word) { return reinterpret_cast<const char*>(static_cast<uintptr_t>(word)); }

// Messages larger than this are recorded by their first bytes only.
constexpr W RECORD_LIMIT = 1 << 20;

// A null address or a size of 0 or less gives an empty string, so a call made with bad arguments
// can be recorded without reading through them.
std::string bytes_at(W address, W size) {
    if (address == 0 || size <= 0) {
        return {};
    }
    return std::string(pointer(address), static_cast<size_t>(std::min(size, RECORD_LIMIT)));
}

// The bytes that the call reads, as the kinds of its words name them.
std::string bytes_read(FN number, const W* words) {
    call_words::Words call = call_words::kernel_call(number);
    for (int i = 0; i < call.count; ++i) {
        const call_words::Word& w = call.word[i];
        if (w.use != call_words::Use::read) {
            continue;
        }
        // For a fixed size, amount is the number of bytes; for a counted one it is the index of
        // the word that holds the number. The first word that the call reads decides, and later
        // ones are not looked at.
        switch (w.size) {
            case call_words::Size::fixed:
                return bytes_at(words[i], w.amount);
            case call_words::Size::counted:
                return bytes_at(words[i], words[w.amount]);
            case call_words::Size::string:
                return words[i] != 0 ? pointer(words[i]) : "";
            default:
                break;
        }
    }
    return {};
}

// After a call that succeeded: the message that it received, if it receives one.
std::string bytes_received(FN number, const W* words) {
    call_words::Words call = call_words::kernel_call(number);
    for (int i = 0; i < call.count; ++i) {
        const call_words::Word& w = call.word[i];
        if (w.size == call_words::Size::message) {
            // Here amount is the index of a word that points to the size. The size is valid only
            // once the call has stored it, hence the use after success only.
            return bytes_at(words[i],
                            *reinterpret_cast<W*>(static_cast<uintptr_t>(words[w.amount])));
        }
    }
    return {};
}

}  // namespace

FakeKernel::FakeKernel() {
    EXPECT_EQ(current, nullptr) << "one FakeKernel at a time";
    current = this;
    platform::install_kernel_backend(&FakeKernel::gate);
}

FakeKernel::~FakeKernel() {
    platform::install_kernel_backend(nullptr);
    current = nullptr;
}

void FakeKernel::answer(FN number, ER result) {
    scripts_[number] = Script{[result](W*) { return result; }, {}, false};
}

void FakeKernel::answer_sequence(FN number, std::vector<ER> results) {
    scripts_[number] = Script{nullptr, std::deque<ER>(results.begin(), results.end()), true};
}

void FakeKernel::answer_with(FN number, Handler handler) {
    scripts_[number] = Script{std::move(handler), {}, false};
}

void FakeKernel::deliver(const std::string& message) {
    deliveries_.push_back({kernlib::E_OK, message});
    // Messages and failures share one queue and come out in the order they were queued. Setting
    // the handler again changes nothing for entries already waiting, but it replaces any other
    // script for rcv_mbf.
    answer_with(kernlib::fn::rcv_mbf, [this](W* words) { return receive(words); });
}

void FakeKernel::deliver_failure(ER result) {
    deliveries_.push_back({result, {}});
    answer_with(kernlib::fn::rcv_mbf, [this](W* words) { return receive(words); });
}

ER FakeKernel::receive(W* words) {
    // The exception leaves through handle(), which has already recorded this last receive.
    if (deliveries_.empty()) {
        throw TaskStopped{};
    }
    Delivery delivery = deliveries_.front();
    deliveries_.pop_front();
    if (delivery.result == kernlib::E_OK) {
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(words[0])),
                    delivery.message.data(), delivery.message.size());
        *reinterpret_cast<W*>(static_cast<uintptr_t>(words[1])) =
            static_cast<W>(delivery.message.size());
    }
    return delivery.result;
}

std::vector<KernelCall> FakeKernel::calls_of(FN number) const {
    std::vector<KernelCall> found;
    for (const KernelCall& call : calls_) {
        if (call.number == number) {
            found.push_back(call);
        }
    }
    return found;
}

// Includes strings whose dbg_puts was scripted to fail, since the bytes are recorded whatever the
// result.
std::string FakeKernel::console() const {
    std::string text;
    for (const KernelCall& call : calls_) {
        if (call.number == kernlib::fn::dbg_puts) {
            text += call.bytes;
        }
    }
    return text;
}

int FakeKernel::gate(int number, int* args) { return current->handle(number, args); }

ER FakeKernel::handle(FN number, W* words) {
    namespace fn = kernlib::fn;
    int count = kernlib::service_call_words(number);
    KernelCall call{number, std::vector<W>(words, words + std::max(count, 0)),
                    bytes_read(number, words)};

    // Stays the result when a sequence has run out or nothing answers the call: the failure is
    // noted, but the code under test runs on and sees this error.
    ER result = kernlib::E_NOSPT;
    auto script = scripts_.find(number);
    if (script != scripts_.end()) {
        if (script->second.is_sequence) {
            if (script->second.sequence.empty()) {
                ADD_FAILURE() << "more " << name_of(number) << " calls than scripted";
            } else {
                result = script->second.sequence.front();
                script->second.sequence.pop_front();
            }
        } else {
            // Recorded before the handler runs, so that a call which ends in an exception is kept.
            // The handler may make kernel calls itself and so grow calls_, which can move its
            // elements; an index stays valid where a reference would not.
            calls_.push_back(call);
            size_t index = calls_.size() - 1;
            result = script->second.handler(words);  // may throw TaskStopped
            // After deliver("abc"), receive() has stored three bytes and the size 3, and reading
            // them back through the caller's words puts "abc" in the record.
            std::string received = result == kernlib::E_OK ? bytes_received(number, words) : "";
            if (!received.empty()) {
                calls_[index].bytes = received;
            }
            return result;
        }
    } else if (number == fn::dbg_puts) {
        // A null string is refused as the host kernel's client refuses it.
        result = words[0] != 0 ? kernlib::E_OK : kernlib::E_MACV;
    } else {
        ADD_FAILURE() << "unexpected kernel call " << name_of(number) << " (" << number << ")";
    }
    calls_.push_back(call);
    return result;
}

}  // namespace fakes
