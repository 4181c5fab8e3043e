/*
 * Keeps the table of connected tasks and carries each service call from arrival to reply. call()
 * checks a posted call and hands it to the handler for its number; the handler either ends it with
 * finish(), which sends the reply through the outbox, or parks the task with wait(). A parked task
 * comes back through release(), which expire() uses when a deadline in timers_ has passed. A task
 * has at most one call open, and its wait, deadline and timers_ entry must change together. Trace
 * lines are built along the way from the number and words saved in the task.
 */
#include "kernel.h"

#include "call_words.h"
#include "host_kernel/spin.h"
#include "trace.h"

namespace host_kernel {

using kernlib::E_OK;
using kernlib::E_TMOUT;

// Both tables are indexed by the id itself, hence the one extra element in each.
Kernel::Kernel(Outbox& outbox, TraceSink trace)
    : outbox_(outbox),
      trace_sink_(std::move(trace)),
      started_(now()),
      tasks_(TASK_ID_LAST + 1),
      buffers_(MBF_ID_LAST + 1) {
    // The port manager takes every message at once, so its port holds none.
    buffers_[kernlib::PORT_MANAGER_PORT] = std::make_unique<Buffer>(0, 0, PORT_MANAGER_MAXMSZ);
}

// Nanoseconds on the monotonic clock that started_ and the deadlines share, so values can be
// compared and subtracted directly.
std::int64_t Kernel::now() { return monotonic_ns(); }

void Kernel::trace(const std::string& line) const {
    if (tracing_ && trace_sink_) {
        trace_sink_(stamped(line));
    }
}

// Unlike trace(), this writes even while tracing is off.
void Kernel::note(const std::string& line) const {
    if (trace_sink_) {
        trace_sink_(stamped(line));
    }
}

std::string Kernel::stamped(const std::string& line) const {
    return since_start(now() - started_) + " " + line;
}

std::string Kernel::who(const Task& task) const {
    return "task " + std::to_string(task.id) + " (" + shown_name(task.name) + ")";
}

std::string Kernel::who(ID id, bool with_pid) const {
    const Task* task = connected(id);
    if (task == nullptr) {
        return "task " + std::to_string(id);
    }
    return with_pid ? who(*task) + " pid " + std::to_string(task->pid) : who(*task);
}

// A line of console text is traced when its newline comes, when the task makes another
// call or goes, or when it grows too long to wait for.
void Kernel::trace_console(Task& task, const char* data, W size) {
    constexpr std::size_t LONGEST = 1024;
    for (W i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            trace(who(task) + ": console " +
                  quoted(task.console.data(), task.console.size(), LONGEST));
            task.console.clear();
        } else {
            task.console += data[i];
            // A text of 1500 bytes without a newline is traced as one line of 1024 bytes, and the
            // other 476 stay in console for the next call.
            if (task.console.size() >= LONGEST) {
                end_console_line(task);
            }
        }
    }
}

void Kernel::end_console_line(Task& task) {
    if (!task.console.empty()) {
        trace(who(task) + ": console " +
              quoted(task.console.data(), task.console.size(), task.console.size()) +
              ", no newline");
        task.console.clear();
    }
}

// Messages to the port registered as the RAM disk driver, and the replies its task
// sends, in the words of the device protocol.
void Kernel::trace_device_message(const Task& sender, ID port, const char* data, W size) {
    ID driver = 0;
    // port_of() also gives the driver's task id, which is how a reply is recognised below: it can
    // go to any port, so only its sender marks it.
    ID driver_port = port_manager_.port_of(rd::RD_PORT_NAME, &driver);
    if (driver_port == 0) {
        return;
    }
    std::string prefix = who(sender) + ": ";
    if (port == driver_port) {
        trace(prefix + "device request to " + rd::RD_PORT_NAME + ": " +
              device_trace_.request(data, size));
    } else if (sender.id == driver) {
        std::string text = device_trace_.reply(port, data, size);
        if (!text.empty()) {
            trace(prefix + "device reply to mbf " + std::to_string(port) + ": " + text);
        }
    }
}

