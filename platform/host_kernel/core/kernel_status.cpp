// The listing of `host_kernel status`: one line per task, buffer and name.
#include "kernel.h"
#include "trace.h"

namespace host_kernel {

namespace {

const char* wait_text(bool sleeping) { return sleeping ? "sleeps" : "runs"; }

}  // namespace

// The task and buffer lines go into strings of their own first, because the headings printed above
// them need totals that are known only after each loop has run. Connected tasks and buffer bytes
// come from running counters of the kernel, while reservations and buffers are counted here.
std::string Kernel::status() const {
    std::string tasks;
    int reserved = 0;
    for (ID id = TASK_ID_FIRST; id <= TASK_ID_LAST; ++id) {
        const TaskSlot& slot = tasks_[id];
        if (slot.kind == TaskSlot::Kind::reserved) {
            ++reserved;
            tasks += "  task " + std::to_string(id) + " reserved by " + who(slot.owner) + "\n";
            continue;
        }
        // Free slots print nothing. Past this check the slot is connected, which is what lets
        // slot.task be dereferenced below.
        if (slot.kind != TaskSlot::Kind::connected) {
            continue;
        }
        const Task& task = *slot.task;
        tasks += "  task " + std::to_string(id) + " pid " + std::to_string(task.pid) + " (" +
                 shown_name(task.name) + ") ";
        // Only these two waits concern a message buffer, so only they name the call and the buffer
        // id. A sleeping task and a running one get a single word from wait_text().
        if (task.wait == Wait::send || task.wait == Wait::receive) {
            const char* name = kernlib::service_call_name(task.number);
            tasks += std::string("waits ") + (name != nullptr ? name : "?") + " on mbf " +
                     std::to_string(task.wait_mbf);
        } else {
            tasks += wait_text(task.wait == Wait::sleep);
        }
        tasks += ", wake-ups " + std::to_string(task.wakeups) + "\n";
    }

    std::string buffers;
    int buffer_count = 0;
    for (ID id = MBF_ID_FIRST; id <= MBF_ID_LAST; ++id) {
        const Buffer* buffer = buffers_[id].get();
        if (buffer == nullptr) {
            continue;
        }
        ++buffer_count;
        buffers += "  mbf " + std::to_string(id) + " ";
        // Owner 0 stands for the port manager here and must not go through who(), which is for
        // task ids.
        buffers += buffer->owner == 0 ? "port manager" : "owner " + who(buffer->owner);
        buffers += ", size " + std::to_string(buffer->ring.capacity()) + ", max message " +
                   std::to_string(buffer->max_message) + ", holds " +
                   std::to_string(buffer->ring.used()) + " bytes in " +
                   std::to_string(buffer->ring.count()) + " messages, senders waiting " +
                   std::to_string(buffer->senders.size()) + ", receivers waiting " +
                   std::to_string(buffer->receivers.size()) + "\n";
    }

    return "tasks: " + std::to_string(connected_count_) + " connected, " +
           std::to_string(reserved) + " reserved\n" + tasks +
           "message buffers: " + std::to_string(buffer_count) + ", " +
           std::to_string(buffer_total_) + " bytes of buffer space\n" + buffers +
           port_manager_.status([this](ID task) { return who(task); }) + refusals_status();
}

std::string Kernel::refusals_status() const {
    if (refusals_.empty()) {
        return "";
    }
    std::string text = "refused registrations: " + std::to_string(refusals_.size()) + "\n";
    for (const Refusal& r : refusals_) {
        // The limit equals the name's size, so the name is escaped but not cut short.
        text += "  " + quoted(r.name.data(), r.name.size(), r.name.size()) + " for " +
                who(r.task, true) + ": " + r.holder + " had it";
        if (r.times > 1) {
            text += ", refused " + std::to_string(r.times) + " times";
        }
        // What a user needs to reach the refused task: is the name still taken, and by whom.
        ID owner = 0;
        // port_of() returns 0 for an unknown name and then leaves owner alone, so owner is read
        // only in the else branch. There the present holder is compared with the recorded one as
        // text: the same text adds nothing, a different one is shown as the new holder.
        if (port_manager_.port_of(r.name, &owner) == 0) {
            text += "; the name is free now";
        } else if (std::string now = who(owner, true); now != r.holder) {
            text += "; now " + now + " has it";
        }
        text += "\n";
    }
    return text;
}

}  // namespace host_kernel
