// The state of the host kernel (tasks, message buffers, the port manager) and what each
// service call does to it. It knows nothing of sockets: calls come in as Call records
// and answers leave through an Outbox, so the same core can serve another transport.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device_trace.h"
#include "host_kernel/protocol.h"
#include "message_ring.h"
#include "port_manager.h"

namespace host_kernel {

struct Call {
    FN number = 0;
    int word_count = 0;
    W words[MAX_CALL_WORDS] = {};
    W length = 0;                // as in CallHeader
    const char* data = nullptr;  // the bytes that came with the call
    W data_size = 0;
};

// Where the kernel's answers go. It must not call back into the kernel.
class Outbox {
  public:
    // The answer to the task's call; data and size: the bytes that go with it.
    virtual void reply(ID task, ER result, W value, const char* data, W size) = 0;
    // The task has left the kernel: close its link once what was sent has gone out.
    // terminated: it was ended by another task's ter_tsk.
    virtual void close_task(ID task, bool terminated) = 0;

  protected:
    ~Outbox() = default;
};

class Kernel {
  public:
    // Where the trace and the kernel's own notes go, a line at a time.
    using TraceSink = std::function<void(const std::string& line)>;

    Kernel(Outbox& outbox, TraceSink trace);

    void set_trace(bool on) { tracing_ = on; }
    bool tracing() const { return tracing_; }

    // A task for a new connection from process pid running the program name: its id, or
    // E_NOMEM when MAX_TASKS are connected.
    ER add_task(int pid, const std::string& name, ID* id);
    // The task's process is gone: its waits end, and what it owned goes with it.
    void remove_task(ID task);
    // One call of a connected task that has no call pending.
    void call(ID task, const Call& call);

    // Connected tasks (reserved ids are none).
    int task_count() const { return connected_count_; }

    // Nanoseconds of now(), the one clock of the kernel and its loop, of the earliest
    // time-out, or -1 when none is set.
    std::int64_t next_deadline() const;
    void expire(std::int64_t now);
    static std::int64_t now();

    std::string status() const;

    // Registrations that the port manager refused because the name was taken, kept while
    // the refused task lives (status shows them); beyond this many, only noted.
    static constexpr std::size_t MAX_REFUSALS = 256;

  private:
    enum class Wait { none, sleep, send, receive };

    struct Task {
        ID id = 0;
        int pid = 0;
        std::string name;
        W wakeups = 0;
        Wait wait = Wait::none;
        ID wait_mbf = 0;
        std::int64_t deadline = -1;
        // The call being served, for the trace.
        FN number = 0;
        int word_count = 0;
        W words[MAX_CALL_WORDS] = {};
        // Console text not yet traced: dbg_puts comes a byte at a time, the trace shows
        // lines.
        std::string console;
    };

    struct TaskSlot {
        enum class Kind { free, connected, reserved } kind = Kind::free;
        ID owner = 0;  // reserved: the task whose cre_tsk reserved it
        std::unique_ptr<Task> task;
    };

    struct Sender {
        ID task;  // 0: the port manager sending a reply
        std::vector<char> message;
    };

    // A registration refused with PM_NAME_TAKEN.
    struct Refusal {
        ID task;
        std::string name;
        std::string holder;  // the task that had the name then, with its pid
        int times;
    };

    struct Buffer {
        Buffer(ID owner_id, W bufsz, W maxmsz)
            : owner(owner_id), max_message(maxmsz), ring(bufsz) {}
        ID owner;  // 0: the kernel's own (port 11)
        W max_message;
        MessageRing ring;
        std::deque<Sender> senders;  // waiting, in FIFO order
        std::deque<ID> receivers;    // waiting, in FIFO order
    };

    // One handler for each call of the list, named as the call: the dispatch is made from
    // the list (kernel.cpp), so a call without one does not compile.
    using Handler = void (Kernel::*)(Task& self, const Call& c);
    static Handler handler(FN number);