Kernel::Task* Kernel::connected(ID id) const {
    // The range is checked before the id is used as an index; free and reserved slots give null as
    // well.
    if (id < TASK_ID_FIRST || id > TASK_ID_LAST) {
        return nullptr;
    }
    const TaskSlot& slot = tasks_[id];
    return slot.kind == TaskSlot::Kind::connected ? slot.task.get() : nullptr;
}

ER Kernel::add_task(int pid, const std::string& name, ID* id) {
    // Reserved slots take up ids without counting as connected, so the search below can also run
    // out and give E_NOMEM. The lowest free id is taken, so the id of a task that has gone is used
    // again.
    if (connected_count_ >= MAX_TASKS) {
        return kernlib::E_NOMEM;
    }
    for (ID candidate = CONNECTED_TASK_ID_FIRST; candidate <= TASK_ID_LAST; ++candidate) {
        TaskSlot& slot = tasks_[candidate];
        if (slot.kind != TaskSlot::Kind::free) {
            continue;
        }
        slot.kind = TaskSlot::Kind::connected;
        slot.owner = 0;
        slot.task = std::make_unique<Task>();
        slot.task->id = candidate;
        slot.task->pid = pid;
        slot.task->name = name;
        ++connected_count_;
        trace(who(*slot.task) + ": connected, pid " + std::to_string(pid));
        *id = candidate;
        return E_OK;
    }
    return kernlib::E_NOMEM;
}

void Kernel::remove_task(ID id) {
    Task* task = connected(id);
    if (task == nullptr) {
        return;
    }
    if (tracing_) {
        end_console_line(*task);
    }
    trace(who(*task) + ": gone");
    // A call still waiting gets no reply. Its waiter link and timer are removed here, while the
    // Task that they are found by still exists.
    if (task->wait != Wait::none) {
        unlink_waiter(*task);
        if (task->deadline >= 0) {
            timers_.erase({task->deadline, id});
        }
    }
    tasks_[id].task.reset();
    tasks_[id].kind = TaskSlot::Kind::free;
    --connected_count_;
    // What it owned goes; whoever waits on its buffers is released with E_DLT.
    for (ID mbf = MBF_ID_FIRST; mbf <= MBF_ID_LAST; ++mbf) {
        if (buffers_[mbf] && buffers_[mbf]->owner == id) {
            delete_buffer(mbf);
        }
    }
    // Ids that the task had reserved become free again with it.
    for (TaskSlot& slot : tasks_) {
        if (slot.kind == TaskSlot::Kind::reserved && slot.owner == id) {
            slot.kind = TaskSlot::Kind::free;
            slot.owner = 0;
        }
    }
    port_manager_.drop_owner(id);
    std::erase_if(refusals_, [id](const Refusal& r) { return r.task == id; });
}

// The macro list expands to one case per service call. An unlisted number gives null, which must
// not be invoked; call() first turns away numbers without a word count.
Kernel::Handler Kernel::handler(FN number) {
    switch (number) {
#define HOST_KERNEL_HANDLER(name, number, words, properties) \
    case number:                                             \
        return &Kernel::name;
        KERNLIB_SERVICE_CALLS(HOST_KERNEL_HANDLER)
#undef HOST_KERNEL_HANDLER
        default:
            return nullptr;
    }
}

W Kernel::time_out(const Call& c) {
    call_words::Properties call = call_words::kernel_properties(c.number);
    switch (call.wait) {
        case call_words::Wait::for_ever:
            return TMO_FEVR;
        case call_words::Wait::timed:
            // The timeout is one of the call's own words, at a position that depends on the call.
            return c.words[call.timeout_word];
        case call_words::Wait::polls:
        case call_words::Wait::never:
            break;
    }
    return TMO_POL;
}

