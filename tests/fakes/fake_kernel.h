// A kernel for tests: records every service call and answers from a script. A call that
// the test did not script fails the test, except dbg_puts, which is answered E_OK and
// collected as console text (a null string: E_MACV, -65, and no text).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernlib/service_calls.h"

namespace fakes {

using kernlib::ER;
using kernlib::FN;
using kernlib::W;

struct KernelCall {
    FN number;
    std::vector<W> words;
    // What the address words point to: the packet of cre_mbf, the message of a send,
    // the string of dbg_puts, and for a successful receive the message delivered.
    std::string bytes;
};

// Thrown from a script to end a task that would otherwise never come back.
struct TaskStopped {};

class FakeKernel {
  public:
    using Handler = std::function<ER(W* words)>;

    FakeKernel();  // installs itself as the kernel; one at a time
    ~FakeKernel();
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    void answer(FN number, ER result);
    // One result per call, in order; a call past the end fails the test.
    void answer_sequence(FN number, std::vector<ER> results);
    void answer_with(FN number, Handler handler);

    // rcv_mbf hands out these messages in order (size word set, result E_OK) or the
    // queued failures; when the queue is empty the task is stopped with TaskStopped.
    void deliver(const std::string& message);
    void deliver_failure(ER result);

    const std::vector<KernelCall>& calls() const { return calls_; }
    std::vector<KernelCall> calls_of(FN number) const;
    std::string console() const;  // every dbg_puts string, in order

  private:
    struct Script {
        Handler handler;
        std::deque<ER> sequence;
        bool is_sequence = false;
    };
    struct Delivery {
        ER result;
        std::string message;
    };

    static int gate(int number, int* args);
    ER handle(FN number, W* words);
    ER receive(W* words);

    std::map<FN, Script> scripts_;
    std::deque<Delivery> deliveries_;
    std::vector<KernelCall> calls_;
};

}  // namespace fakes