    // kernel_tasks.cpp
    void cre_tsk(Task& self, const Call& c);
    void del_tsk(Task& self, const Call& c);
    void sta_tsk(Task& self, const Call& c);
    void ext_tsk(Task& self, const Call& c);
    // What the task made goes with it either way.
    void exd_tsk(Task& self, const Call& c) { ext_tsk(self, c); }
    void ter_tsk(Task& self, const Call& c);
    void rel_wai(Task& self, const Call& c);
    void get_tid(Task& self, const Call& c);
    void ref_tsk(Task& self, const Call& c);
    void slp_tsk(Task& self, const Call& c);
    void wup_tsk(Task& self, const Call& c);
    void can_wup(Task& self, const Call& c);
    ER task_id_check(ID id) const;
    // Dispatching, priorities and suspension belong to Linux's scheduler here.
    void not_supported(Task& self, const Call& c);
    void dis_dsp(Task& self, const Call& c) { not_supported(self, c); }
    void ena_dsp(Task& self, const Call& c) { not_supported(self, c); }
    void chg_pri(Task& self, const Call& c) { not_supported(self, c); }
    void rot_rdq(Task& self, const Call& c) { not_supported(self, c); }
    void sus_tsk(Task& self, const Call& c) { not_supported(self, c); }
    void rsm_tsk(Task& self, const Call& c) { not_supported(self, c); }
    void frsm_tsk(Task& self, const Call& c) { not_supported(self, c); }

    // kernel_buffers.cpp
    void cre_mbf(Task& self, const Call& c);
    void del_mbf(Task& self, const Call& c);
    // The three sends and the three receives differ only in how they wait, which the
    // list says.
    void send(Task& self, const Call& c);
    void receive(Task& self, const Call& c);
    void snd_mbf(Task& self, const Call& c) { send(self, c); }
    void psnd_mbf(Task& self, const Call& c) { send(self, c); }
    void tsnd_mbf(Task& self, const Call& c) { send(self, c); }
    void rcv_mbf(Task& self, const Call& c) { receive(self, c); }
    void prcv_mbf(Task& self, const Call& c) { receive(self, c); }
    void trcv_mbf(Task& self, const Call& c) { receive(self, c); }
    void delete_buffer(ID id);
    void drain(Buffer& buffer);
    void unlink_waiter(Task& task);
    void port_manager_request(ID sender, const char* data, W size);
    void refused(ID sender, const std::string& name, ID holder);
    std::string refusals_status() const;
    void post(ID port, const char* data, W size);

    // kernel.cpp
    void dbg_puts(Task& self, const Call& c);
    // How long the call may wait, as its wait property says: TMO_FEVR, TMO_POL or word k.
    static W time_out(const Call& c);
    Task* connected(ID id) const;
    void finish(Task& task, ER result, W value = 0, const char* data = nullptr, W size = 0);
    void wait(Task& task, Wait kind, ID mbf, W tmout);
    void release(Task& task, ER result);
    void trace(const std::string& line) const;
    // A line for the log whether tracing or not.
    void note(const std::string& line) const;
    std::string stamped(const std::string& line) const;
    // "task 129 (rd_driver)"; with_pid: "task 129 (rd_driver) pid 4242".
    std::string who(ID task, bool with_pid = false) const;
    std::string who(const Task& task) const;
    void trace_console(Task& task, const char* data, W size);
    void end_console_line(Task& task);
    void trace_device_message(const Task& sender, ID port, const char* data, W size);

    Outbox& outbox_;
    TraceSink trace_sink_;
    std::int64_t started_;  // now() when the kernel began: the trace's times count from it
    bool tracing_ = false;
    std::vector<TaskSlot> tasks_;
    int connected_count_ = 0;
    std::vector<std::unique_ptr<Buffer>> buffers_;
    std::int64_t buffer_total_ = 0;  // sum of bufsz
    int pending_pm_replies_ = 0;
    std::set<std::pair<std::int64_t, ID>> timers_;
    PortManager port_manager_;
    std::vector<Refusal> refusals_;
    std::vector<char> scratch_;  // a message on its way out of a ring
    DeviceTrace device_trace_;
};

}  // namespace host_kernel