void Kernel::call(ID id, const Call& c) {
    Task* task = connected(id);
    // A call from an unknown task, or from one whose last call still waits, is dropped without a
    // reply.
    if (task == nullptr || task->wait != Wait::none) {
        return;
    }
    Task& self = *task;
    // A pending console line is closed first, so that the trace keeps the order in which things
    // happened.
    if (tracing_ && !call_words::kernel_properties(c.number).writes_console) {
        end_console_line(self);
    }
    // Saved before the checks, because finish() traces refused calls from these fields too. The
    // count is capped so that it stays within words, while the check below uses the uncapped one.
    self.number = c.number;
    self.word_count = c.word_count < MAX_CALL_WORDS ? c.word_count : MAX_CALL_WORDS;
    for (int i = 0; i < MAX_CALL_WORDS; ++i) {
        self.words[i] = c.words[i];
    }
    int words = kernlib::service_call_words(c.number);
    if (words < 0) {
        finish(self, kernlib::E_RSFN);
        return;
    }
    if (c.word_count != words) {
        finish(self, kernlib::E_PAR);
        return;
    }
    (this->*handler(c.number))(self, c);
}

void Kernel::dbg_puts(Task& self, const Call& c) {
    // The client shows the string once the kernel has taken it.
    if (c.length < 0 || c.length > MAX_MESSAGE || c.data_size != c.length) {
        finish(self, kernlib::E_PAR);
        return;
    }
    if (tracing_) {
        trace_console(self, c.data, c.data_size);
    }
    finish(self, E_OK);
}

// Ends the task's call, whether it waited or not: drops the timer, clears the wait and replies. It
// does not take the task off a buffer's waiters; release() does that first.
void Kernel::finish(Task& task, ER result, W value, const char* data, W size) {
    if (task.deadline >= 0) {
        timers_.erase({task.deadline, task.id});
        task.deadline = -1;
    }
    task.wait = Wait::none;
    task.wait_mbf = 0;
    // A console call that succeeded is traced as the text it adds to a line.
    bool shown_as_console =
        call_words::kernel_properties(task.number).writes_console && result == E_OK;
    if (tracing_ && !shown_as_console) {
        std::string line = who(task) + ": " +
                           format_call(task.number, task.word_count, task.words) + " = " +
                           std::to_string(result) + " " + error_name(result);
        using call_words::Size;
        using call_words::Use;
        call_words::Words kinds = call_words::kernel_call(task.number);
        if (kinds.has(Use::written, Size::message)) {
            if (result == E_OK) {
                line += ", " + std::to_string(size) + " bytes";
            }
        } else if (kinds.has(Use::out_word, Size::fixed)) {
            line += ", out-word " + std::to_string(value);
        }
        trace(line);
    }
    outbox_.reply(task.id, result, value, data, size);
}

void Kernel::wait(Task& task, Wait kind, ID mbf, W tmout) {
    task.wait = kind;
    task.wait_mbf = mbf;
    // A tmout of 50 sets a deadline 50,000,000 ns from now. With zero or a negative value no timer
    // is set, and the task waits until something else releases it.
    if (tmout > 0) {
        task.deadline = now() + std::int64_t{tmout} * 1000000;
        timers_.insert({task.deadline, task.id});
    }
    if (tracing_) {
        trace(who(task) + ": " + format_call(task.number, task.word_count, task.words) + " waits");
    }
}

void Kernel::release(Task& task, ER result) {
    // Must come before finish(), which clears wait and wait_mbf.
    unlink_waiter(task);
    finish(task, result);
}

// Entries are ordered by deadline, so the first is the earliest; -1 means that no task has one.
std::int64_t Kernel::next_deadline() const { return timers_.empty() ? -1 : timers_.begin()->first; }

void Kernel::expire(std::int64_t at) {
    // The first entry is read afresh on each pass, since release() erases it through finish(). An
    // entry without a connected task has to be erased here, or the loop would never end. A
    // deadline equal to at counts as passed.
    while (!timers_.empty() && timers_.begin()->first <= at) {
        ID id = timers_.begin()->second;
        Task* task = connected(id);
        if (task == nullptr) {
            timers_.erase(timers_.begin());
            continue;
        }
        release(*task, E_TMOUT);
    }
}

}  // namespace host_kernel
